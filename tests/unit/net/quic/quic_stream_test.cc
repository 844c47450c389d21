// The QUIC engine's streams: data both ways, deadlines and Close as core::Stream promises them,
// stream cancellation seen by the peer, and connections that end.
#include <gtest/gtest.h>

#include <thread>

#include "net/quic_engine.h"
#include "quic_fixture.h"

namespace tandrel::net {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::NewEngine;
using testing::NewIdentity;

// Two engines, the first dialled the second; `a` and `b` are the two ends of one stream.
struct Pair {
  // ea dials eb; ca is ea's dialled connection and cb is eb's accepted one.
  std::unique_ptr<QuicEngine> ea, eb;
  std::optional<QuicConnection> ca, cb;
  std::unique_ptr<QuicStream> a, b;

  // Dial, open, write one byte, accept the connection, accept the stream, read the byte back.
  // Every test starts with both stream ends known to each side.
  explicit Pair(QuicSettings s = {}) {
    auto ia = NewIdentity(), ib = NewIdentity();
    ea = NewEngine(ia, s);
    eb = NewEngine(ib, s);
    core::Context ctx;
    auto c = ea->Dial(ctx, Loopback(eb->Port()));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
    ca = *c;
    auto st = ca->OpenStream();
    EXPECT_TRUE(st.has_value());
    a = std::move(*st);
    EXPECT_FALSE(a->Write("x", 1));  // the peer learns of the stream with its first bytes
    auto acc = eb->Accept(ctx);
    EXPECT_TRUE(acc.has_value());
    cb = *acc;
    // The stream is accepted only after its first byte arrives; 5 s bounds the wait.
    auto sb = cb->AcceptStream(ctx, core::Clock::now() + 5s);
    EXPECT_TRUE(sb.has_value()) << (sb ? "" : sb.error().Text());
    b = std::move(*sb);
    char x;
    // Consuming the byte leaves b empty, so a later Read blocks until something releases it.
    EXPECT_EQ(b->Read(&x, 1).value_or(0), 1u);
  }
};

TEST(QuicStream, CarriesBytesBothWaysAndNamesAddresses) {
  Pair p;
  std::string big(3 << 20, 0);
  // The (i >> 13) term changes the pattern every 8 KiB, so bytes shifted by a multiple of 256
  // still differ.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 13));
  // Writes on its own thread so this thread can drain b meanwhile. 3 MiB is not a multiple of
  // 70000, so the last read is partial.
  std::thread writer([&] { EXPECT_FALSE(p.a->Write(big.data(), big.size())); });
  std::string got;
  char buf[70000];
  while (got.size() < big.size()) {
    auto n = p.b->Read(buf, sizeof(buf));
    ASSERT_TRUE(n.has_value()) << n.error().Text();
    got.append(buf, *n);
  }
  writer.join();
  EXPECT_TRUE(got == big);
  ASSERT_FALSE(p.b->Write("pong", 4));
  char r[4];
  size_t have = 0;
  // Read may return fewer bytes than asked, hence the loop.
  while (have < 4) {
    auto n = p.a->Read(r + have, 4 - have);
    ASSERT_TRUE(n.has_value());
    have += *n;
  }
  EXPECT_EQ(std::string(r, 4), "pong");
  // Both ends name the other's listening port: the one socket serves dials and accepts.
  EXPECT_EQ(p.b->RemoteAddr().port, p.ea->Port());
  EXPECT_EQ(p.a->RemoteAddr().port, p.eb->Port());
  EXPECT_EQ(p.b->RemoteAddr().ip, "127.0.0.1");
  // Each side holds exactly one certificate from the other.
  EXPECT_EQ(p.a->PeerCerts().size(), 1u);
  EXPECT_EQ(p.b->PeerCerts().size(), 1u);
}

// The same port of eb is dialled over IPv4 and IPv6 loopback; the accepted end reports ea's port
// in the same family.
TEST(QuicEngine, OneSocketServesIPv4AndIPv6) {
  auto ea = NewEngine(NewIdentity()), eb = NewEngine(NewIdentity());
  for (const char* ip : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(ip);
    auto c = ea->Dial(core::Context(), core::AddrPort{ip, eb->Port(), ""});
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    EXPECT_EQ(c->RemoteAddr().ip, ip);
    auto [ctx, cancel] = core::Context().WithTimeout(5s);
    auto acc = eb->Accept(ctx);
    ASSERT_TRUE(acc.has_value());
    EXPECT_EQ(acc->RemoteAddr(), (core::AddrPort{ip, ea->Port(), ""}));
  }
}

// How a blocked call is released, and the error it must return.
struct Release {
  const char* name;
  std::function<void(core::Stream&)> before;  // on the test thread, before blocking
  std::function<void(core::Stream&)> during;  // from another thread while blocked
  core::Error want;
};

std::vector<Release> Releases() {
  // A no-op: the 200 ms deadline set beforehand ends the blocked call by itself.
  auto soon = [](core::Stream&) {};
  return {
      {"deadline passes", [](core::Stream& s) { s.SetDeadline(core::StreamClock::now() + 200ms); },
       soon, core::ErrTimeout},
      {"past deadline set from another thread", [](core::Stream&) {},
       [](core::Stream& s) { s.SetDeadline(core::StreamClock::now() - 1s); }, core::ErrTimeout},
      {"Close from another thread", [](core::Stream&) {}, [](core::Stream& s) { (void)s.Close(); },
       core::ErrClosed},
  };
}

// b's Read blocks because the opening byte was consumed; "during" runs 100 ms into the block.
TEST(QuicStream, BlockedReadReturns) {
  for (const auto& rel : Releases()) {
    SCOPED_TRACE(rel.name);
    Pair p;
    rel.before(*p.b);
    std::thread t([&] {
      std::this_thread::sleep_for(100ms);
      rel.during(*p.b);
    });
    char buf[16];
    auto r = p.b->Read(buf, sizeof(buf));
    t.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(rel.want)) << r.error().Text();
  }
}

TEST(QuicStream, BlockedWriteReturns) {
  QuicSettings s;
  // 64 KiB stream window, 128 KiB connection window and 128 KiB send buffer: a 1 MiB write blocks
  // long before 64 of them are sent, so the release must end it.
  s.stream_window = 64 << 10;
  s.conn_window = 128 << 10;
  s.send_buffer = 128 << 10;
  for (const auto& rel : Releases()) {
    SCOPED_TRACE(rel.name);
    Pair p(s);
    rel.before(*p.a);
    std::thread t([&] {
      std::this_thread::sleep_for(300ms);
      rel.during(*p.a);
    });
    // The peer reads nothing: its window and then our send buffer fill up.
    std::string chunk(1 << 20, 'w');
    core::Error e;
    // Stops at the first error, which must be the release's error.
    for (int i = 0; i < 64 && !e; ++i) e = p.a->Write(chunk.data(), chunk.size());
    t.join();
    ASSERT_TRUE(e);
    EXPECT_TRUE(e.Is(rel.want)) << e.Text();
  }
}

TEST(QuicStream, CloseCancelsStreamForPeerWithCodeOneThenEndsConnection) {
  Pair p;
  // Close cancels a's stream, so b reads the cancellation with application code 1; a second Close
  // returns no error.
  ASSERT_FALSE(p.a->Close());
  EXPECT_FALSE(p.a->Close());  // idempotent
  char buf[8];
  auto r = p.b->Read(buf, sizeof(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Text().find("canceled by remote with error code 1"), std::string::npos)
      << r.error().Text();
  // Writing after Close fails with ErrClosed.
  auto w = p.a->Write("x", 1);
  EXPECT_TRUE(w.Is(core::ErrClosed));
  // With its only stream gone the connection is closed on both sides.
  for (int i = 0; i < 100 && (p.ea->NumConnections() || p.eb->NumConnections()); ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(p.ea->NumConnections(), 0u);
  EXPECT_EQ(p.eb->NumConnections(), 0u);
}

TEST(QuicConnection, CloseReachesPeerWithCodeAndReason) {
  Pair p;
  // Closes the whole connection with code 6 and a reason. b's Read reports both, the same error
  // cb->Err() holds.
  p.ca->Close(6, "device id mismatch");
  char buf[8];
  auto r = p.b->Read(buf, sizeof(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "quic: closed by peer with application error 6: device id mismatch");
  EXPECT_EQ(p.cb->Err(), r.error());
  // a's own stream also fails after its connection is closed.
  auto ra = p.a->Read(buf, sizeof(buf));
  ASSERT_FALSE(ra.has_value());
}

TEST(QuicEngine, DialWithoutListenerFailsAfterHandshakeTimeout) {
  auto e = NewEngine(NewIdentity());
  auto idle = NewEngine(NewIdentity());
  uint16_t port = idle->Port();
  // Destroying the idle engine frees its port, so the dial gets no answer at all.
  idle.reset();  // nothing listens there any more
  auto c = e->Dial(core::Context(), Loopback(port));
  ASSERT_FALSE(c.has_value());
  // The error text must mention the handshake, so the dial ended on the handshake timeout.
  EXPECT_NE(c.error().Text().find("handshake"), std::string::npos) << c.error().Text();
}

TEST(QuicEngine, DialEndsWithCancellation) {
  auto e = NewEngine(NewIdentity());
  auto idle = NewEngine(NewIdentity());
  uint16_t port = idle->Port();
  idle.reset();
  auto [ctx, cancel] = core::Context().WithCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    // Cancels after 100 ms, well before the handshake timeout, so the error is ErrCanceled.
    cancel();
  });
  auto c = e->Dial(ctx, Loopback(port));
  t.join();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(core::ErrCanceled)) << c.error().Text();
}

TEST(QuicEngine, RefusesPeerWithoutCertificate) {
  // The server requires a client certificate: a client that has none is never handed out.
  auto server = NewEngine(NewIdentity());
  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  {
    // An engine whose sessions get credentials with no certificate and the ALPN "tandrel".
    auto bare = QuicEngine::New([cred](gnutls_session_t s, bool) -> core::Error {
      gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
      gnutls_datum_t alpn{(unsigned char*)"tandrel", 7};
      gnutls_alpn_set_protocols(s, &alpn, 1, 0);
      return {};
    });
    ASSERT_TRUE(bare.has_value());
    // The dial must fail, and the server must hand out no connection within 300 ms.
    auto c = (*bare)->Dial(core::Context(), Loopback(server->Port()));
    EXPECT_FALSE(c.has_value());
    auto [ctx, cancel] = core::Context().WithTimeout(300ms);
    auto acc = server->Accept(ctx);
    EXPECT_FALSE(acc.has_value());
  }
  // Freed only after the inner scope has destroyed the engine whose setup callback captured cred.
  gnutls_certificate_free_credentials(cred);
}

TEST(QuicEngine, StopsWithoutLeavingThreads) {
  int before = testing::CountThreads();
  {
    // A full Pair with one write, destroyed at the end of the scope; its engines must take their
    // threads with them.
    Pair p;
    ASSERT_FALSE(p.a->Write("abc", 3));
  }
  EXPECT_EQ(testing::CountThreads(), before);
}

}  // namespace
}  // namespace tandrel::net
