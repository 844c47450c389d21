// The "model" responder: applies the model's messages to the shared State, enforcing the
// transfer state machine, and makes this device's first identity when the journal is replayed.
// Main loop only.
#pragma once

#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "core/msg.h"
#include "core/responder.h"
#include "model/messages.h"
#include "model/state.h"

namespace tandrel::model {

class Responder : public core::Responder {
 public:
  Responder(core::Context ctx, std::shared_ptr<State> state)
      : ctx_(std::move(ctx)), state_(std::move(state)) {}

  // Success, ErrNA for messages that are not the model's, ErrSkip for a create already known or
  // an unchanged peer identification, or the error of a refused transition.
  core::Error Respond(const core::MsgPtr& msg) override;

  // On "db:finished": when this device has never identified itself, sets a suggested identity
  // and queues "app:init" and "device:identify"; otherwise ErrNA.
  core::Error StoreFinished();
  core::Error TransferCreate(TransferCreateMsg& msg);
  core::Error TransferAccept(TransferAcceptMsg& msg);
  core::Error TransferFinish(TransferFinishMsg& msg);
  core::Error TransferStatus(TransferStatusMsg& msg);
  core::Error TransmitFinish(TransmitFinished& msg);
  core::Error TransferRemove(TransferRemoveMsg& msg);

  State& state() { return *state_; }

 private:
  core::Context ctx_;
  std::shared_ptr<State> state_;
  bool replaying_ = true;  // until "db:finished"
};

std::shared_ptr<Responder> NewResponder(core::Context ctx, std::shared_ptr<State> state);

}  // namespace tandrel::model
