// The transfer state machine and the deletion plan; main loop only.
#include "model/transfer.h"

#include <unordered_set>

#include "model/errors.h"
#include "model/local_path.h"

namespace tandrel::model {

std::shared_ptr<Transfer> NewTransfer(const Uuid& tid, const core::DeviceId& src_did,
                                      const core::DeviceId& dst_did, Manifest manifest,
                                      std::optional<SrcPaths> src_paths) {
  auto t = std::make_shared<Transfer>();
  t->tid = tid;
  t->src_did = src_did;
  t->dst_did = dst_did;
  t->manifest = std::move(manifest);
  t->src_paths = std::move(src_paths);
  return t;
}

core::Error Transfer::Accept(const std::string& dir, const std::optional<TopNameMap>& names) {
  if (stage != TransferStage::kCreated) return ErrWrongState;
  // Destination names are journaled only when there are some, so an incoming transfer with an
  // empty manifest comes back from the journal without them.
  bool has_names = names.has_value() || manifest.empty();
  if (!IsOut() && (dir.empty() || !has_names)) return ErrMissingInfo;
  if (names) {
    // Each name is later joined to the directory to write and delete: it must stay a child.
    for (const auto& [top, name] : *names) {
      if (!IsValidName(name)) return core::Errorf("invalid destination name [{}]", name);
    }
  }
  stage = TransferStage::kActive;
  dst_dir = dir;
  dst_top_names = names;
  if (!IsOut() && !dst_top_names) dst_top_names.emplace();
  return {};
}

core::Error Transfer::Finish(const std::string& code, const std::string& details) {
  if (IsFinished()) return ErrWrongState;
  if (transmit) transmit->Cancel();
  stage = TransferStage::kFinished;
  err = code;
  err_details = details;
  return {};
}

core::Error Transfer::Remove() {
  if (!IsFinished() || transmit) return ErrWrongState;
  if (IsRemoved()) return ErrRedundant;
  stage = TransferStage::kRemoved;
  return {};
}

core::Result<DeletePlan> Transfer::PreDeleteFiles() const {
  if (IsOut() || !IsFinishedWithErr() || transmit || offset <= 0) return core::Fail(ErrWrongState);
  DeletePlan plan;
  std::unordered_set<std::string> seen;
  int64_t remaining = offset;
  for (const Entry& e : manifest) {
    if (remaining <= 0) break;
    auto [top, is_dir] = e.Top();
    const std::string* name = nullptr;
    if (dst_top_names) {
      auto it = dst_top_names->find(top);
      if (it != dst_top_names->end()) name = &it->second;
    }
    if (name == nullptr || !IsValidName(*name)) return core::Fail(ErrMissingInfo);
    std::string path = JoinPath({dst_dir, *name});
    if (seen.insert(path).second) (is_dir ? plan.dirs : plan.files).push_back(path);
    remaining -= e.size;
  }
  return plan;
}

}  // namespace tandrel::model
