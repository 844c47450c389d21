// The bounded set of handshake threads of one accept loop.
#include "net/handshake_tasks.h"

namespace tandrel::net {

HandshakeTasks::~HandshakeTasks() {
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return running_ == 0; });
  }
  JoinFinished();
}

void HandshakeTasks::JoinFinished() {
  std::list<std::thread> done;
  {
    std::lock_guard l(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

size_t HandshakeTasks::Running() {
  std::lock_guard l(mu_);
  return running_;
}

bool HandshakeTasks::Start(const core::Context& ctx, std::function<void()> fn) {
  JoinFinished();
  std::unique_lock l(mu_);
  if (!cv_.wait(l, ctx.Token(), [&] { return running_ < limit_; })) return false;
  ++running_;
  threads_.emplace_front();
  auto self = threads_.begin();
  // The thread moves its own handle to finished_ as its last act under the lock; the next
  // Start or the destructor joins it.
  *self = std::thread([this, self, fn = std::move(fn)] {
    fn();
    std::lock_guard g(mu_);
    finished_.splice(finished_.end(), threads_, self);
    --running_;
    cv_.notify_all();
  });
  return true;
}

}  // namespace tandrel::net
