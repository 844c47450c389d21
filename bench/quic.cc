// Throughput of one QUIC Conn stream on loopback after the opening, against a TLS-over-TCP
// Conn measured in the same run (alternating rounds of 512 MiB each, medians), with the
// processor time each takes per GiB; and the peak memory, which must not grow with the amount
// moved. Main thread, plus one writer thread per measurement.
#include <sys/resource.h>

#include <algorithm>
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

// Processor time of the whole process so far, user and system, in seconds.
double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Moved {
  double mbps = -1;        // negative when something failed
  double cpu_per_gib = 0;  // processor seconds, all threads, per GiB moved
};

// Moves `total` bytes from a dialled Conn to the accepted one.
Moved Move(net::Transport& a, net::Transport& b, const identity::DeviceIdentity& bid,
           size_t total) {
  core::Context ctx = core::Context::NewContext(core::Context(), 16);
  std::thread loop([&] { (void)b.Run(ctx); });
  Moved result;
  auto c = a.Dial(core::Context(), bid.Id(), "bench", core::AddrPort{"127.0.0.1", b.Port(), ""});
  auto m = ctx.bus().RecvUntil(core::Clock::now() + 10s);
  auto lobby = m ? core::As<net::LobbyMsg>(*m) : nullptr;
  if (!c) std::fprintf(stderr, "bench: dial: %s\n", c.error().Text().c_str());
  if (c && lobby) {
    net::ConnPtr out = *c, in = lobby->conn;
    out->SetDeadline(core::kNoDeadline);
    in->SetDeadline(core::kNoDeadline);
    auto start = std::chrono::steady_clock::now();
    double cpu_start = CpuSeconds();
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
    if (got == total) {
      result.mbps = static_cast<double>(total) / secs / 1e6;
      result.cpu_per_gib = (CpuSeconds() - cpu_start) * static_cast<double>(size_t{1} << 30) /
                           static_cast<double>(total);
    }
    (void)out->Close();
    (void)in->Close();
  }
  ctx.Cancel();
  loop.join();
  return result;
}

// The median of the rounds' figures.
Moved Median(std::vector<Moved> rounds) {
  std::sort(rounds.begin(), rounds.end(),
            [](const Moved& x, const Moved& y) { return x.mbps < y.mbps; });
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = argc > 1 ? std::stoull(argv[1]) << 20 : size_t{1} << 30;
  // Both transports move the same amount in alternating rounds, so that a passing disturbance
  // on the machine touches both alike; each figure is the median of its rounds.
  constexpr int kRounds = 3;
  const size_t round_bytes = total / 2;
  auto ia = NewIdentity(), ib = NewIdentity();
  auto qa = net::NewQuicTransport(ia), qb = net::NewQuicTransport(ib);
  if (!qa || !qb) core::Fatal("bench: no QUIC transport");

  // A TCP transport stops listening when its Run ends: a fresh pair each round.
  auto tcp_move = [&](size_t bytes) {
    auto ta = net::NewTcpTransport(ia), tb = net::NewTcpTransport(ib);
    if (!ta || !tb) core::Fatal("bench: no TCP transport");
    return Move(**ta, **tb, ib, bytes);
  };
  // Memory must stay where it is after the first round.
  long rss_small = 0;
  std::vector<Moved> tcp_rounds, quic_rounds;
  for (int r = 0; r < kRounds; ++r) {
    tcp_rounds.push_back(tcp_move(round_bytes));
    quic_rounds.push_back(Move(**qa, **qb, ib, round_bytes));
    if (r == 0) rss_small = PeakRssKiB();
  }
  long rss_big = PeakRssKiB();
  bool failed = false;
  for (const Moved& m : tcp_rounds) failed |= m.mbps < 0;
  for (const Moved& m : quic_rounds) failed |= m.mbps < 0;
  if (failed) {
    std::printf("bench quic-stream: failed\n");
    return 1;
  }
  Moved tcp = Median(tcp_rounds), quic = Median(quic_rounds);
  std::printf(
      "bench quic-stream: %.0f MB/s, ratio %.2f to tcp-tls-stream %.0f MB/s (goal >= 0.5; "
      "medians of %d rounds of %zu MiB)\n",
      quic.mbps, quic.mbps / tcp.mbps, tcp.mbps, kRounds, round_bytes >> 20);
  std::printf(
      "bench quic-cpu: %.2f s per GiB (all threads), ratio %.2f to tcp-tls-stream %.2f s per "
      "GiB\n",
      quic.cpu_per_gib, quic.cpu_per_gib / tcp.cpu_per_gib, tcp.cpu_per_gib);
  std::printf(
      "bench quic-peak-rss: %.1f MiB after %zu MiB, ratio %.2f to after %zu MiB (goal <= 1.1)\n",
      rss_big / 1024.0, (kRounds * round_bytes) >> 20, static_cast<double>(rss_big) / rss_small,
      round_bytes >> 20);
  return 0;
}
