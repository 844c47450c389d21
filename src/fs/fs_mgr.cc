// The staging manager: file-system work on behalf of the front end, done synchronously on the
// main loop.
#include "fs/fs_mgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/coder.h"
#include "core/log.h"
#include "model/local_path.h"
#include "model/store_finished.h"
#include "model/uuid.h"

namespace tandrel::fs {

const core::Error& ErrDeleteInvariant = core::Error::Fixed("unexpected delete invariant");

namespace {

std::string Text(const core::Msg& m) {
  auto line = core::DefaultCoder.Encode(m);
  return line ? *line : std::string(m.TypeId());
}

// Removes a path and everything below it; a path that is already gone counts as removed.
core::Error RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Errorf("unlinkat {}: {}", path, ec.message());
  return {};
}

core::Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) {
    if (errno == EISDIR || errno == EPERM) {
      if (rmdir(path.c_str()) == 0) return {};
    }
    return model::PathError("remove", path, errno);
  }
  return {};
}

}  // namespace

std::shared_ptr<FsMgr> NewFsMgr(core::Context ctx, std::shared_ptr<model::State> state) {
  return std::make_shared<FsMgr>(std::move(ctx), std::move(state));
}

core::Error FsMgr::Respond(const core::MsgPtr& msg) {
  core::AssertMainLoop();
  core::Msg& m = *msg;
  if (core::As<model::StoreFinished>(m)) {
    disabled_ = false;
    return {};
  }
  if (disabled_) return core::ErrNA;
  if (auto* x = core::As<model::TransferAcceptMsg>(m)) return TransferAccept(*x);
  if (auto* x = core::As<model::TransferDeleteFilesMsg>(m)) return TransferDeleteFiles(*x);
  if (auto* x = core::As<StagingAdd>(m)) return StagingAddPaths(*x);
  if (core::As<StagingClear>(m)) return StagingClearAll();
  if (auto* x = core::As<model::TransferCreateMsg>(m)) return TransferCreate(*x);
  return core::ErrNA;
}

void FsMgr::QueueStagingSet() {
  auto set = std::make_shared<StagingSet>();
  set->staging = *state_->staging;
  ctx_.Queue(set);
}

core::Error FsMgr::StagingAddPaths(StagingAdd& msg) {
  core::Logf("staging add {}", Text(msg));
  model::Staging& staging = *state_->staging;
  if (msg.paths) {
    for (const std::string& path : *msg.paths) {
      auto entries = staging.src_paths.AddLocal(path);
      if (!entries) {
        core::Logf("failed adding {}\n", path);
        continue;
      }
      staging.entries.insert(staging.entries.end(), entries->begin(), entries->end());
    }
  }
  QueueStagingSet();
  return {};
}

core::Error FsMgr::StagingClearAll() {
  state_->staging = model::NewStaging();
  return {};
}

core::Error FsMgr::TransferCreate(model::TransferCreateMsg& msg) {
  if (msg.HasSource()) return core::ErrNA;
  model::Staging& staging = *state_->staging;
  msg.src_did = state_->me.did;
  msg.tid = model::Uuid::NewV4();
  msg.manifest = std::move(staging.entries);
  msg.src_paths = std::move(staging.src_paths);
  state_->staging = model::NewStaging();
  QueueStagingSet();
  return {};
}

core::Error FsMgr::TransferAccept(model::TransferAcceptMsg& msg) {
  if (msg.HasSource()) return core::ErrNA;
  auto t = state_->GetTransfer(msg.tid);
  if (!t) return core::ErrSkip;
  auto names = model::TopNames((*t)->manifest, msg.dst_dir);
  if (!names) {
    core::Logf("{}", names.error());
    return core::ErrSkip;
  }
  msg.dst_top_names = std::move(*names);
  return {};
}

core::Error FsMgr::TransferDeleteFiles(model::TransferDeleteFilesMsg& msg) {
  if (!msg.succeeded.empty() || !msg.failed.empty()) return core::ErrSkip;
  auto t = state_->GetTransfer(msg.tid);
  if (!t) return core::ErrSkip;
  auto plan = (*t)->PreDeleteFiles();
  if (!plan) return plan.error();
  if (!(*t)->dst_dir.starts_with("/")) return ErrDeleteInvariant;
  for (const std::string& dir : plan->dirs) {
    (RemoveAll(dir) ? msg.failed : msg.succeeded).push_back(dir);
  }
  for (const std::string& file : plan->files) {
    (RemoveFile(file) ? msg.failed : msg.succeeded).push_back(file);
  }
  return {};
}

}  // namespace tandrel::fs
