// Transfers: one transfer of files between this device and one other, and its state machine
// (created, active, finished, removed). Records live in the shared State and are touched only
// on the main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/device_id.h"
#include "core/error.h"
#include "core/stream.h"
#include "model/entry.h"
#include "model/src_paths.h"
#include "model/uuid.h"

namespace tandrel::model {

// The task that moves a transfer's data, implemented by the transmission layer.
class Transmitter {
 public:
  virtual ~Transmitter() = default;
  // Aborts the running transmission; called on the main loop.
  virtual void Cancel() = 0;
  // Runs the transmission to its end on its own task.
  virtual core::Error Run(const core::Context& ctx) = 0;
  virtual void SetDeadline(core::StreamDeadline t) = 0;
};

// The destination paths to delete after a failed incoming transfer, in first-seen order.
struct DeletePlan {
  std::vector<std::string> dirs;
  std::vector<std::string> files;
};

// Where a transfer is in its life. It only moves forward: created, then active once accepted,
// then finished (a transfer declined or cancelled before acceptance skips active), then
// removed from the user's list.
enum class TransferStage { kCreated, kActive, kFinished, kRemoved };

struct Transfer {
  Uuid tid;
  core::DeviceId src_did;
  core::DeviceId dst_did;
  Manifest manifest;
  std::optional<SrcPaths> src_paths;        // present exactly on the sending device
  std::optional<TopNameMap> dst_top_names;  // receiving side: top-level name -> chosen name
  std::string dst_dir;                      // receiving side
  int64_t offset = 0;                       // bytes of the data stream known to be transferred
  TransferStage stage = TransferStage::kCreated;
  std::string err;          // empty on success; a short code otherwise ("io")
  std::string err_details;  // known only on the device where the error happened
  std::shared_ptr<Transmitter> transmit;  // present only while data flows

  bool IsOut() const { return src_paths.has_value(); }
  // The counterpart device.
  const core::DeviceId& With() const { return IsOut() ? dst_did : src_did; }
  bool IsActive() const { return stage == TransferStage::kActive; }
  bool IsFinished() const { return stage >= TransferStage::kFinished; }
  bool IsFinishedWithErr() const { return IsFinished() && !err.empty(); }
  bool IsRemoved() const { return stage == TransferStage::kRemoved; }

  // ErrWrongState when accepted or finished; ErrMissingInfo for an incoming transfer without a
  // destination directory or without destination names (an empty manifest needs no names);
  // "invalid destination name [%v]" for a name that is not a single valid component.
  core::Error Accept(const std::string& dst_dir, const std::optional<TopNameMap>& dst_top_names);
  // ErrWrongState when already finished; cancels a running transmitter first.
  core::Error Finish(const std::string& err, const std::string& details);
  // ErrWrongState when not finished or a transmitter is attached; ErrRedundant when removed.
  core::Error Remove();
  // The top-level destination paths that a failed incoming transfer had begun to write.
  // ErrWrongState unless incoming, failed, without transmitter and with an offset above 0;
  // ErrMissingInfo when a top-level name has no usable destination name, so that no plan ever
  // names the destination directory itself or anything outside it.
  core::Result<DeletePlan> PreDeleteFiles() const;
};

std::shared_ptr<Transfer> NewTransfer(const Uuid& tid, const core::DeviceId& src_did,
                                      const core::DeviceId& dst_did, Manifest manifest,
                                      std::optional<SrcPaths> src_paths);

}  // namespace tandrel::model
