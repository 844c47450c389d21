// The staging manager: file-system work on behalf of the front end, done synchronously on the
// main loop.
#include "fs/fs_mgr.h"

#include <cerrno>
#include <cstdlib>

#include "core/coder.h"
#include "core/log.h"
#include "fs/remove.h"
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
  if (auto* x = core::As<StagingSet>(m)) return x->dropped ? core::ErrSkip : core::ErrNA;
  if (disabled_) return core::ErrNA;
  if (auto* x = core::As<model::TransferAcceptMsg>(m)) return TransferAccept(*x);
  if (auto* x = core::As<model::TransferDeleteFilesMsg>(m)) return TransferDeleteFiles(*x);
  if (auto* x = core::As<StagingAdd>(m)) return StagingAddPaths(*x);
  if (core::As<StagingClear>(m)) return StagingClearAll();
  if (auto* x = core::As<model::TransferCreateMsg>(m)) {
    auto before = state_->staging;
    core::Error err = TransferCreate(*x);
    if (err || x->HasSource()) return err;
    // Should the journal not hold the create, the staging stays as it was and the empty
    // staging:set queued for it is not shown.
    std::weak_ptr<model::State> weak = state_;
    state_->AddUndo(msg, [weak, before, set = last_set_] {
      if (auto st = weak.lock()) st->staging = before;
      if (set) set->dropped = true;
    });
    return {};
  }
  return core::ErrNA;
}

void FsMgr::QueueStagingSet() {
  auto set = std::make_shared<StagingSet>();
  set->staging = *state_->staging;
  last_set_ = set;
  ctx_.Queue(set);
}

core::Error FsMgr::StagingAddPaths(StagingAdd& msg) {
  core::Logf("staging add {}", Text(msg));
  model::Staging& staging = *state_->staging;
  if (msg.paths) {
    for (const std::string& path : *msg.paths) {
      size_t room = model::kMaxFileCount - std::min(model::kMaxFileCount, staging.entries.size());
      auto entries = staging.src_paths.AddLocal(path, room);
      if (!entries) {
        core::Logf("staging: {}\n", entries.error());
        core::Logf("failed adding {}\n", model::EscapeName(path));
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
  // Copied, not moved: the old staging comes back if the journal cannot hold the create.
  msg.manifest = staging.entries;
  msg.src_paths = staging.src_paths;
  state_->staging = model::NewStaging();
  QueueStagingSet();
  return {};
}

core::Error FsMgr::TransferAccept(model::TransferAcceptMsg& msg) {
  if (msg.HasSource()) return core::ErrNA;
  auto t = state_->GetTransfer(msg.tid);
  if (!t) return core::ErrSkip;
  // The directory is resolved once, through its links, here: the names are chosen in the
  // directory the files will be written to and deleted from, whatever happens to the links.
  if (core::Error err = model::CheckNoNul(msg.dst_dir)) {
    core::Logf("{}", err);
    return core::ErrSkip;
  }
  if (core::Error err = model::MustBeDir(msg.dst_dir)) {
    core::Logf("{}", err);
    return core::ErrSkip;
  }
  char* real = realpath(msg.dst_dir.c_str(), nullptr);
  if (real == nullptr) {
    core::Logf("{}", model::PathError("realpath", msg.dst_dir, errno));
    return core::ErrSkip;
  }
  std::string dir = real;
  free(real);
  auto names = model::TopNames((*t)->manifest, dir);
  if (!names) {
    core::Logf("{}", names.error());
    return core::ErrSkip;
  }
  msg.dst_dir = std::move(dir);
  msg.dst_top_names = std::move(*names);
  return {};
}

core::Error FsMgr::TransferDeleteFiles(model::TransferDeleteFilesMsg& msg) {
  if (!msg.succeeded.empty() || !msg.failed.empty()) return core::ErrSkip;
  auto t = state_->GetTransfer(msg.tid);
  if (!t) return core::ErrSkip;
  auto plan = (*t)->PreDeleteFiles();
  if (!plan) return plan.error();
  const model::Transfer& tr = **t;
  if (!tr.dst_dir.starts_with("/")) return ErrDeleteInvariant;
  // Every removal happens inside the directory opened here, by one of the transfer's own
  // destination names, without following links; a directory that cannot be opened that way
  // (a link swapped in for it) removes nothing.
  int open_errno = 0;
  auto dir = OpenDirNoFollow(tr.dst_dir, &open_errno);
  bool gone = open_errno == ENOENT;
  if (!dir) core::Logf("delete files: {}", dir.error());
  const std::string prefix = tr.dst_dir == "/" ? "/" : tr.dst_dir + "/";
  auto own_name = [&](const std::string& path) -> std::string {
    if (!path.starts_with(prefix)) return "";
    std::string name = path.substr(prefix.size());
    if (!model::IsValidName(name) || !tr.dst_top_names) return "";
    for (const auto& [top, chosen] : *tr.dst_top_names) {
      if (chosen == name) return name;
    }
    return "";
  };
  auto remove = [&](const std::string& path, bool is_dir) {
    std::string name = own_name(path);
    core::Error err;
    if (name.empty()) {
      err = core::Errorf("remove {}: not one of the transfer's names", path);
    } else if (!dir) {
      // The directory is gone, so is every tree in it; a missing file is still a failure.
      err = gone && is_dir ? core::Error() : dir.error();
    } else {
      err = is_dir ? RemoveAllAt(*dir, name, path) : RemoveAt(*dir, name, path);
    }
    if (err && dir) core::Logf("delete files: {}", err);
    (err ? msg.failed : msg.succeeded).push_back(path);
  };
  for (const std::string& d : plan->dirs) remove(d, true);
  for (const std::string& f : plan->files) remove(f, false);
  return {};
}

}  // namespace tandrel::fs
