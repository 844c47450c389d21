// The opening handshake over both transports, QUIC and TLS over TCP, with the same tests: dial
// and accept, device id mismatch, what an accepting side refuses, and an accept loop that goes
// on after a refusal. Then what only QUIC has: a peer that opens no stream, and the close code
// the other side sees.
#include "net/quic_transport.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/errors.h"
#include "net/messages.h"
#include "net/tcp.h"
#include "quic_fixture.h"

namespace tandrel::net {
namespace {

using namespace std::chrono_literals;
using testing::Loopback;
using testing::NewIdentity;

struct Kind {
  const char* name;
  std::function<core::Result<std::unique_ptr<Transport>>(const identity::DeviceIdentity&)> make;
  // A stream to the transport at `port` that has passed TLS but not the opening handshake.
  std::function<core::Result<std::shared_ptr<NetConn>>(Transport&, const identity::DeviceIdentity&,
                                                       uint16_t port)>
      raw_dial;
  bool quic;
};

void PrintTo(const Kind& k, std::ostream* os) { *os << k.name; }

Kind Quic() {
  return {"quic",
          [](const identity::DeviceIdentity& me) -> core::Result<std::unique_ptr<Transport>> {
            auto t = NewQuicTransport(me);
            if (!t) return core::Fail(t.error());
            return std::unique_ptr<Transport>(std::move(*t));
          },
          [](Transport& self, const identity::DeviceIdentity&,
             uint16_t port) -> core::Result<std::shared_ptr<NetConn>> {
            auto& q = static_cast<QuicTransport&>(self);
            auto c = q.engine().Dial(core::Context(), Loopback(port));
            if (!c) return core::Fail(c.error());
            auto st = c->OpenStream();
            if (!st) return core::Fail(st.error());
            return std::make_shared<QuicNetConn>(*c, std::move(*st));
          },
          true};
}

Kind Tcp() {
  return {"tcp",
          [](const identity::DeviceIdentity& me) -> core::Result<std::unique_ptr<Transport>> {
            auto t = NewTcpTransport(me);
            if (!t) return core::Fail(t.error());
            return std::unique_ptr<Transport>(std::move(*t));
          },
          [](Transport&, const identity::DeviceIdentity& me, uint16_t port) {
            return DialTlsOverTcp(core::Context(), Loopback(port), me);
          },
          false};
}

// One agent per side, on the transport of the test's kind.
struct Agent : testing::Agent {
  explicit Agent(const Kind& k) : testing::Agent(k.make) {}
};

class Opening : public ::testing::TestWithParam<Kind> {};

TEST_P(Opening, DialledConnIsAcceptedWithTopicAndPeerIds) {
  Agent a(GetParam()), b(GetParam());
  auto c = a.t->Dial(core::Context(), b.me.Id(), "local_ctl", b.Addr());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_EQ((*c)->Did(), b.me.Id());
  EXPECT_EQ((*c)->Topic(), "local_ctl");
  EXPECT_TRUE((*c)->Dialed());
  ConnPtr in = b.NextLobby();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Did(), a.me.Id());
  EXPECT_EQ(in->Topic(), "local_ctl");
  EXPECT_FALSE(in->Dialed());
  // Both ends' addresses name the transport's network, which a redial goes by.
  const char* net = GetParam().quic ? "udp" : "tcp";
  EXPECT_EQ(in->Addr().net, net);
  EXPECT_EQ((*c)->Addr().net, net);
  if (GetParam().quic) {
    // The accepted connection names the dialler's listening address, which can be dialled.
    EXPECT_EQ(in->Addr().port, a.t->Port());
    auto back = b.t->Dial(core::Context(), a.me.Id(), "again", in->Addr());
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    ConnPtr again = a.NextLobby();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Topic(), "again");
  }
  // Messages pass both ways once the deadlines of the opening are lifted.
  (*c)->SetDeadline(core::kNoDeadline);
  in->SetDeadline(core::kNoDeadline);
  OpenMsg ping;
  ping.topic = "ping";
  ASSERT_FALSE((*c)->Send(ping));
  OpenMsg got;
  ASSERT_FALSE(in->Expect(got));
  EXPECT_EQ(got.topic, "ping");
  ping.topic = "pong";
  ASSERT_FALSE(in->Send(ping));
  ASSERT_FALSE((*c)->Expect(got));
  EXPECT_EQ(got.topic, "pong");
}

TEST_P(Opening, DialToAnotherDeviceFailsWithMismatch) {
  Agent a(GetParam()), b(GetParam());
  auto other = NewIdentity();
  auto c = a.t->Dial(core::Context(), other.Id(), "local_ctl", b.Addr());
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().Is(ErrDidMismatch)) << c.error().Text();
}

// What a dialler sends first, and whether the accepting side takes it.
struct FirstBytes {
  const char* name;
  std::string bytes;
  bool accepted;
};

TEST_P(Opening, AcceptingSideTakesOnlyNetOpenAndGoesOn) {
  const std::vector<FirstBytes> cases = {
      {"net:open", "{\"type\":\"net:open\",\"data\":{\"topic\":\"transmit/x\"}}\n", true},
      {"another message", "{\"type\":\"app:exit\",\"data\":{}}\n", false},
      {"not json", "hello there\n", false},
      {"nothing", "", false},
  };
  Agent b(GetParam());
  Agent a(GetParam());
  for (const auto& fc : cases) {
    SCOPED_TRACE(fc.name);
    auto s = GetParam().raw_dial(*a.t, a.me, b.t->Port());
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    if (!fc.bytes.empty()) {
      ASSERT_FALSE((*s)->Write(fc.bytes.data(), fc.bytes.size()));
    } else if (GetParam().quic) {
      // A QUIC peer learns of a stream only from its bytes: open it with a partial line.
      ASSERT_FALSE((*s)->Write("{", 1));
    }
    ConnPtr in = b.NextLobby(fc.accepted ? 10s : 1500ms);
    EXPECT_EQ(in != nullptr, fc.accepted);
    if (in) {
      EXPECT_EQ(in->Topic(), "transmit/x");
    }
    if (!fc.accepted) {
      // Refused: the dialler's stream ends.
      (*s)->SetReadDeadline(core::StreamClock::now() + 10s);
      char buf[64];
      auto r = (*s)->Read(buf, sizeof(buf));
      ASSERT_FALSE(r.has_value());
      EXPECT_FALSE(r.error().Is(core::ErrTimeout)) << r.error().Text();
      if (GetParam().quic) {
        // The connection itself is closed with code 6 and the refusal as reason.
        auto& qc = static_cast<QuicNetConn&>(**s).connection();
        for (int i = 0; i < 200 && !qc.Err(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_NE(qc.Err().Text().find("application error 6"), std::string::npos)
            << qc.Err().Text();
      }
    }
  }
  // The accept loop still serves a proper dial.
  auto c = a.t->Dial(core::Context(), b.me.Id(), "local_ctl", b.Addr());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  EXPECT_TRUE(b.NextLobby());
}

INSTANTIATE_TEST_SUITE_P(Transports, Opening, ::testing::Values(Quic(), Tcp()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicOpening, MismatchClosesPeerConnectionWithCode6AndReason) {
  auto me = NewIdentity(), peer = NewIdentity();
  auto a = NewQuicTransport(me);
  ASSERT_TRUE(a.has_value());
  auto b = testing::NewEngine(peer);
  std::optional<QuicConnection> seen;
  std::thread acc([&] {
    auto [ctx, cancel] = core::Context().WithTimeout(10s);
    auto c = b->Accept(ctx);
    if (c) seen = *c;
  });
  auto c = (*a)->Dial(core::Context(), NewIdentity().Id(), "local_ctl", Loopback(b->Port()));
  acc.join();
  ASSERT_FALSE(c.has_value());
  ASSERT_TRUE(seen);
  for (int i = 0; i < 100 && !seen->Err(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(seen->Err().Text(),
            "quic: closed by peer with application error 6: device id mismatch");
}

TEST(QuicOpening, PeerThatOpensNoStreamIsClosedAndOthersAreServed) {
  Agent b(Quic()), a(Quic());
  auto idle = NewIdentity();
  auto silent = testing::NewEngine(idle);
  auto sc = silent->Dial(core::Context(), b.Addr());
  ASSERT_TRUE(sc.has_value()) << sc.error().Text();
  // While the accept loop waits for the silent peer's stream, a proper dial is queued.
  auto c = a.t->Dial(core::Context(), b.me.Id(), "local_ctl", b.Addr());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ConnPtr in = b.NextLobby(kQuicFirstStreamWait * 5);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Did(), a.me.Id());
  for (int i = 0; i < 200 && !sc->Err(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(sc->Err().Text().find("application error 6"), std::string::npos) << sc->Err().Text();
}

// Peers that complete QUIC but then open no stream, or open one and never send "net:open",
// hold only their own handshake slots: a good peer is served while they all still wait.
TEST(QuicOpening, StalledPeersDoNotHoldUpTheNext) {
  Agent b(Quic()), a(Quic());
  std::vector<std::unique_ptr<QuicEngine>> engines;
  std::vector<QuicConnection> stalled;
  std::vector<std::unique_ptr<QuicStream>> streams;
  for (int i = 0; i < 4; ++i) {
    engines.push_back(testing::NewEngine(NewIdentity()));
    auto sc = engines.back()->Dial(core::Context(), b.Addr());
    ASSERT_TRUE(sc.has_value()) << sc.error().Text();
    if (i % 2 == 1) {  // a stream with half a line
      auto st = sc->OpenStream();
      ASSERT_TRUE(st.has_value());
      ASSERT_FALSE((*st)->Write("{", 1));
      streams.push_back(std::move(*st));
    }
    stalled.push_back(*sc);
  }
  auto c = a.t->Dial(core::Context(), b.me.Id(), "local_ctl", b.Addr());
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  ConnPtr in = b.NextLobby();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->Did(), a.me.Id());
  for (auto& sc : stalled) EXPECT_FALSE(sc.Err()) << "served only after: " << sc.Err().Text();
  // Each stalled peer is then refused on its own deadline, with code 6.
  for (auto& sc : stalled) {
    for (int i = 0; i < 200 && !sc.Err(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_NE(sc.Err().Text().find("application error 6"), std::string::npos) << sc.Err().Text();
  }
}

TEST(QuicOpening, ClosedConnCancelsPeerStreamWithCode1) {
  Agent a(Quic()), b(Quic());
  auto c = a.t->Dial(core::Context(), b.me.Id(), "local_ctl", b.Addr());
  ASSERT_TRUE(c.has_value());
  ConnPtr in = b.NextLobby();
  ASSERT_TRUE(in);
  EXPECT_FALSE((*c)->Close());
  in->SetDeadline(core::StreamClock::now() + 10s);
  OpenMsg m;
  core::Error e = in->Expect(m);
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("canceled by remote with error code 1"), std::string::npos) << e.Text();
}

}  // namespace
}  // namespace tandrel::net
