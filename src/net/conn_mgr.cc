// The connection manager: start conditions, the dial schedule, topic handlers and the leader
// and follower exchange.
#include "net/conn_mgr.h"

#include "core/log.h"
#include "model/messages.h"
#include "model/store_finished.h"
#include "net/messages.h"
#include "net/quic_transport.h"
#include "net/tcp.h"
#include "util/sleep.h"

namespace tandrel::net {

const core::Error& ErrTaken = core::Error::Fixed("ticket already taken");

namespace {

// At most this many peers' discovered addresses are remembered; a flood of forged
// announcements cannot grow the table beyond it.
constexpr size_t kMaxSeenPeers = 256;
constexpr size_t kMaxSeenAddrs = 8;

// A candidate's establishment task ended without establishing it. Bus only, never registered;
// the manager drops a handler that only accepted candidates had opened once none is left.
struct CandidateFailed : core::MsgOf<CandidateFailed, "net:candidate_failed"> {
  std::shared_ptr<ConnMgr::Handler> handler;
  ConnMgr::Key key;
  TANDREL_JSON_FIELDS()
};

// Queued behind a "net:conn": by the time it is handled the "net:conn" has passed the whole
// chain, and a stream nobody claimed is closed. Never on the bus, never registered.
struct ConnSettled : core::MsgOf<ConnSettled, "net:conn_settled"> {
  std::shared_ptr<ConnMsg> msg;
  TANDREL_JSON_FIELDS()
};

}  // namespace

struct ConnMgr::Handler {
  core::Context ctx;
  core::Context::CancelFunc cancel;
  Ticket ticket;
  bool dialed = false;  // a Dial asked for it (else only accepted candidates opened it)
  int candidates = 0;   // establishment tasks running; main loop only
};

size_t ConnMgr::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string>{}(k.did.Full()) * 31 + std::hash<std::string>{}(k.topic);
}

void ConnMsg::WriteJson(core::json::Writer& w) const {
  if (conn) {
    core::json::Codec<net::Conn>::Write(w, *conn);
  } else {
    w.Raw("{}");
  }
}

core::Error ConnMsg::ReadJson(const core::json::Value&) {
  static const core::Error& kNoDecode = core::Error::Fixed("net:conn cannot be decoded");
  return kNoDecode;
}

void RegisterConnMgrMessages() {
  core::Reg<LeadMsg>();
  core::Reg<FollowMsg>();
  core::Reg<ConnMsg>();
}

core::Error EstablishAsLeader(Ticket& ticket, Conn& conn) {
  if (!ticket.Take()) return ErrTaken;
  if (core::Error e = conn.Send(LeadMsg())) {
    ticket.Reset();
    return e;
  }
  FollowMsg follow;
  if (core::Error e = conn.Expect(follow)) {
    ticket.Reset();
    return e;
  }
  return {};
}

core::Error EstablishAsFollower(Ticket& ticket, Conn& conn) {
  LeadMsg lead;
  if (core::Error e = conn.Expect(lead)) return e;
  if (!ticket.Take()) {
    core::LogLine("SERIOUS: As follower I got multi leader");
    return ErrTaken;
  }
  if (conn.Send(FollowMsg())) {
    core::LogLine("SERIOUS: As follower I couldn't accept leader assign");
    // The leader will not hear from this candidate: let another one be established.
    ticket.Reset();
    return ErrTaken;
  }
  return {};
}

core::Duration DialDelay(bool leader, size_t position, const core::AddrPort& addr) {
  core::Duration d = (leader ? core::Duration(0) : kOffsetTarget) +
                     4 * static_cast<int64_t>(position) * kOffsetTarget;
  if (addr.net == "udp") d += 2 * kOffsetTarget;
  return d;
}

ConnMgr::ConnMgr(const core::Context& ctx, core::DeviceId me, ConnMgrParts parts)
    : me_(std::move(me)), parts_(std::move(parts)) {
  std::tie(ctx_, cancel_) = ctx.WithCancel();
}

ConnMgr::~ConnMgr() { cancel_(); }

core::Result<std::unique_ptr<ConnMgr>> NewConnMgr(const core::Context& ctx,
                                                  const identity::DeviceIdentity& me) {
  ConnMgrParts parts;
  auto quic = NewQuicTransport(me);
  if (!quic) return core::Fail(quic.error());
  parts.quic = std::move(*quic);
  auto tcp = NewTcpTransport(me);
  if (!tcp) return core::Fail(tcp.error());
  parts.tcp = std::move(*tcp);
  parts.quic_discover = std::make_unique<MdnsListener>(me.Id(), "udp", parts.quic->Port());
  parts.tcp_discover = std::make_unique<MdnsListener>(me.Id(), "tcp", parts.tcp->Port());
  parts.monitor = std::make_unique<NetMonitor>();
  return std::make_unique<ConnMgr>(ctx, me.Id(), std::move(parts));
}

core::Error ConnMgr::Respond(const core::MsgPtr& msg) {
  core::AssertMainLoop();
  core::Msg& m = *msg;
  if (auto* x = core::As<LobbyMsg>(m)) return Lobby(x->conn);
  if (core::As<model::StoreFinished>(m) || core::As<model::Setup>(m)) {
    MaybeStart();
    return {};
  }
  if (core::As<NetChange>(m)) {
    if (parts_.quic_discover) parts_.quic_discover->Restart();
    if (parts_.tcp_discover) parts_.tcp_discover->Restart();
    return core::ErrSkip;
  }
  if (auto x = core::As<ConnMsg>(msg)) {
    auto settled = std::make_shared<ConnSettled>();
    settled->msg = x;
    ctx_.Queue(settled);
    return Conn(*x);
  }
  if (auto* x = core::As<net::Discovered>(m)) return Discovered(*x);
  if (auto* x = core::As<CandidateFailed>(m)) {
    auto it = topics_.find(x->key);
    x->handler->candidates--;
    if (it != topics_.end() && it->second == x->handler && !x->handler->dialed &&
        x->handler->candidates <= 0) {
      it->second->cancel();
      topics_.erase(it);
    }
    return core::ErrSkip;
  }
  if (auto* x = core::As<ConnSettled>(m)) {
    // Unclaimed, and nobody kept a reference to it (a responder that keeps the stream but
    // forgot to claim it still owns it).
    if (!x->msg->claimed && x->msg->conn && x->msg->conn.use_count() == 1) {
      core::Logf("net:conn for topic {:?} of {} taken by nobody: closed", x->msg->conn->Topic(),
                 x->msg->conn->Did().String());
      (void)x->msg->conn->Close();
    }
    return core::ErrSkip;
  }
  return core::ErrNA;
}

void ConnMgr::MaybeStart() {
  if (--start_criteria_ != 0) return;
  std::lock_guard l(start_mu_);
  started_ = true;
  start_cv_.notify_all();
}

core::Error ConnMgr::Run(const core::Context& ctx) {
  {
    // Wakes on the start signal or the end of ctx.
    auto stop = ctx.OnCancel([&] {
      std::lock_guard g(start_mu_);
      start_cv_.notify_all();
    });
    std::unique_lock l(start_mu_);
    start_cv_.wait(l, [&] { return started_ || ctx.Done(); });
    if (!started_) return ctx.Err();
  }
  std::vector<core::RunFn> runners;
  runners.push_back([this](const core::Context& c) { return tg_.Run(c); });
  if (parts_.quic_discover) {
    runners.push_back([this](const core::Context& c) { return parts_.quic_discover->Run(c); });
  }
  if (parts_.tcp_discover) {
    runners.push_back([this](const core::Context& c) { return parts_.tcp_discover->Run(c); });
  }
  runners.push_back([this](const core::Context& c) { return parts_.quic->Run(c); });
  runners.push_back([this](const core::Context& c) { return parts_.tcp->Run(c); });
  if (parts_.monitor) {
    runners.push_back([this](const core::Context& c) { return parts_.monitor->Run(c); });
  }
  return core::RunMulti(ctx, runners);
}

std::shared_ptr<ConnMgr::Handler> ConnMgr::EnsureTopic(const Key& key) {
  auto& h = topics_[key];
  if (!h) {
    h = std::make_shared<Handler>();
    std::tie(h->ctx, h->cancel) = ctx_.WithCancel();
  }
  return h;
}

core::Error ConnMgr::Discovered(const net::Discovered& m) {
  if (m.did == me_ || m.did.Empty() || m.addrs.empty()) return core::ErrNA;
  auto it = seen_.find(m.did);
  if (it == seen_.end()) {
    if (seen_.size() >= kMaxSeenPeers) return core::ErrNA;
    it = seen_.emplace(m.did, std::vector<core::AddrPort>{}).first;
  }
  // A discovery reports one network's addresses: they replace that network's earlier ones.
  const std::string& net = m.addrs.front().net;
  std::vector<core::AddrPort> kept;
  for (auto& a : it->second) {
    if (a.net != net) kept.push_back(a);
  }
  for (const auto& a : m.addrs) {
    if (kept.size() < kMaxSeenAddrs) kept.push_back(a);
  }
  it->second = std::move(kept);
  return core::ErrNA;
}

void ConnMgr::Dial(const core::DeviceId& did, const std::string& topic,
                   const std::vector<core::AddrPort>& given) {
  core::AssertMainLoop();
  auto h = EnsureTopic(Key{did, topic});
  h->dialed = true;
  // Before the start nothing runs the dial tasks, and handing one over would wait for ever
  // (a "local:discovered" typed into standard input gets here that early).
  if (start_criteria_ > 0) return;
  std::vector<core::AddrPort> addrs = given;
  if (auto it = seen_.find(did); it != seen_.end()) {
    for (const auto& a : it->second) {
      if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
    }
  }
  bool leader = core::IsLeader(me_, did);
  for (size_t i = 0; i < addrs.size(); ++i) {
    core::AddrPort addr = addrs[i];
    core::Duration delay = DialDelay(leader, i, addr);
    Transport* t = addr.net == "udp" ? parts_.quic.get() : parts_.tcp.get();
    core::Context hctx = h->ctx;
    core::Error e = tg_.Go([h, hctx, t, did, topic, addr, delay](const core::Context& ctx) {
      if (util::SleepContext(ctx, delay) || hctx.Done()) return;
      if (h->ticket.IsTaken()) return;
      // The dial ends with the task group or once the handler's connection is established.
      auto [dctx, cancel] = hctx.WithCancel();
      auto link = ctx.OnCancel(cancel);
      auto conn = t->Dial(dctx, did, topic, addr);
      cancel();
      if (!conn) return;
      if (!ctx.Emit(std::make_shared<LobbyMsg>(*conn))) (void)(*conn)->Close();
    });
    if (e) return;  // the group is stopping
  }
}

core::Error ConnMgr::Lobby(const ConnPtr& conn) {
  if (!conn) return {};
  Key key{conn->Did(), conn->Topic()};
  if (!conn->Dialed()) EnsureTopic(key);
  auto it = topics_.find(key);
  if (it == topics_.end() || it->second->ticket.IsTaken()) {
    (void)conn->Close();
    return {};
  }
  auto h = it->second;
  bool leader = core::IsLeader(me_, conn->Did());
  h->candidates++;
  core::Error e = tg_.Go([h, key, conn, leader](const core::Context& ctx) mutable {
    core::Error err =
        leader ? EstablishAsLeader(h->ticket, *conn) : EstablishAsFollower(h->ticket, *conn);
    if (err) {
      (void)conn->Close();
      auto failed = std::make_shared<CandidateFailed>();
      failed->handler = h;
      failed->key = key;
      ctx.Emit(failed);
      return;
    }
    conn->SetDeadline(core::kNoDeadline);
    core::Logf("{:?} established as {} with {}", conn->Topic(), leader ? "leader" : "follower",
               conn->Did().String());
    // The message holds the only reference from here on.
    auto established = std::make_shared<ConnMsg>(std::move(conn));
    if (!ctx.Emit(established)) (void)established->conn->Close();
  });
  if (e) {
    h->candidates--;
    (void)conn->Close();
  }
  return {};
}

core::Error ConnMgr::Conn(ConnMsg& m) {
  if (!m.conn) return {};
  auto it = topics_.find(Key{m.conn->Did(), m.conn->Topic()});
  if (it == topics_.end()) {
    core::LogLine("SERIOUS: expected topic handler, not found");
    return {};
  }
  it->second->cancel();
  topics_.erase(it);
  return {};
}

}  // namespace tandrel::net
