// The transmit manager's handlers.
#include "transmit/transmit_mgr.h"

#include "core/log.h"
#include "local/messages.h"
#include "model/errors.h"
#include "transmit/messages.h"
#include "transmit/transmit.h"

namespace tandrel::transmit {

// tidFromTopic returns this for any topic not shaped "transmit/<id>". ConnEstablished and Conn
// treat every failure of tidFromTopic as "not ours".
const core::Error& ErrTopic = core::Error::Fixed("not a transmit topic");

namespace {
// topicFromTid builds with this prefix, while tidFromTopic compares the literal "transmit" before
// the slash, so the two must stay in step.
constexpr std::string_view kTopicPrefix = "transmit/";
}

std::string topicFromTid(const model::Uuid& tid) {
  return std::string(kTopicPrefix) + tid.String();
}

// Splits at the first slash and rejects a topic with no slash, another prefix or a second slash.
// For example, "transmit/a/b" gives ErrTopic, and "transmit/x" goes on to Uuid::Parse, whose error
// comes back as is.
core::Result<model::Uuid> tidFromTopic(std::string_view topic) {
  size_t slash = topic.find('/');
  if (slash == std::string_view::npos || topic.substr(0, slash) != "transmit" ||
      topic.find('/', slash + 1) != std::string_view::npos) {
    return core::Fail(ErrTopic);
  }
  return model::Uuid::Parse(topic.substr(slash + 1));
}

// The default factory picks egress or ingress through NewTransmit and upcasts the result to
// Transmitter, so that SetTransmitFactory can swap in any Transmitter.
TransmitMgr::TransmitMgr(DialFn dial, std::shared_ptr<model::State> state)
    : dial_(std::move(dial)), state_(std::move(state)), new_transmit_([](auto& t, auto conn) {
        return std::static_pointer_cast<model::Transmitter>(NewTransmit(t, std::move(conn)));
      }) {}

std::shared_ptr<TransmitMgr> NewTransmitMgr(DialFn dial, std::shared_ptr<model::State> state) {
  return std::make_shared<TransmitMgr>(std::move(dial), std::move(state));
}

// The dial function holds conn_mgr by reference.
std::shared_ptr<TransmitMgr> NewTransmitMgr(net::Dialer& conn_mgr,
                                            std::shared_ptr<model::State> state) {
  return NewTransmitMgr(
      [&conn_mgr](const core::DeviceId& did, const std::string& topic,
                  const std::vector<core::AddrPort>& addrs) { conn_mgr.Dial(did, topic, addrs); },
      std::move(state));
}

// Runs two tasks side by side: the transmissions' group, and a clock that wakes every
// kRedialPeriod until WaitFor returns true, then returns the context's error.
core::Error TransmitMgr::Run(const core::Context& ctx) {
  return core::RunMulti(ctx, std::vector<core::RunFn>{
                                 [this](const core::Context& c) { return tg_.Run(c); },
                                 [this](const core::Context& c) {
                                   while (!c.WaitFor(kRedialPeriod)) {
                                     // Taking the flag means a period with no dial emits nothing.
                                     // Redial's own dials set the flag again, so reminders keep
                                     // coming while some active transfer still lacks a
                                     // transmission and has its other device connected.
                                     if (dialled_.exchange(false)) {
                                       c.Emit(std::make_shared<TransmitRedial>());
                                     }
                                   }
                                   return c.Err();
                                 },
                             });
}

// Dispatches by message type; the first match wins and any other message gets ErrNA.
core::Error TransmitMgr::Respond(const core::MsgPtr& msg) {
  core::AssertMainLoop();
  core::Msg& m = *msg;
  if (auto* x = core::As<model::TransferAcceptMsg>(m)) return TransferAccept(*x);
  if (auto* x = core::As<model::TransmitFinished>(m)) return TransmitFinished(*x);
  if (auto* x = core::As<model::TransferStatusMsg>(m)) return TransferStatus(*x);
  if (auto* x = core::As<net::ConnMsg>(m)) return ConnEstablished(*x);
  if (auto* x = core::As<local::DeviceConnected>(m)) return DeviceConnected(x->did, x->ctl.get());
  if (core::As<TransmitRedial>(m)) return Redial();
  return core::ErrNA;
}

// d.local_ctl is dereferenced, so it must be set. Setting dialled_ arms Run's redial clock.
void TransmitMgr::DialTransfer(const model::Transfer& t, const model::Device& d) {
  dial_(d.did, topicFromTid(t.tid), {d.local_ctl->Addr()});
  dialled_ = true;
}

// Returns ErrSkip whether or not anything was dialled.
core::Error TransmitMgr::Redial() {
  for (const auto& t :
       state_->GetTransfers([](const model::Transfer& t) { return t.IsActive() && !t.transmit; })) {
    auto d = state_->GetDevice(t->With());
    if (d && (*d)->Connected()) DialTransfer(*t, **d);
  }
  return core::ErrSkip;
}

core::Error TransmitMgr::TransferAccept(const model::TransferAcceptMsg& m) {
  model::TransferAndDevice td = state_->GetTransferAndDevice(m.tid);
  if (td.err) return td.err;
  // No dial while the device is away; DeviceConnected dials once its control stream arrives.
  if (!td.device->Connected()) return core::ErrNA;
  DialTransfer(*td.transfer, *td.device);
  return {};
}

core::Error TransmitMgr::DeviceConnected(const core::DeviceId& did, const model::CtlStream* ctl) {
  // A message without a stream (one decoded from text) has nothing to dial to.
  if (ctl == nullptr) return core::ErrNA;
  // Unlike Redial, this does not skip transfers that already have a transmission. A second stream
  // for such a transfer is closed by Conn with ErrInconsistent.
  auto active = state_->GetTransfers(
      [&](const model::Transfer& t) { return t.With() == did && t.IsActive(); });
  if (active.empty()) return core::ErrNA;
  for (const auto& t : active) dial_(did, topicFromTid(t->tid), {ctl->Addr()});
  dialled_ = true;
  return {};
}

core::Error TransmitMgr::TransmitFinished(const model::TransmitFinished& m) {
  model::TransferAndDevice td = state_->GetTransferAndDevice(m.tid);
  if (td.err) return td.err;
  model::Transfer& t = *td.transfer;
  if (m.checkpoint) {
    // The transmission goes on, and its bytes moved since the last report (it records a
    // checkpoint only then). The model and the journal have what matters; a front end would
    // take the message for the end of the stream.
    if (t.transmit) t.transmit->SetDeadline(now_() + kStallTimeout);
    return core::ErrSkip;
  }
  // A final report for a transfer whose transmission is already cleared gets ErrNA.
  if (!t.transmit) return core::ErrNA;
  // Cleared before dialling, so that Conn accepts the next stream instead of closing it as already
  // transmitting.
  t.transmit.reset();
  if (t.IsActive() && td.device->Connected()) DialTransfer(t, *td.device);
  return {};
}

core::Error TransmitMgr::TransferStatus(const model::TransferStatusMsg& m) {
  auto t = state_->GetTransfer(m.tid);
  if (!t) return t.error();
  model::Transfer& tr = **t;
  // An unchanged offset pushes no deadline. For example, two reports at 1000 leave the deadline
  // where the first set it, so a stream moving no bytes dies kStallTimeout after its last new
  // ones.
  if (m.offset == tr.offset) return core::ErrNA;
  tr.offset = m.offset;
  if (tr.transmit) tr.transmit->SetDeadline(now_() + kStallTimeout);
  return {};
}

core::Error TransmitMgr::ConnEstablished(net::ConnMsg& m) {
  // The stream is claimed only after the topic check, so streams of other topics stay in the
  // message for other responders.
  if (!m.conn || !tidFromTopic(m.conn->Topic())) return core::ErrNA;
  return Conn(m.Claim());
}

core::Error TransmitMgr::Conn(const net::ConnPtr& conn) {
  auto tid = tidFromTopic(conn->Topic());
  if (!tid) return core::ErrNA;
  auto t = state_->GetTransfer(*tid);
  if (!t) {
    (void)conn->Close();
    return model::ErrInconsistent;
  }
  model::Transfer& tr = **t;
  // Only the transfer's other device may have its bytes, or send them.
  if (conn->Did() != tr.With()) {
    (void)conn->Close();
    return model::ErrPermission;
  }
  if (!tr.IsActive() || tr.transmit) {
    (void)conn->Close();
    return model::ErrInconsistent;
  }
  // The deadline is set before Run starts, so a stream that never moves a byte also dies after
  // kStallTimeout.
  std::shared_ptr<model::Transmitter> tx = new_transmit_(tr, conn);
  tx->SetDeadline(now_() + kStallTimeout);
  tr.transmit = tx;
  // A transmission reports its own end, with "transmit:finish".
  if (tg_.Go([tx](const core::Context& ctx) { (void)tx->Run(ctx); })) {
    // The agent is stopping: nothing will run it.
    tr.transmit.reset();
    (void)conn->Close();
  }
  // Returns no error even when the group refused the task; the stream is then closed and the
  // transfer holds no transmission.
  return {};
}

}  // namespace tandrel::transmit
