// The shared in-memory model: this device, the devices heard of, every transfer and the staging
// selection. One State is made at assembly and used by reference; it has no lock and is touched
// only on the main loop.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/device_id.h"
#include "core/error.h"
#include "core/msg.h"
#include "model/device.h"
#include "model/staging.h"
#include "model/transfer.h"
#include "model/uuid.h"

namespace tandrel::model {

struct DeviceIdentifyMsg;

using DevicePtr = std::shared_ptr<Device>;
using TransferPtr = std::shared_ptr<Transfer>;

// A transfer with its counterpart device; err says which one is missing.
struct TransferAndDevice {
  TransferPtr transfer;
  DevicePtr device;
  core::Error err;
};

struct State {
  Device me;                                              // own id and info
  std::unordered_map<core::DeviceId, DevicePtr> devices;  // never removed
  std::unordered_map<Uuid, TransferPtr> transfers;        // never removed
  std::shared_ptr<Staging> staging = NewStaging();

  core::Result<DevicePtr> GetDevice(const core::DeviceId& did) const;
  // The devices for which `filter` holds; all without one. Order unspecified.
  std::vector<DevicePtr> GetDevices(const std::function<bool(const Device&)>& filter = {}) const;
  core::Result<TransferPtr> GetTransfer(const Uuid& tid) const;
  TransferAndDevice GetTransferAndDevice(const Uuid& tid) const;
  std::vector<TransferPtr> GetTransfers(
      const std::function<bool(const Transfer&)>& filter = {}) const;
  // The device with that id, created with only its id when missing.
  DevicePtr EnsureDevice(const core::DeviceId& did);
  // Applies an identification: own info without a source; a peer's otherwise, ErrSkip (and a
  // "device info" log line) when the peer's info is unchanged.
  core::Error DeviceIdentify(const DeviceIdentifyMsg& msg);

  // The state in memory never runs ahead of the journal: the responders before the journal
  // record how to take back each change a persistent message makes, and the journal's result
  // for that message either runs them, newest first (not written), or drops them (written).
  // Recording for another message drops what was recorded before.
  void AddUndo(const core::MsgPtr& m, std::function<void()> undo);
  void JournalResult(const core::Msg& m, bool written);

 private:
  std::weak_ptr<core::Msg> undo_msg_;
  std::vector<std::function<void()>> undo_;
};

std::shared_ptr<State> NewState(const core::DeviceId& did);

}  // namespace tandrel::model
