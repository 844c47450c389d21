// The QUIC loop's raw-packet entry point, without sockets: two detached loops complete a
// handshake by handing each other datagrams; a fuzz run mutates those datagrams and adds random
// ones (the sanitizers watch); and a flood of valid Initial packets from one sender creates no
// more connection state than the bound on half-open connections.
#include "net/quic_loop.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "quic_fixture.h"

namespace tandrel::net {
namespace {

using namespace std::chrono_literals;
using testing::NewIdentity;
using Bytes = std::vector<uint8_t>;

QuicTlsSetup TlsOf(const identity::DeviceIdentity& me) {
  return [me](gnutls_session_t s, bool) { return me.ConfigureSession(s, true); };
}

// Datagrams a detached loop sent, one packet each.
struct Outbox {
  std::vector<Bytes> packets;
  QuicSendFn Fn() {
    return [this](const sockaddr_storage&, socklen_t, const uint8_t* data, size_t len,
                  size_t segment) {
      for (size_t off = 0; off < len; off += segment) {
        packets.emplace_back(data + off, data + std::min(len, off + segment));
      }
    };
  }
  std::vector<Bytes> Take() { return std::exchange(packets, {}); }
};

// A client connection of `client` towards `server`, started.
std::shared_ptr<QuicConn> StartDial(QuicLoop& client, const QuicLoop& server) {
  auto c = std::make_shared<QuicConn>(client, false);
  c->remote = server.local();
  c->remote_len = server.local_len();
  client.StartClient(c);
  return c;
}

bool Established(QuicConn& c) {
  std::lock_guard l(c.mu);
  return c.established;
}

struct Pair {
  identity::DeviceIdentity client_id = NewIdentity(), server_id = NewIdentity();
  Outbox to_server, to_client;
  std::shared_ptr<QuicLoop> client, server;
  explicit Pair(QuicSettings s = {}) {
    client = QuicLoop::NewDetached(TlsOf(client_id), s, to_server.Fn(), 4000);
    server = QuicLoop::NewDetached(TlsOf(server_id), s, to_client.Fn(), 4433);
  }
  ~Pair() {
    client->Stop();
    server->Stop();
  }
  // One round trip of datagrams; `edit` may change or drop each one (false: drop).
  // Both loops' timers run on the real clock: a short pause lets them fire.
  void Exchange(const std::function<bool(Bytes&)>& edit) {
    std::this_thread::sleep_for(1ms);
    client->Tick();
    for (auto& p : to_server.Take()) {
      if (edit(p)) server->ReceivePacket(client->local(), client->local_len(), p.data(), p.size());
    }
    server->Tick();
    for (auto& p : to_client.Take()) {
      if (edit(p)) client->ReceivePacket(server->local(), server->local_len(), p.data(), p.size());
    }
  }
};

TEST(QuicLoop, DetachedLoopsCompleteAHandshakeFromRawPackets) {
  Pair pair;
  auto c = StartDial(*pair.client, *pair.server);
  for (int i = 0; i < 200 && !Established(*c); ++i) pair.Exchange([](Bytes&) { return true; });
  EXPECT_TRUE(Established(*c));
  EXPECT_EQ(pair.server->NumConnections(), 1u);
  EXPECT_EQ(pair.server->NumHalfOpen(), 0u);
  bool stopped = false;
  auto [ctx, cancel] = core::Context().WithTimeout(1s);
  auto accepted = pair.server->NextAccepted(ctx, &stopped);
  ASSERT_TRUE(accepted);
  std::lock_guard l(accepted->mu);
  ASSERT_EQ(accepted->peer_certs.size(), 1u);
  EXPECT_EQ(*identity::DeviceIdFromCert(accepted->peer_certs[0]), pair.client_id.Id());
}

// Path MTU discovery lifts a connection's packets above QUIC's 1200-byte minimum: its probes
// need room beyond the current path size, and once one is acknowledged a stream's data travels
// in the bigger packets, never beyond kMaxUdpPayload.
TEST(QuicLoop, PathMtuDiscoveryRaisesThePacketSize) {
  Pair pair;
  auto c = StartDial(*pair.client, *pair.server);
  for (int i = 0; i < 200 && !Established(*c); ++i) pair.Exchange([](Bytes&) { return true; });
  ASSERT_TRUE(Established(*c));
  auto st = c->OpenStream();
  ASSERT_TRUE(st.has_value());
  QuicStream stream(pair.client, c, *st);
  Bytes data(512 << 10, 0x5a);
  ASSERT_FALSE(stream.Write(data.data(), data.size()));
  size_t largest = 0, big = 0;
  for (int i = 0; i < 300; ++i) {
    pair.Exchange([&](Bytes& p) {
      largest = std::max(largest, p.size());
      if (p.size() > 1300) ++big;
      return true;
    });
  }
  EXPECT_LE(largest, kMaxUdpPayload);
  EXPECT_GT(largest, 1300u);
  // 512 KiB fill some 370 packets of 1400 bytes and more; probes alone are a handful.
  EXPECT_GT(big, 200u);
}

// Handshakes whose datagrams are mutated, truncated, dropped or repeated on the way, then
// random and mutated datagrams alone. Nothing may crash or leak (the sanitizers watch), and the
// half-open bound holds throughout.
TEST(QuicLoop, FuzzedDatagramsNeverCrashAndStayWithinBounds) {
  QuicSettings s;
  s.max_half_open = 8;
  Pair pair(s);
  std::mt19937 rng(20261215);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  std::vector<Bytes> seeds;
  auto mutate = [&](Bytes& p) {
    if (seeds.size() < 64) seeds.push_back(p);
    switch (rng() % 8) {
      case 0:
        return false;
      case 1:
        if (!p.empty()) p[rng() % p.size()] = byte();
        return true;
      case 2:
        p.resize(rng() % (p.size() + 1));
        return true;
      case 3:
        if (!p.empty()) p[rng() % std::min<size_t>(p.size(), 24)] ^= 1u << (rng() % 8);
        return true;
      default:
        return true;
    }
  };
  size_t most_half_open = 0;
  for (int round = 0; round < 60; ++round) {
    auto c = StartDial(*pair.client, *pair.server);
    for (int i = 0; i < 8 && !Established(*c); ++i) {
      pair.Exchange(mutate);
      most_half_open = std::max(most_half_open, pair.server->NumHalfOpen());
    }
  }
  for (int i = 0; i < 20000; ++i) {
    Bytes p;
    if (i % 3 == 0 || seeds.empty()) {
      p.resize(rng() % 1500);
      for (auto& b : p) b = byte();
      if (!p.empty() && i % 2 == 0) p[0] |= 0xc0;  // a long header
    } else {
      p = seeds[rng() % seeds.size()];
      for (int e = 1 + rng() % 4; e > 0 && !p.empty(); --e) p[rng() % p.size()] = byte();
    }
    pair.server->ReceivePacket(pair.client->local(), pair.client->local_len(), p.data(), p.size());
    if (i % 500 == 0) {
      pair.server->Tick();
      most_half_open = std::max(most_half_open, pair.server->NumHalfOpen());
    }
  }
  pair.server->Tick();
  EXPECT_LE(most_half_open, s.max_half_open);
  EXPECT_LE(pair.server->NumConnections(), s.max_half_open + 60);
  // Once the half-open connections have timed out, a clean handshake completes.
  for (int i = 0; i < 400 && pair.server->NumHalfOpen() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    pair.server->Tick();
    pair.client->Tick();
  }
  EXPECT_EQ(pair.server->NumHalfOpen(), 0u);
  pair.to_server.Take();
  pair.to_client.Take();
  auto c = StartDial(*pair.client, *pair.server);
  for (int i = 0; i < 200 && !Established(*c); ++i) pair.Exchange([](Bytes&) { return true; });
  EXPECT_TRUE(Established(*c));
}

// Valid Initial packets, each for a new connection, sent to a real engine from one UDP socket
// that never answers: the engine keeps at most max_half_open connections for them, and serves
// a real dial once they have timed out.
TEST(QuicEngine, FloodOfInitialsCreatesNoMoreThanTheHalfOpenBound) {
  QuicSettings s;
  s.max_half_open = 16;
  auto server_id = NewIdentity();
  auto engine = testing::NewEngine(server_id, s);
  ASSERT_TRUE(engine);
  // Initials made by a detached loop: real ClientHellos, as a hostile device would send.
  auto flooder_id = NewIdentity();
  Outbox out;
  auto gen = QuicLoop::NewDetached(TlsOf(flooder_id), {}, out.Fn(), 5000);
  auto target = QuicLoop::NewDetached(TlsOf(flooder_id), {}, nullptr, engine->Port());
  constexpr int kFlood = 200;
  std::vector<std::shared_ptr<QuicConn>> held;
  for (int i = 0; i < kFlood; ++i) {
    held.push_back(StartDial(*gen, *target));
    gen->Tick();
  }
  std::vector<Bytes> initials = out.Take();
  ASSERT_GE(initials.size(), static_cast<size_t>(kFlood));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(engine->Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Empty and garbage datagrams first: dropped without a trace.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    Bytes junk(i == 0 ? 0 : rng() % 1400);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    ::sendto(fd, junk.data(), junk.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  size_t most = 0;
  for (size_t i = 0; i < initials.size(); ++i) {
    ::sendto(fd, initials[i].data(), initials[i].size(), 0, reinterpret_cast<sockaddr*>(&to),
             sizeof to);
    if (i % 20 == 0) std::this_thread::sleep_for(2ms);  // let the loop keep up, as a LAN would
    most = std::max(most, engine->NumConnections());
  }
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(10ms);
    most = std::max(most, engine->NumConnections());
  }
  ::close(fd);
  EXPECT_GT(most, 0u);
  EXPECT_LE(most, s.max_half_open);
  // They time out (2 s handshake timeout); then a real peer is served.
  for (int i = 0; i < 100 && engine->NumConnections() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(engine->NumHalfOpen(), 0u);
  auto dialer = testing::NewEngine(NewIdentity());
  auto c = dialer->Dial(core::Context(), testing::Loopback(engine->Port()));
  EXPECT_TRUE(c.has_value()) << c.error().Text();
  gen->Stop();
  target->Stop();
}

}  // namespace
}  // namespace tandrel::net
