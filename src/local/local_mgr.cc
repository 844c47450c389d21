// Peer control: control streams, registration and catch-up, loss and redial, routing of this
// device's persistent peer messages, heartbeats.
#include "local/local_mgr.h"

#include "core/log.h"
#include "model/errors.h"

namespace tandrel::local {

const core::Error& ErrDoubleCtl = core::Error::Fixed("double ctl streams");

core::Error RunCtl(const core::Context& ctx, const net::ConnPtr& conn, uint64_t last_id) {
  LocalHello hello;
  hello.last_id = last_id;
  hello.version = kProtocolVersion;
  if (core::Error e = conn->Send(hello)) return e;
  // From here on the stream is closed on every exit, and at once when ctx ends (which makes a
  // blocked read fail).
  auto watcher = ctx.OnCancel([conn] { (void)conn->Close(); });
  struct Closer {
    const net::ConnPtr& c;
    ~Closer() { (void)c->Close(); }
  } closer{conn};

  LocalHello peer;
  if (core::Error e = conn->Expect(peer)) return e;
  if (peer.version != kProtocolVersion) return ErrInvalidVersion;

  core::DeviceId did = conn->Did();
  auto connected = std::make_shared<DeviceConnected>();
  connected->did = did;
  connected->last_id = peer.last_id;
  connected->ctl = conn;
  ctx.Emit(connected);

  for (;;) {
    auto m = conn->Receive();
    if (!m) break;
    core::PeerMsg* p = core::AsPeer(**m);
    if (p == nullptr) break;
    p->SetSource(did);
    if (!ctx.Emit(*m)) break;
  }
  auto lost = std::make_shared<DeviceDisconnected>();
  lost->did = did;
  lost->ctl = conn;
  ctx.Emit(lost);
  return {};
}

core::Error HeartBeater::Run(const core::Context& ctx) {
  while (!ctx.WaitFor(kHeartbeatPeriod)) ctx.Emit(std::make_shared<local::HeartBeat>());
  return ctx.Err();
}

LocalMgr::LocalMgr(net::Dialer& dialer, std::shared_ptr<model::State> state)
    : dialer_(dialer), state_(std::move(state)) {}

std::shared_ptr<LocalMgr> NewLocalMgr(net::Dialer& dialer, std::shared_ptr<model::State> state) {
  return std::make_shared<LocalMgr>(dialer, std::move(state));
}

core::Error LocalMgr::Run(const core::Context& ctx) {
  return core::RunMulti(ctx, std::vector<core::Runner*>{&tg_, &heart_});
}

core::Error LocalMgr::Respond(const core::MsgPtr& msg) {
  core::AssertMainLoop();
  core::Msg& m = *msg;
  if (auto* x = core::As<net::Discovered>(m)) return Discovered(*x);
  if (auto* x = core::As<net::ConnMsg>(m)) return Conn(*x);
  if (auto* x = core::As<DeviceConnected>(m)) return Connected(*x);
  if (auto* x = core::As<DeviceDisconnected>(m)) return Disconnected(*x);
  if (core::AsPeer(m)) return PeerMsg(msg);
  return core::ErrNA;
}

core::Error LocalMgr::Discovered(const net::Discovered& m) {
  if (m.did == state_->me.did) return core::ErrSkip;
  auto d = state_->EnsureDevice(m.did);
  if (d->Connected()) return core::ErrSkip;
  dialer_.Dial(m.did, kCtlTopic, m.addrs);
  return {};
}

core::Error LocalMgr::Conn(net::ConnMsg& m) {
  if (!m.conn || m.conn->Topic() != kCtlTopic) return core::ErrNA;
  net::ConnPtr conn = m.Claim();
  auto d = state_->EnsureDevice(conn->Did());
  if (d->Connected()) {
    (void)conn->Close();
    return ErrDoubleCtl;
  }
  conn->SetDeadline(now_() + kCtlTimeout);
  uint64_t last_id = d->last_id;
  // A stream that fails before the hellos leaves nothing to report: the device stays
  // disconnected and is dialled again.
  if (tg_.Go([conn, last_id](const core::Context& ctx) { (void)RunCtl(ctx, conn, last_id); })) {
    (void)conn->Close();
  }
  return {};
}

core::Error LocalMgr::Connected(const DeviceConnected& m) {
  static const core::Error& kNoStream = core::Error::Fixed("local:connected without a stream");
  if (!m.ctl) return kNoStream;
  auto d = state_->EnsureDevice(m.did);
  if (d->Connected()) {
    // Another stream is registered: this one would only duplicate it, and its end would tear
    // the registered one down.
    if (d->local_ctl != m.ctl) (void)m.ctl->Close();
    return core::ErrSkip;
  }
  d->local_ctl = m.ctl;
  // A send that fails breaks the stream; its RunCtl then ends and reports the loss, so the
  // sends here and below need no handling of their own.
  for (const auto& q : queue_) {
    auto* p = core::AsPersistent(*q);
    if (p == nullptr || p->GetStamp().first <= m.last_id) continue;
    if (auto* t = model::AsTransferMsg(*q)) {
      auto tr = state_->GetTransfer(t->TransferId());
      if (tr && (*tr)->With() == m.did) (void)m.ctl->Send(*q);
    } else if (core::As<model::DeviceIdentifyMsg>(*q)) {
      (void)m.ctl->Send(*q);
    }
  }
  return {};
}

core::Error LocalMgr::Disconnected(const DeviceDisconnected& m) {
  auto d = state_->EnsureDevice(m.did);
  // Only the end of the registered stream disconnects the device.
  if (!d->Connected() || d->local_ctl != m.ctl) return core::ErrSkip;
  (void)d->local_ctl->Close();
  core::AddrPort addr = d->local_ctl->Addr();
  d->local_ctl.reset();
  dialer_.Dial(m.did, kCtlTopic, {addr});
  return {};
}

core::Error LocalMgr::PeerMsg(const core::MsgPtr& msg) {
  core::Msg& m = *msg;
  core::PeerMsg& p = *core::AsPeer(m);
  if (auto* hb = core::As<local::HeartBeat>(m)) return HeartBeat(*hb);
  core::Persistent* persistent = core::AsPersistent(m);
  if (p.HasSource()) {
    if (persistent == nullptr) return core::ErrNA;
    state_->EnsureDevice(p.Source())->last_id = persistent->GetStamp().first;
    return {};
  }
  if (persistent == nullptr) return core::ErrNA;
  queue_.push_back(msg);
  if (auto* t = model::AsTransferMsg(m)) return TransferMsg(m, *t);
  return BroadcastMsg(m);
}

core::Error LocalMgr::HeartBeat(const local::HeartBeat& m) {
  if (!m.HasSource()) {
    for (const auto& d : state_->GetDevices([](const model::Device& d) { return d.Connected(); })) {
      (void)d->local_ctl->Send(m);
    }
    return core::ErrSkip;
  }
  auto d = state_->GetDevice(m.Source());
  if (!d) return d.error();
  if (!(*d)->Connected()) return model::ErrInconsistent;
  (*d)->local_ctl->SetDeadline(now_() + kCtlTimeout);
  return core::ErrSkip;
}

core::Error LocalMgr::TransferMsg(core::Msg& m, model::TransferMsg& t) {
  auto tr = state_->GetTransfer(t.TransferId());
  if (!tr) return tr.error();
  auto d = state_->EnsureDevice((*tr)->With());
  if (d->Connected()) (void)d->local_ctl->Send(m);
  return {};
}

core::Error LocalMgr::BroadcastMsg(core::Msg& m) {
  if (!core::As<model::DeviceIdentifyMsg>(m)) return core::ErrNA;
  for (const auto& d : state_->GetDevices([](const model::Device& d) { return d.Connected(); })) {
    (void)d->local_ctl->Send(m);
  }
  return {};
}

}  // namespace tandrel::local
