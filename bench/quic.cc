// Throughput of one QUIC Conn stream moving 1 GiB on loopback after the opening, against a
// TLS-over-TCP Conn measured in the same run; and the peak memory, which must not grow with
// the amount moved. Main thread, plus one reader thread per measurement.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "core/context.h"
#include "identity/identity.h"
#include "net/messages.h"
#include "net/quic_transport.h"
#include "net/tcp.h"

namespace {

using namespace tandrel;
using namespace std::chrono_literals;

identity::DeviceIdentity NewIdentity() {
  auto pem = identity::GenerateCert();
  if (!pem) core::Fatal("bench: " + pem.error().Text());
  auto id = identity::DeviceIdentity::FromPem(pem->cert, pem->key);
  if (!id) core::Fatal("bench: " + id.error().Text());
  return *id;
}

long PeakRssKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Moves `total` bytes from a dialled Conn to the accepted one; returns MB/s or a negative
// number when something failed.
double Move(net::Transport& a, net::Transport& b, const identity::DeviceIdentity& bid,
            size_t total) {
  core::Context ctx = core::Context::NewContext(core::Context(), 16);
  std::thread loop([&] { (void)b.Run(ctx); });
  double result = -1;
  auto c = a.Dial(core::Context(), bid.Id(), "bench", core::AddrPort{"127.0.0.1", b.Port(), ""});
  auto m = ctx.bus().RecvUntil(core::Clock::now() + 10s);
  auto lobby = m ? core::As<net::LobbyMsg>(*m) : nullptr;
  if (!c) std::fprintf(stderr, "bench: dial: %s\n", c.error().Text().c_str());
  if (c && lobby) {
    net::ConnPtr out = *c, in = lobby->conn;
    out->SetDeadline(core::kNoDeadline);
    in->SetDeadline(core::kNoDeadline);
    auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
      std::vector<uint8_t> buf(256 << 10, 0x5a);
      core::Error e;
      for (size_t done = 0; done < total && !e; done += buf.size()) {
        e = out->Write(buf.data(), std::min(buf.size(), total - done));
      }
      if (!e) e = out->Flush();
      if (e) {
        std::fprintf(stderr, "bench: write: %s\n", e.Text().c_str());
        (void)in->Close();
      }
    });
    std::vector<uint8_t> buf(256 << 10);
    size_t got = 0;
    while (got < total) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n) break;
      got += *n;
    }
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    writer.join();
    if (got == total) result = static_cast<double>(total) / secs / 1e6;
    (void)out->Close();
    (void)in->Close();
  }
  ctx.Cancel();
  loop.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::stoull(argv[1]) << 20 : size_t{1} << 30;
  auto ia = NewIdentity(), ib = NewIdentity();

  double tcp = -1;
  {
    auto ta = net::NewTcpTransport(ia), tb = net::NewTcpTransport(ib);
    if (ta && tb) tcp = Move(**ta, **tb, ib, total);
  }
  auto qa = net::NewQuicTransport(ia), qb = net::NewQuicTransport(ib);
  if (!qa || !qb) core::Fatal("bench: no QUIC transport");
  double warm = Move(**qa, **qb, ib, total / 4);
  long rss_small = PeakRssKiB();
  double quic = Move(**qa, **qb, ib, total);
  long rss_big = PeakRssKiB();
  if (warm < 0 || quic < 0) {
    std::printf("bench quic-stream: failed\n");
    return 1;
  }
  std::printf(
      "bench quic-stream: %.0f MB/s, ratio %.2f to tcp-tls-stream %.0f MB/s (goal >= 0.5)\n", quic,
      tcp > 0 ? quic / tcp : 0.0, tcp);
  std::printf(
      "bench quic-peak-rss: %.1f MiB after %zu MiB, ratio %.2f to after %zu MiB (goal <= 1.1)\n",
      rss_big / 1024.0, total >> 20, static_cast<double>(rss_big) / rss_small, (total / 4) >> 20);
  return tcp > 0 ? 0 : 1;
}
