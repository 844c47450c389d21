// The "fs" responder: the staging selection, completion of the front end's creates and accepts,
// and deletion of what a failed incoming transfer wrote. First in the chain; main loop only.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "core/msg.h"
#include "core/responder.h"
#include "fs/messages.h"
#include "model/messages.h"
#include "model/state.h"

namespace tandrel::fs {

extern const core::Error& ErrDeleteInvariant;  // "unexpected delete invariant"

class FsMgr : public core::Responder {
 public:
  // Disabled until "db:finished", so that replayed messages pass untouched.
  FsMgr(core::Context ctx, std::shared_ptr<model::State> state)
      : ctx_(std::move(ctx)), state_(std::move(state)) {}

  // "db:finished" enables it; while disabled everything else is ErrNA.
  core::Error Respond(const core::MsgPtr& msg) override;

  core::Error StagingAddPaths(StagingAdd& msg);
  core::Error StagingClearAll();
  core::Error TransferCreate(model::TransferCreateMsg& msg);
  core::Error TransferAccept(model::TransferAcceptMsg& msg);
  core::Error TransferDeleteFiles(model::TransferDeleteFilesMsg& msg);

  bool disabled() const { return disabled_; }

 private:
  void QueueStagingSet();

  core::Context ctx_;
  std::shared_ptr<model::State> state_;
  bool disabled_ = true;
  std::shared_ptr<StagingSet> last_set_;  // the last one queued
};

std::shared_ptr<FsMgr> NewFsMgr(core::Context ctx, std::shared_ptr<model::State> state);

}  // namespace tandrel::fs
