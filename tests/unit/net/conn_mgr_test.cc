// The connection manager over in-memory pipes and stand-in transports: the leader and follower
// exchange and its ticket, the dial schedule, the start conditions, and what becomes of streams
// and handlers that nobody establishes or takes.
#include "net/conn_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/pipe.h"
#include "model/messages.h"
#include "model/store_finished.h"
#include "net/messages.h"

namespace tandrel::net {
namespace {

using namespace std::chrono_literals;

class PipeConn final : public NetConn {
 public:
  explicit PipeConn(std::unique_ptr<core::Stream> s) : s_(std::move(s)) {}
  core::Result<std::vector<identity::CertDer>> Certs() override {
    return std::vector<identity::CertDer>{};
  }
  core::Result<size_t> Read(void* b, size_t n) override { return s_->Read(b, n); }
  core::Error Write(const void* b, size_t n) override { return s_->Write(b, n); }
  core::Error Close() override {
    closed = true;
    return s_->Close();
  }
  void SetReadDeadline(core::StreamDeadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(core::StreamDeadline t) override { s_->SetWriteDeadline(t); }
  std::atomic<bool> closed = false;

 private:
  std::unique_ptr<core::Stream> s_;
};

core::DeviceId Id(char c) { return *core::NewDeviceId(std::string(43, c) + "="); }

// A Conn over one end of a pipe; the other end is the peer's.
struct Candidate {
  std::shared_ptr<PipeConn> stream;
  ConnPtr conn;
  std::unique_ptr<core::Stream> peer;
};

Candidate NewCandidate(const core::DeviceId& did, const std::string& topic, bool dialed) {
  auto [x, y] = core::NewPipe();
  auto s = std::make_shared<PipeConn>(std::move(x));
  auto c = std::make_shared<Conn>(s, did, topic, dialed);
  c->SetDeadline(core::StreamClock::now() + 2s);
  y->SetReadDeadline(core::StreamClock::now() + 2s);
  return {s, c, std::move(y)};
}

void PeerWrites(core::Stream& s, const std::string& type) {
  std::string line = "{\"type\":\"" + type + "\",\"data\":{}}\n";
  ASSERT_FALSE(s.Write(line.data(), line.size()));
}

TEST(Establish, TicketByRoleAndOutcome) {
  struct Case {
    const char* name;
    bool leader;
    bool taken_before;      // another candidate holds the ticket
    const char* peer_says;  // the line the peer writes, or "" for none
    bool peer_closes;       // the peer then closes its end
    std::string want_err;   // "" for success
    bool taken_after;
  } cases[] = {
      {"leader, follow answered", true, false, "net:follow", false, "", true},
      {"leader, lead answered", true, false, "net:lead", false,
       "expected msg type net:follow, got net:lead", false},
      {"leader, peer gone", true, false, "", true, "?", false},
      {"leader, ticket taken", true, true, "", false, "ticket already taken", true},
      {"follower, lead received", false, false, "net:lead", false, "", true},
      {"follower, follow received", false, false, "net:follow", false,
       "expected msg type net:lead, got net:follow", false},
      {"follower, ticket taken", false, true, "net:lead", false, "ticket already taken", true},
      // The leader is gone before our "net:follow" could go: the ticket must be free again, or
      // nothing for this peer and topic could ever be established.
      {"follower, follow cannot be sent", false, false, "net:lead", true, "ticket already taken",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Candidate cand = NewCandidate(Id('b'), "local_ctl", true);
    Ticket ticket;
    if (c.taken_before) {
      ASSERT_TRUE(ticket.Take());
    }
    if (*c.peer_says) PeerWrites(*cand.peer, c.peer_says);
    if (c.peer_closes) (void)cand.peer->Close();
    core::Error err =
        c.leader ? EstablishAsLeader(ticket, *cand.conn) : EstablishAsFollower(ticket, *cand.conn);
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      ASSERT_TRUE(err);
      if (c.want_err != "?") {
        EXPECT_EQ(err.Text(), c.want_err);
      }
    }
    EXPECT_EQ(ticket.IsTaken(), c.taken_after);
  }
}

TEST(Establish, LeaderSendsLeadAndFollowerFollow) {
  Candidate a = NewCandidate(Id('b'), "t", true);
  Candidate b = NewCandidate(Id('a'), "t", false);
  // Cross the two pipes: what a's peer end reads, b's peer end writes, and back.
  std::thread relay1([&] {
    char buf[256];
    for (int i = 0; i < 2; ++i) {
      auto n = a.peer->Read(buf, sizeof buf);
      if (!n) return;
      (void)b.peer->Write(buf, *n);
    }
  });
  std::thread relay2([&] {
    char buf[256];
    auto n = b.peer->Read(buf, sizeof buf);
    if (n) (void)a.peer->Write(buf, *n);
  });
  Ticket ta, tb;
  core::Error eb;
  std::thread follower([&] { eb = EstablishAsFollower(tb, *b.conn); });
  core::Error ea = EstablishAsLeader(ta, *a.conn);
  follower.join();
  (void)a.peer->Close();
  (void)b.peer->Close();
  relay1.join();
  relay2.join();
  EXPECT_FALSE(ea) << ea.Text();
  EXPECT_FALSE(eb) << eb.Text();
  EXPECT_TRUE(ta.IsTaken() && tb.IsTaken());
}

TEST(DialDelay, Schedule) {
  // Milliseconds for positions 0..2: TCP and QUIC, as the greater and as the smaller id.
  core::AddrPort tcp{"10.0.0.1", 1, "", "tcp"}, udp{"10.0.0.1", 1, "", "udp"};
  int want[3][4] = {{0, 200, 100, 300}, {400, 600, 500, 700}, {800, 1000, 900, 1100}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(DialDelay(true, i, tcp), std::chrono::milliseconds(want[i][0]));
    EXPECT_EQ(DialDelay(true, i, udp), std::chrono::milliseconds(want[i][1]));
    EXPECT_EQ(DialDelay(false, i, tcp), std::chrono::milliseconds(want[i][2]));
    EXPECT_EQ(DialDelay(false, i, udp), std::chrono::milliseconds(want[i][3]));
  }
}

// A transport that dials nothing and counts its runs.
class StandIn final : public Transport {
 public:
  core::Result<ConnPtr> Dial(const core::Context&, const core::DeviceId&, const std::string&,
                             const core::AddrPort& addr) override {
    std::lock_guard l(mu);
    dialed.push_back(addr);
    return core::Fail(core::Error::New("no network here"));
  }
  uint16_t Port() const override { return 1; }
  core::Error Run(const core::Context& ctx) override {
    running = true;
    ctx.Wait();
    return ctx.Err();
  }
  std::atomic<bool> running = false;
  std::mutex mu;
  std::vector<core::AddrPort> dialed;
};

// A manager with stand-in transports and no discovery, its Run on a thread of its own; the
// test is its main loop.
struct Harness {
  core::Context ctx = core::Context::NewContext(core::Context(), 1024);
  StandIn* quic;
  StandIn* tcp;
  std::unique_ptr<ConnMgr> mgr;
  std::jthread runner;

  explicit Harness(core::DeviceId me = Id('m')) {
    ConnMgrParts parts;
    auto q = std::make_unique<StandIn>();
    auto t = std::make_unique<StandIn>();
    quic = q.get();
    tcp = t.get();
    parts.quic = std::move(q);
    parts.tcp = std::move(t);
    mgr = std::make_unique<ConnMgr>(ctx, me, std::move(parts));
    runner = std::jthread([this] { (void)mgr->Run(ctx); });
  }
  ~Harness() {
    ctx.Cancel();
    runner.join();
  }
  core::Error Respond(core::MsgPtr m) {
    core::Error e = mgr->Respond(m);
    // What was queued goes next, as on the main loop.
    while (!ctx.pending().empty()) {
      auto next = ctx.pending().front();
      ctx.pending().erase(ctx.pending().begin());
      (void)mgr->Respond(next);
    }
    return e;
  }
  void Start() {
    (void)Respond(std::make_shared<model::StoreFinished>());
    (void)Respond(std::make_shared<model::Setup>());
  }
  // Hands the bus's messages to the manager until `done` holds or `limit` has passed.
  bool Pump(const std::function<bool()>& done, core::Duration limit = 3s) {
    auto until = core::Clock::now() + limit;
    while (!done()) {
      auto m = ctx.bus().RecvUntil(until);
      if (!m) return done();
      (void)Respond(*m);
    }
    return true;
  }
};

TEST(ConnMgr, StartsAfterBothConditionsInEitherOrder) {
  for (bool setup_first : {false, true}) {
    SCOPED_TRACE(setup_first);
    Harness h;
    core::MsgPtr first = std::make_shared<model::StoreFinished>();
    core::MsgPtr second = std::make_shared<model::Setup>();
    if (setup_first) std::swap(first, second);
    EXPECT_FALSE(h.Respond(first));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(h.quic->running || h.tcp->running);
    EXPECT_FALSE(h.Respond(second));
    auto until = core::Clock::now() + 3s;
    while (!(h.quic->running && h.tcp->running) && core::Clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(h.quic->running && h.tcp->running);
    EXPECT_FALSE(h.Respond(std::make_shared<model::StoreFinished>()));
  }
}

TEST(ConnMgr, NetChangeStopsTheChain) {
  Harness h;
  EXPECT_EQ(h.Respond(std::make_shared<NetChange>()), core::ErrSkip);
}

TEST(ConnMgr, DialUsesEachAddressesTransportAndTheLastDiscoveredOnes) {
  Harness h(Id('m'));
  h.Start();
  auto disc = std::make_shared<Discovered>();
  disc->did = Id('p');
  disc->addrs = {{"10.63.0.2", 7000, "", "udp"}};
  EXPECT_EQ(h.Respond(disc), core::ErrNA);
  // Redialling an accepted TCP stream's address (the peer's outgoing port) also tries the
  // discovered QUIC address.
  h.mgr->Dial(Id('p'), "local_ctl", {{"10.63.0.2", 41234, "", "tcp"}});
  auto until = core::Clock::now() + 3s;
  auto count = [](StandIn* t) {
    std::lock_guard l(t->mu);
    return t->dialed.size();
  };
  while ((count(h.tcp) < 1 || count(h.quic) < 1) && core::Clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  std::lock_guard l1(h.tcp->mu), l2(h.quic->mu);
  EXPECT_EQ(h.tcp->dialed, (std::vector<core::AddrPort>{{"10.63.0.2", 41234, "", "tcp"}}));
  EXPECT_EQ(h.quic->dialed, (std::vector<core::AddrPort>{{"10.63.0.2", 7000, "", "udp"}}));
}

TEST(ConnMgr, UnclaimedConnIsClosedOnceThroughTheChain) {
  Harness h;
  enum Taker { kNobody, kClaims, kKeepsIt };
  for (Taker taker : {kNobody, kClaims, kKeepsIt}) {
    SCOPED_TRACE(taker);
    Candidate c = NewCandidate(Id('p'), "anything", false);
    auto msg = std::make_shared<ConnMsg>(std::move(c.conn));
    EXPECT_FALSE(h.mgr->Respond(msg));
    // What a later responder of the chain does with it.
    ConnPtr kept;
    if (taker == kClaims) kept = msg->Claim();
    if (taker == kKeepsIt) kept = msg->conn;
    ASSERT_EQ(h.ctx.pending().size(), 1u);
    auto settled = h.ctx.pending().front();
    h.ctx.pending().clear();
    EXPECT_EQ(h.mgr->Respond(settled), core::ErrSkip);
    EXPECT_EQ(c.stream->closed.load(), taker == kNobody);
  }
}

TEST(ConnMgr, HandlerOpenedOnlyByAFailedAcceptedCandidateGoes) {
  Harness h(Id('m'));
  h.Start();
  // An accepted candidate for a topic nobody dialled, whose peer vanishes at once.
  Candidate junk = NewCandidate(Id('p'), "junk", false);
  EXPECT_FALSE(h.Respond(std::make_shared<LobbyMsg>(junk.conn)));
  EXPECT_EQ(h.mgr->TopicCount(), 1u);
  (void)junk.peer->Close();
  EXPECT_TRUE(h.Pump([&] { return h.mgr->TopicCount() == 0; }));
  EXPECT_TRUE(junk.stream->closed);

  // A handler that a Dial made stays for the next candidate.
  h.mgr->Dial(Id('p'), "wanted", {});
  Candidate c = NewCandidate(Id('p'), "wanted", false);
  EXPECT_FALSE(h.Respond(std::make_shared<LobbyMsg>(c.conn)));
  (void)c.peer->Close();
  EXPECT_TRUE(h.Pump([&] { return c.stream->closed.load(); }));
  h.Pump([] { return false; }, 300ms);
  EXPECT_EQ(h.mgr->TopicCount(), 1u);
}

TEST(ConnMgr, DecodedConnCannotBeInjected) {
  auto m = std::make_shared<ConnMsg>();
  core::Error e = m->ReadJson(core::json::Value());
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "net:conn cannot be decoded");
}

}  // namespace
}  // namespace tandrel::net
