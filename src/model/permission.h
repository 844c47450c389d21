// The "perm" responder: decides whether a transfer message from a peer may be applied at all.
// Main loop only; it reads the shared State.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/msg.h"
#include "core/responder.h"
#include "model/state.h"

namespace tandrel::model {

class PermissionMgr : public core::Responder {
 public:
  explicit PermissionMgr(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // ErrNA for anything but a transfer message from a peer. A known transfer's messages may come
  // only from its counterpart; an unknown one may only be created, by its sender, for this
  // device. Everything else is ErrPermission.
  core::Error Respond(const core::MsgPtr& msg) override;

  State& state() { return *state_; }

 private:
  std::shared_ptr<State> state_;
};

std::shared_ptr<PermissionMgr> NewPermissionMgr(std::shared_ptr<State> state);

}  // namespace tandrel::model
