// Task groups and RunMulti.
#include "core/tasks.h"

#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace tandrel::core {

Error TaskGroup::Go(std::vector<TaskFn> fns) {
  {
    std::shared_lock l(canceled_mu_);
    if (canceled_) return ErrCanceled;
  }
  // The hand-over waits without the lock, so that Cancel is never held up by a Go that waits
  // for a Run that has not started: Cancel closes fns_, which ends every waiting hand-over.
  for (auto& fn : fns) {
    if (!fns_.Send(std::move(fn))) return ErrCanceled;
  }
  return {};
}

void TaskGroup::Cancel() {
  std::unique_lock l(canceled_mu_);
  if (!canceled_) {
    canceled_ = true;
    fns_.Close();
  }
}

Error TaskGroup::Run(const Context& ctx) {
  auto [child, cancel] = ctx.WithCancel();
  CancelCallback on_cancel = child.OnCancel([this] { Cancel(); });

  // Members; finished ones are joined as new ones arrive, so a long-lived group does not
  // collect ended threads.
  std::mutex mu;
  std::vector<std::list<std::jthread>::iterator> finished;
  std::list<std::jthread> members;
  auto reap = [&] {
    std::vector<std::list<std::jthread>::iterator> done;
    {
      std::lock_guard l(mu);
      done.swap(finished);
    }
    for (auto it : done) {
      it->join();
      members.erase(it);
    }
  };

  while (auto fn = fns_.Recv()) {
    reap();
    std::lock_guard l(mu);  // the member reports its own iterator, which must be set first
    auto it = members.emplace(members.end());
    *it = std::jthread([fn = std::move(*fn), c = child, it, &mu, &finished] {
      fn(c);
      std::lock_guard l(mu);
      finished.push_back(it);
    });
  }
  cancel();
  for (auto& t : members) t.join();
  Error err = child.Err();
  return err ? err : ErrCanceled;
}

std::shared_ptr<TaskGroup> NewTaskGroup() { return std::make_shared<TaskGroup>(); }

Error RunMulti(const Context& ctx, const std::vector<RunFn>& runners) {
  auto [child, cancel] = ctx.WithCancel();
  // The first value posted is the result. A runner that returns while the child is live posts
  // its result and then cancels the child; the child's cancellation posts its error, which is
  // therefore first only when ctx ended before any runner returned. A runner that returns
  // after the child has ended posts nothing: whoever ended it has posted.
  std::mutex mu;
  std::optional<Error> first;
  auto post = [&mu, &first](Error e) {
    std::lock_guard l(mu);
    if (!first) first = std::move(e);
  };
  {
    CancelCallback on_cancel = child.OnCancel([&post, c = child] { post(c.Err()); });
    std::vector<std::jthread> members;
    members.reserve(runners.size());
    for (const RunFn& r : runners) {
      members.emplace_back([&r, &post, c = child, cancel] {
        Error err = r(c);
        if (!c.Done()) post(std::move(err));
        cancel();
      });
    }
    if (runners.empty()) child.Wait();
    for (auto& t : members) t.join();
  }
  std::lock_guard l(mu);
  return first ? *first : ErrCanceled;
}

Error RunMulti(const Context& ctx, const std::vector<Runner*>& runners) {
  std::vector<RunFn> fns;
  fns.reserve(runners.size());
  for (Runner* r : runners) {
    fns.emplace_back([r](const Context& c) { return r->Run(c); });
  }
  return RunMulti(ctx, fns);
}

}  // namespace tandrel::core
