// Context: a cancellation tree (done signal, error, deadline, callbacks) that also carries the
// message bus and the pending list of the main loop. A Context is a cheap handle; copies share
// one node. Cancellation, waiting and Emit may be used from any thread; Queue and the pending
// list only from the main loop's thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "core/chan.h"
#include "core/error.h"
#include "core/msg.h"

namespace tandrel::core {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using Deadline = Clock::time_point;

using Bus = Chan<MsgPtr>;
using PendingList = std::vector<MsgPtr>;

// Runs once when the context is cancelled; unregisters when destroyed, waiting for a callback
// that is running on another thread.
using CancelCallback = std::unique_ptr<std::stop_callback<std::function<void()>>>;

class Context {
 public:
  using CancelFunc = std::function<void()>;

  // A context that is never cancelled and has no bus.
  Context();

  // A root over `parent` with a new bus of `bus_size` messages and a new pending list.
  static Context NewContext(const Context& parent, size_t bus_size);

  // A child: cancelled with its parent or by the returned function (error ErrCanceled).
  std::pair<Context, CancelFunc> WithCancel() const;
  // A child that is also cancelled with ErrDeadline when `deadline` passes.
  std::pair<Context, CancelFunc> WithDeadline(Deadline deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Duration d) const {
    return WithDeadline(Clock::now() + d);
  }
  // Cancels this context and its children with `err` (the first error given wins).
  void Cancel(Error err = ErrCanceled) const;

  bool Done() const { return node_->stop.stop_requested(); }
  // Empty until cancelled, then the cause.
  Error Err() const;
  std::optional<Deadline> GetDeadline() const;
  // A token that is stopped when this context is cancelled, for waits in Chan and condition
  // variables.
  std::stop_token Token() const { return node_->stop.get_token(); }

  // Blocks until cancelled. WaitUntil/WaitFor also return at the time given; true when
  // cancelled.
  void Wait() const;
  bool WaitUntil(Deadline t) const;
  bool WaitFor(Duration d) const { return WaitUntil(Clock::now() + d); }

  // Calls fn once when cancelled (at once, on this thread, when already cancelled).
  [[nodiscard]] CancelCallback OnCancel(std::function<void()> fn) const;

  // The bus: Emit waits while it is full and drops the message once it is closed (false).
  bool Emit(MsgPtr m) const;
  // Emits every message of ms in order with one hand-over to the loop (Chan::SendAll); ms is
  // left empty.
  bool EmitAll(std::vector<MsgPtr>& ms) const;
  // Appends to the pending list; only from inside a Respond on the main loop.
  void Queue(MsgPtr m) const;
  Bus& bus() const { return *node_->bus; }
  PendingList& pending() const { return *node_->pending; }
  bool HasBus() const { return node_->bus != nullptr; }

 private:
  struct Node {
    std::stop_source stop;
    mutable std::mutex mu;
    Error err;
    std::optional<Deadline> deadline;
    std::shared_ptr<Node> parent;
    CancelCallback parent_link;
    std::shared_ptr<void> timer;  // keeps a deadline timer registered
    std::shared_ptr<Bus> bus;
    std::shared_ptr<PendingList> pending;
  };
  static void CancelNode(Node& n, Error err);
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

// Runs fn on a shared timer thread at time t, unless the returned handle is dropped first.
// fn must be quick; it runs with no lock held.
[[nodiscard]] std::shared_ptr<void> AfterFunc(Deadline t, std::function<void()> fn);

}  // namespace tandrel::core
