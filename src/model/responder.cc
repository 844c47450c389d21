// The model responder: the transfer state machine and first-start initialisation; main loop
// only.
#include "model/responder.h"

#include <optional>

#include "model/errors.h"
#include "model/local_path.h"
#include "model/platform.h"
#include "model/store_finished.h"
#include "model/suggested.h"

namespace tandrel::model {

std::shared_ptr<Responder> NewResponder(core::Context ctx, std::shared_ptr<State> state) {
  return std::make_shared<Responder>(std::move(ctx), std::move(state));
}

core::Error Responder::Respond(const core::MsgPtr& msg) {
  core::AssertMainLoop();
  core::Msg& m = *msg;
  // "db:finished" ends replay first, so the Init and identify that StoreFinished queues are later
  // applied with undo registration.
  if (core::As<model::StoreFinished>(m)) {
    replaying_ = false;
    return StoreFinished();
  }
  // Until "db:finished" the journal writes nothing, so no change has to be taken back.
  const bool undo = !replaying_;
  if (auto* x = core::As<DeviceIdentifyMsg>(m)) {
    // Taken back should the journal not hold it.
    DevicePtr peer;
    // The peer stays null for this device's own identify or for an unknown sender. `before` is
    // what an undo restores: this device's info, the known peer's info, or an empty value for a
    // peer the identify would add.
    if (x->HasSource()) {
      auto it = state_->devices.find(x->Source());
      if (it != state_->devices.end()) peer = it->second;
    }
    DeviceInfo before = x->HasSource() ? (peer ? peer->info : DeviceInfo{}) : state_->me.info;
    core::Error err = state_->DeviceIdentify(*x);
    // Nothing is registered for undo while replaying or when the identify is refused.
    if (err || !undo) return err;
    std::weak_ptr<State> weak = state_;
    core::DeviceId src = x->Source();
    // The closure holds State weakly, so a pending undo does not keep State alive. It restores
    // `before` into the record the identify touched, or erases a peer that the identify added.
    state_->AddUndo(msg, [weak, src, peer, before] {
      auto st = weak.lock();
      if (!st) return;
      if (src.Empty()) {
        st->me.info = before;
      } else if (peer) {
        peer->info = before;
      } else {
        st->devices.erase(src);
      }
    });
    return {};
  }
  if (auto* x = core::As<TransferCreateMsg>(m)) {
    core::Error err = TransferCreate(*x);
    if (err || !undo) return err;
    std::weak_ptr<State> weak = state_;
    // Undoing a create erases the whole transfer record that it added.
    state_->AddUndo(msg, [weak, tid = x->tid] {
      if (auto st = weak.lock()) st->transfers.erase(tid);
    });
    return {};
  }
  // A status only checks that its transfer is active; it changes nothing and registers no undo.
  if (auto* x = core::As<TransferStatusMsg>(m)) return TransferStatus(*x);
  // The rest change one transfer's record: a copy of it takes the change back.
  std::optional<Uuid> tid;
  if (auto* x = core::As<TransferAcceptMsg>(m)) tid = x->tid;
  if (auto* x = core::As<TransferFinishMsg>(m)) tid = x->tid;
  if (auto* x = core::As<TransmitFinished>(m)) tid = x->tid;
  if (auto* x = core::As<TransferRemoveMsg>(m)) tid = x->tid;
  if (!tid) return core::ErrNA;
  auto t = state_->GetTransfer(*tid);
  std::optional<Transfer> before;
  // A copy is taken only outside replay and only for a known transfer. An unknown id makes each
  // handler below fail with GetTransfer's error, so no undo is needed then.
  if (t && undo) before = **t;
  core::Error err;
  if (auto* x = core::As<TransferAcceptMsg>(m)) err = TransferAccept(*x);
  if (auto* x = core::As<TransferFinishMsg>(m)) err = TransferFinish(*x);
  if (auto* x = core::As<TransmitFinished>(m)) err = TransmitFinish(*x);
  if (auto* x = core::As<TransferRemoveMsg>(m)) err = TransferRemove(*x);
  if (err || !before) return err;
  // The pointer itself is captured, so the restored record is the one every other holder of this
  // Transfer still sees.
  state_->AddUndo(msg, [t = *t, before = std::move(*before)]() mutable {
    before.transmit = t->transmit;  // attached or detached only by later messages
    *t = std::move(before);
  });
  return {};
}

core::Error Responder::StoreFinished() {
  // A non-empty identity means one was set before, for example from the replayed journal; only a
  // first start goes on.
  if (!state_->me.info.Empty()) return core::ErrNA;
  std::vector<std::string> dirs;
  // With HOME=/home/u the suggestion is /home/u/Downloads. Without HOME, dirs is still sent, as an
  // empty list.
  if (auto home = HomeDir()) dirs.push_back(JoinPath({*home, "Downloads"}));
  auto info = Suggested();
  if (!info) return info.error();
  // Setting me.info here, before the identify is even applied, makes any later StoreFinished
  // return ErrNA.
  state_->me.info = *info;
  auto init = std::make_shared<Init>();
  init->did = state_->me.did;
  init->dirs = std::move(dirs);
  ctx_.Queue(init);
  auto identify = std::make_shared<DeviceIdentifyMsg>();
  identify->info = *info;
  ctx_.Queue(identify);
  return {};
}

core::Error Responder::TransferCreate(TransferCreateMsg& msg) {
  // A create for a tid already held is skipped, whatever its source.
  if (state_->transfers.contains(msg.tid)) return core::ErrSkip;
  std::optional<SrcPaths> src_paths;
  // From a peer, each manifest entry is validated, and the transfer gets no source paths.
  if (msg.HasSource()) {
    for (const Entry& e : msg.manifest) {
      if (core::Error err = e.Validate()) return err;
    }
  } else if (msg.src_paths) {
    src_paths = msg.src_paths;
  } else if (msg.id != 0 && msg.manifest.empty()) {
    // A journaled create of an empty staging: its empty source map was not written.
    src_paths.emplace();
  } else {
    // A local create with no source paths, and not a journaled empty staging, cannot be built.
    return ErrMissingInfo;
  }
  state_->transfers.emplace(
      msg.tid, NewTransfer(msg.tid, msg.src_did, msg.dst_did, msg.manifest, std::move(src_paths)));
  return {};
}

core::Error Responder::TransferAccept(TransferAcceptMsg& msg) {
  auto t = state_->GetTransfer(msg.tid);
  if (!t) return t.error();
  // Accept applies only to a transfer that is neither running nor finished; Transfer::Accept
  // decides the rest.
  if ((*t)->IsActive() || (*t)->IsFinished()) return ErrInconsistent;
  return (*t)->Accept(msg.dst_dir, msg.dst_top_names);
}

core::Error Responder::TransferFinish(TransferFinishMsg& msg) {
  auto t = state_->GetTransfer(msg.tid);
  if (!t) return t.error();
  return (*t)->Finish(msg.err, msg.err_details);
}

core::Error Responder::TransferStatus(TransferStatusMsg& msg) {
  auto t = state_->GetTransfer(msg.tid);
  if (!t) return t.error();
  // A status for a transfer that is not running is refused as inconsistent.
  if (!(*t)->IsActive()) return ErrInconsistent;
  return {};
}

// Only the reached offset is recorded, with or without a checkpoint; the duration is not used
// here.
core::Error Responder::TransmitFinish(TransmitFinished& msg) {
  auto t = state_->GetTransfer(msg.tid);
  if (!t) return t.error();
  (*t)->offset = msg.offset;
  return {};
}

core::Error Responder::TransferRemove(TransferRemoveMsg& msg) {
  auto t = state_->GetTransfer(msg.tid);
  if (!t) return t.error();
  // Whether a transfer may be removed is decided by Transfer::Remove.
  return (*t)->Remove();
}

}  // namespace tandrel::model
