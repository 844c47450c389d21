// Task groups and RunMulti.
#include "core/tasks.h"

#include <list>
#include <mutex>
#include <thread>

namespace tandrel::core {

Error TaskGroup::Go(std::vector<TaskFn> fns) {
  std::shared_lock l(canceled_mu_);
  if (canceled_) return ErrCanceled;
  for (auto& fn : fns) {
    // Cancel closes fns_ only under the write lock, and Run takes until it is closed, so a
    // hand-over under the read lock always completes.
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
  std::jthread watcher([this, c = child] {
    c.Wait();
    Cancel();
  });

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
  watcher.join();
  Error err = child.Err();
  return err ? err : ErrCanceled;
}

std::shared_ptr<TaskGroup> NewTaskGroup() { return std::make_shared<TaskGroup>(); }

Error RunMulti(const Context& ctx, const std::vector<RunFn>& runners) {
  auto [child, cancel] = ctx.WithCancel();
  Chan<Error> results(runners.size() + 1);
  {
    std::vector<std::jthread> members;
    members.reserve(runners.size() + 1);
    members.emplace_back([&, c = child] {
      c.Wait();
      results.Send(c.Err());
    });
    for (const RunFn& r : runners) {
      members.emplace_back([&r, &results, c = child, cancel] {
        Error err = r(c);
        cancel();
        results.Send(err);
      });
    }
    for (auto& t : members) t.join();
  }
  results.Close();
  auto first = results.Recv();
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
