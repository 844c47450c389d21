// Cost of our TLS-over-TCP stream: 1 GiB through one established Conn on loopback against a bare
// GnuTLS record loop on a blocking socket with the same settings (and plain TCP for scale), and
// the opening of a Conn against a bare TCP connect. Main thread plus one peer thread per figure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/context.h"
#include "identity/identity.h"
#include "net/messages.h"
#include "net/tcp.h"

namespace {

using namespace tandrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 1 GiB is exactly 4096 chunks of 256 KiB; ConnStream writes whole chunks only and relies on this.
constexpr size_t kTotal = size_t{1} << 30;
constexpr size_t kChunk = 256 << 10;
constexpr int kDials = 100;
// Rounds for the three stream figures; an odd count.
constexpr int kRounds = 3;

// Every setup or transfer failure ends the whole benchmark with status 1.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench tls: %s\n", what.c_str());
  std::exit(1);
}

identity::DeviceIdentity NewIdentity() {
  auto pem = identity::GenerateCert();
  if (!pem) Die(pem.error().Text());
  auto id = identity::DeviceIdentity::FromPem(pem->cert, pem->key);
  if (!id) Die(id.error().Text());
  return *id;
}

// Decimal megabytes per second.
double MBps(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// A connected pair of blocking loopback TCP sockets.
std::pair<int, int> TcpPair() {
  // The address is zeroed, so binding takes port 0; getsockname then reads the chosen port back
  // into a for the connect below.
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 1) != 0 ||
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die("listen");
  }
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  // The connect completes against the backlog before accept is called, so a single thread can make
  // the pair.
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
  int s = ::accept(l, nullptr, nullptr);
  ::close(l);
  return {c, s};
}

double PlainTcp() {
  auto [c, s] = TcpPair();
  auto start = Clock::now();
  // Timing starts before the reader thread exists, so its start-up is included.
  std::thread reader([s = s] {
    std::vector<char> buf(kChunk);
    for (size_t got = 0; got < kTotal;) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n <= 0) Die("plain recv");
      got += static_cast<size_t>(n);
    }
  });
  std::vector<char> buf(kChunk, 'p');
  for (size_t sent = 0; sent < kTotal;) {
    // send may move fewer bytes than asked, hence the count advances by n.
    ssize_t n = ::send(c, buf.data(), std::min(buf.size(), kTotal - sent), 0);
    if (n <= 0) Die("plain send");
    sent += static_cast<size_t>(n);
  }
  reader.join();
  auto d = Clock::now() - start;
  ::close(c);
  ::close(s);
  return MBps(kTotal, d);
}

// GnuTLS sessions on blocking sockets with the library's own transport: the floor our stream
// layer is measured against.
double BareGnutls(const identity::DeviceIdentity& a, const identity::DeviceIdentity& b,
                  std::string* cipher) {
  auto [c, s] = TcpPair();
  gnutls_session_t cs, ss;
  gnutls_init(&cs, GNUTLS_CLIENT);
  gnutls_init(&ss, GNUTLS_SERVER);
  // ConfigureSession is treated as failing when it returns true; each side uses its own identity.
  if (a.ConfigureSession(cs) || b.ConfigureSession(ss)) Die("configure");
  gnutls_transport_set_int(cs, c);
  gnutls_transport_set_int(ss, s);
  // Each blocking handshake waits on the other side, so the server side runs in its own thread;
  // non-fatal errors are retried.
  std::thread server([ss = ss] {
    int rc;
    do rc = gnutls_handshake(ss);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    if (rc < 0) Die(std::string("bare server handshake: ") + gnutls_strerror(rc));
  });
  int rc;
  do rc = gnutls_handshake(cs);
  while (rc < 0 && !gnutls_error_is_fatal(rc));
  // The server thread is joined before the client's result is checked, so a failure never leaves
  // it running.
  server.join();
  if (rc < 0) Die(std::string("bare handshake: ") + gnutls_strerror(rc));
  *cipher = gnutls_cipher_get_name(gnutls_cipher_get(cs));

  auto start = Clock::now();
  std::thread reader([ss = ss] {
    std::vector<char> buf(kChunk);
    for (size_t got = 0; got < kTotal;) {
      ssize_t n = gnutls_record_recv(ss, buf.data(), buf.size());
      // Retry on these non-fatal codes; any other code at or below zero ends the benchmark.
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n <= 0) Die("bare recv");
      got += static_cast<size_t>(n);
    }
  });
  std::vector<char> buf(kChunk, 'g');
  for (size_t sent = 0; sent < kTotal;) {
    ssize_t n = gnutls_record_send(cs, buf.data(), std::min(buf.size(), kTotal - sent));
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) Die("bare send");
    sent += static_cast<size_t>(n);
  }
  reader.join();
  auto d = Clock::now() - start;
  gnutls_deinit(cs);
  gnutls_deinit(ss);
  ::close(c);
  ::close(s);
  return MBps(kTotal, d);
}

// a dials and b listens; b's Run on the loop thread delivers each accepted Conn as a LobbyMsg on
// ctx's bus, and cancel ends that Run.
struct Pair {
  core::Context ctx;
  core::Context::CancelFunc cancel;
  std::unique_ptr<net::TcpTransport> a, b;
  identity::DeviceIdentity bid;
  std::thread loop;
};

net::ConnPtr NextLobby(Pair& p) {
  // Waits up to ten seconds for the next accepted connection; a miss ends the benchmark.
  auto m = p.ctx.bus().RecvUntil(core::Clock::now() + 10s);
  auto lobby = m ? core::As<net::LobbyMsg>(*m) : nullptr;
  if (!lobby) Die("no accepted connection");
  return lobby->conn;
}

double ConnStream(Pair& p) {
  auto c = p.a->Dial(core::Context(), p.bid.Id(), "bench", {"127.0.0.1", p.b->Port(), ""});
  if (!c) Die("dial: " + c.error().Text());
  net::ConnPtr out = *c, in = NextLobby(p);
  out->SetDeadline(core::kNoDeadline);
  in->SetDeadline(core::kNoDeadline);
  auto start = Clock::now();
  // The reader copies the Conn pointer, so the Conn stays alive in the thread.
  std::thread reader([in] {
    std::vector<char> buf(kChunk);
    for (size_t got = 0; got < kTotal;) {
      auto n = in->Read(buf.data(), buf.size());
      if (!n) Die("conn read: " + n.error().Text());
      got += *n;
    }
  });
  std::vector<char> buf(kChunk, 'c');
  for (size_t sent = 0; sent < kTotal; sent += kChunk) {
    if (core::Error e = out->Write(buf.data(), kChunk)) Die("conn write: " + e.Text());
  }
  // The flush comes before the join so any buffered tail reaches the reader and it can finish.
  if (core::Error e = out->Flush()) Die("conn flush: " + e.Text());
  reader.join();
  return MBps(kTotal, Clock::now() - start);
}

template <class T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  // Sorts a copy; for an even count this picks the upper of the two middle values.
  return v[v.size() / 2];
}

Clock::duration DialLatency(Pair& p) {
  std::vector<Clock::duration> times;
  for (int i = 0; i < kDials; ++i) {
    auto start = Clock::now();
    auto c = p.a->Dial(core::Context(), p.bid.Id(), "bench", {"127.0.0.1", p.b->Port(), ""});
    // Only the Dial call is timed; waiting for the accepted side is outside it.
    times.push_back(Clock::now() - start);
    if (!c) Die("dial: " + c.error().Text());
    NextLobby(p);  // dropped: closes it
  }
  return Median(times);
}

Clock::duration ConnectLatency() {
  int l = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(l, 128);
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread acceptor([l] {
    // Accepts exactly kDials connections and closes each at once.
    for (int i = 0; i < kDials; ++i) ::close(::accept(l, nullptr, nullptr));
  });
  std::vector<Clock::duration> times;
  for (int i = 0; i < kDials; ++i) {
    auto start = Clock::now();
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect");
    times.push_back(Clock::now() - start);
    ::close(c);
  }
  acceptor.join();
  ::close(l);
  return Median(times);
}

}  // namespace

int main() {
  net::RegisterMessages();
  auto a_id = NewIdentity(), b_id = NewIdentity();
  Pair p;
  p.bid = b_id;
  auto a = net::TcpTransport::New(a_id);
  auto b = net::TcpTransport::New(b_id);
  if (!a || !b) Die("transport");
  p.a = std::move(*a);
  p.b = std::move(*b);
  // One context with a cancel function serves every dial and stream on this pair.
  std::tie(p.ctx, p.cancel) = core::Context::NewContext(core::Context(), 1024).WithCancel();
  p.loop = std::thread([&] { (void)p.b->Run(p.ctx); });

  // Best of three, taken in turns, so that a busy moment of the machine hurts neither side alone.
  std::string cipher;
  double bare = 0, ours = 0, plain = 0;
  for (int round = 0; round < kRounds; ++round) {
    // BareGnutls and PlainTcp make fresh socket pairs each round; ConnStream dials a new Conn on
    // the shared pair.
    bare = std::max(bare, BareGnutls(a_id, b_id, &cipher));
    ours = std::max(ours, ConnStream(p));
    plain = std::max(plain, PlainTcp());
  }
  auto dial = DialLatency(p);
  auto connect = ConnectLatency();
  // Cancelling ends b's Run so the loop thread can be joined.
  p.cancel();
  p.loop.join();

  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::printf("bench tls-stream: %.0f MB/s, ratio %.2f to bare-gnutls (goal >= 0.9)\n", ours,
              ours / bare);
  std::printf("bench tls-bare-gnutls: %.0f MB/s, ratio %.2f to plain-tcp (goal none, %s)\n", bare,
              bare / plain, cipher.c_str());
  std::printf("bench tls-plain-tcp: %.0f MB/s, ratio %.2f to tls-stream (goal none, for scale)\n",
              plain, plain / ours);
  // Both latencies are medians of kDials tries.
  std::printf("bench tls-handshake: %.3f ms, ratio %.1f to tcp-connect (goal none, median of %d)\n",
              ms(dial), ms(dial) / ms(connect), kDials);
  return 0;
}
