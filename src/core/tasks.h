// Task groups and concurrent runners: every task is a std::jthread started here, and every one
// of them has ended when TaskGroup::Run or RunMulti returns. Go and Cancel from any thread.
#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/error.h"
#include "core/responder.h"

namespace tandrel::core {

// A task function: runs until it is done or its context is cancelled.
using TaskFn = std::function<void(const Context&)>;

// A runner that starts handed-over functions as tasks until it is cancelled. One Run only.
class TaskGroup : public Runner {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Hands the functions, in order, to the running Run, waiting for it to take each (before Run
  // starts, Go waits). ErrCanceled, with nothing handed over, once the group is cancelled; a
  // Go that is waiting when the group is cancelled stops waiting and returns ErrCanceled (the
  // functions it had already handed over run).
  Error Go(std::vector<TaskFn> fns);
  Error Go(TaskFn fn) { return Go(std::vector<TaskFn>{std::move(fn)}); }
  // Cancels the group: Go fails from now on and Run stops its members and returns.
  // Idempotent.
  void Cancel();
  // Runs until the group is cancelled or ctx ends; returns ErrCanceled (or ctx's error) after
  // every member has returned.
  Error Run(const Context& ctx) override;

 private:
  std::shared_mutex canceled_mu_;
  bool canceled_ = false;
  Chan<TaskFn> fns_{0};
};

std::shared_ptr<TaskGroup> NewTaskGroup();

// A runner made of a function.
using RunFn = std::function<Error(const Context&)>;

// Runs the runners side by side until the first returns, then cancels the others and waits
// for every one. Returns the result of the runner that returned first (which may be no error),
// or ctx's error when ctx ended before any runner returned. With no runners, waits for ctx to
// end. The runners must outlive the call.
Error RunMulti(const Context& ctx, const std::vector<Runner*>& runners);
Error RunMulti(const Context& ctx, const std::vector<RunFn>& runners);

}  // namespace tandrel::core
