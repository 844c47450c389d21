// The shared model's queries and device identification; main loop only.
#include "model/state.h"

#include "core/log.h"
#include "model/errors.h"
#include "model/messages.h"

namespace tandrel::model {

// Only the own id is set here; the own info stays default until a DeviceIdentifyMsg without a
// source arrives, and the maps and staging start empty.
std::shared_ptr<State> NewState(const core::DeviceId& did) {
  auto s = std::make_shared<State>();
  s->me.did = did;
  return s;
}

core::Result<DevicePtr> State::GetDevice(const core::DeviceId& did) const {
  auto it = devices.find(did);
  if (it == devices.end()) return core::Fail(ErrDeviceNotFound);
  return it->second;
}

std::vector<DevicePtr> State::GetDevices(const std::function<bool(const Device&)>& filter) const {
  std::vector<DevicePtr> out;
  for (const auto& [did, d] : devices) {
    if (!filter || filter(*d)) out.push_back(d);
  }
  return out;
}

core::Result<TransferPtr> State::GetTransfer(const Uuid& tid) const {
  auto it = transfers.find(tid);
  if (it == transfers.end()) return core::Fail(ErrTransferNotFound);
  return it->second;
}

// Looks up the transfer first, then its counterpart from With(); when only the device is missing
// the transfer still comes back, so callers can tell which lookup failed.
TransferAndDevice State::GetTransferAndDevice(const Uuid& tid) const {
  auto t = GetTransfer(tid);
  if (!t) return {nullptr, nullptr, t.error()};
  auto d = GetDevice((*t)->With());
  if (!d) return {*t, nullptr, d.error()};
  return {*t, *d, {}};
}

std::vector<TransferPtr> State::GetTransfers(
    const std::function<bool(const Transfer&)>& filter) const {
  std::vector<TransferPtr> out;
  for (const auto& [tid, t] : transfers) {
    if (!filter || filter(*t)) out.push_back(t);
  }
  return out;
}

DevicePtr State::EnsureDevice(const core::DeviceId& did) {
  // operator[] inserts a null pointer for a new id, which the check below replaces; an existing
  // device comes back untouched.
  auto& d = devices[did];
  if (!d) {
    d = std::make_shared<Device>();
    d->did = did;
  }
  return d;
}

core::Error State::DeviceIdentify(const DeviceIdentifyMsg& msg) {
  if (!msg.HasSource()) {
    me.info = msg.info;
    return {};
  }
  DevicePtr d = EnsureDevice(msg.Source());
  if (d->info == msg.info) {
    core::Logf("device info {} {}", d->info.String(), msg.info.String());
    return core::ErrSkip;
  }
  d->info = msg.info;
  return {};
}

void State::AddUndo(const core::MsgPtr& m, std::function<void()> undo) {
  // An expired weak pointer locks to null, so any other live message starts a fresh list and the
  // undos recorded before are dropped without running.
  if (undo_msg_.lock() != m) {
    undo_.clear();
    undo_msg_ = m;
  }
  undo_.push_back(std::move(undo));
}

void State::JournalResult(const core::Msg& m, bool written) {
  auto held = undo_msg_.lock();
  // Matched by address against the message recorded last; a result for any other message, or one
  // arriving after that message is gone, leaves the list alone.
  if (held.get() != &m) return;
  std::vector<std::function<void()>> undo;
  // Taken out and cleared before running, so an undo that records or reports again starts from an
  // empty list.
  undo.swap(undo_);
  undo_msg_.reset();
  if (written) return;
  // Newest first, so each undo sees the state its own change left.
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
}

}  // namespace tandrel::model
