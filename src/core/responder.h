// The responder and runner interfaces, the main loop Main and the responder chain
// SerialResponder. Main and every Respond run on the main loop's thread; Runners run on tasks
// of their own and reach the loop only through Context::Emit.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/msg.h"

namespace tandrel::core {

// Handles one message on the main loop. Results: no error (handled, the chain goes on),
// ErrNA (not its business, the chain goes on), ErrSkip (handled, nobody after it sees the
// message), any other error (failed, nobody after it sees the message).
class Responder {
 public:
  virtual ~Responder() = default;
  virtual Error Respond(const MsgPtr& m) = 0;
};

// Long-running work on a task of its own; returns when ctx is cancelled, or earlier.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual Error Run(const Context& ctx) = 0;
};

class RespondRunner : public Responder, public Runner {
 public:
  // Called by Main on the loop's thread when the bus has nothing ready and the loop is about
  // to wait: the moment to write out what Respond has buffered.
  virtual void Idle() {}
};

// True for an error other than ErrNA: a chain result that means failure.
inline bool IsErr(const Error& e) { return e && e != ErrNA; }

// Runs app.Run(ctx) on a task of its own and, on the calling thread, passes every message of
// ctx's bus, and every message queued while handling one, to app.Respond: a bus message, then
// what it queued in order (and what those queued), then the next bus message. The calling
// thread's log lines are batched (SetLogBatching); before the loop waits for an empty bus it
// calls app.Idle and flushes the log, so nothing waits in a buffer while the loop is idle. When the
// runner returns the bus is closed; what it still holds is handled, then Main returns the runner's
// result. A Respond result of ErrFinished ends the loop at once, abandoning what is pending
// and on the bus; Main then cancels the runner, closes the bus and waits for the runner, and
// returns its result if it had ended before the loop did, else no error.
Error Main(const Context& ctx, RespondRunner& app);

// In debug builds, ends the process when called off the thread of the running Main. Main
// loop objects (state, chain, topic handlers) call it; a no-op when no Main runs.
void AssertMainLoop();

// The chain of named responders. Writes one log line per message:
// "[fs → perm → ...] type:id error", each name styled by its responder's result.
class SerialResponder : public Responder {
 public:
  struct NameResp {
    std::string name;
    std::shared_ptr<Responder> resp;
  };

  // Appends at the end and returns this chain, so calls can be chained. The reference form
  // does not own the responder, which must outlive the chain.
  SerialResponder& Add(std::string name, std::shared_ptr<Responder> resp);
  SerialResponder& Add(std::string name, Responder& resp);

  // The result of the last responder called; no error for an empty chain.
  Error Respond(const MsgPtr& m) override;

  const std::vector<NameResp>& Responders() const { return responders_; }

 private:
  std::vector<NameResp> responders_;
};

std::shared_ptr<SerialResponder> NewSerialResponder();

}  // namespace tandrel::core
