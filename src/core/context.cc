// Cancellation nodes, their deadline timer thread, and the bus operations.
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "core/responder.h"

namespace tandrel::core {
namespace {

// One thread for every deadline of the process. Entries are weak: a dropped handle is skipped.
class TimerThread {
 public:
  // The timer map holds only a weak pointer to this; the caller of Add holds the one owning
  // pointer.
  struct Entry {
    std::function<void()> fn;
  };

  // The thread starts on the first Add. The returned handle must be kept: once the last pointer to
  // it is dropped, the function never runs.
  std::shared_ptr<void> Add(Deadline t, std::function<void()> fn) {
    auto e = std::make_shared<Entry>(Entry{std::move(fn)});
    std::lock_guard l(mu_);
    if (!started_) {
      std::thread([this] { Loop(); }).detach();
      started_ = true;
    }
    timers_.emplace(t, e);
    // Wakes the loop so that a deadline earlier than the one it is waiting for is seen at once.
    cv_.notify_all();
    return e;
  }

 private:
  [[noreturn]] void Loop() {
    std::unique_lock l(mu_);
    for (;;) {
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto it = timers_.begin();
      // After any wake-up the loop starts over, since Add may have put an earlier deadline first
      // or the wake-up may be spurious.
      if (Clock::now() < it->first) {
        cv_.wait_until(l, it->first);
        continue;
      }
      std::shared_ptr<Entry> e = it->second.lock();
      // The entry is erased before its function runs, so each function runs at most once.
      timers_.erase(it);
      if (!e) continue;
      // The lock is released while fn runs so that fn can call Add, or take other locks, without
      // deadlocking the timer thread.
      l.unlock();
      e->fn();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Deadline, std::weak_ptr<Entry>> timers_;
  bool started_ = false;
};

TimerThread& Timers() {
  // Never destroyed: the detached loop thread uses it until the process ends.
  static auto* t = new TimerThread();  // lives as long as the process
  return *t;
}

}  // namespace

std::shared_ptr<void> AfterFunc(Deadline t, std::function<void()> fn) {
  return Timers().Add(t, std::move(fn));
}

Context::Context() : node_(std::make_shared<Node>()) {}

// The child gets its own bus and pending list; every context later derived from it through
// WithCancel shares them. Its cancel function is dropped, so the child ends when its parent does
// or when Cancel is called on it.
Context Context::NewContext(const Context& parent, size_t bus_size) {
  auto [child, cancel] = parent.WithCancel();
  (void)cancel;
  child.node_->bus = std::make_shared<Bus>(bus_size);
  child.node_->pending = std::make_shared<PendingList>();
  return child;
}

void Context::CancelNode(Node& n, Error err) {
  {
    std::lock_guard l(n.mu);
    // The first error wins: a later Cancel changes nothing. A null error is recorded as
    // ErrCanceled.
    if (n.err) return;
    n.err = err ? std::move(err) : ErrCanceled;
  }
  // request_stop runs outside n.mu because it runs the stop callbacks, such as the children's
  // links, which lock their own nodes.
  n.stop.request_stop();
}

void Context::Cancel(Error err) const { CancelNode(*node_, std::move(err)); }

std::pair<Context, Context::CancelFunc> Context::WithCancel() const {
  auto n = std::make_shared<Node>();
  n->parent = node_;
  n->bus = node_->bus;
  n->pending = node_->pending;
  n->deadline = node_->deadline;
  std::weak_ptr<Node> weak = n;
  std::weak_ptr<Node> parent = node_;
  // Both pointers are weak, so the link keeps neither node alive. If the parent is already
  // cancelled, the callback runs in this constructor and the child starts out cancelled with the
  // parent's error.
  n->parent_link = std::make_unique<std::stop_callback<std::function<void()>>>(
      node_->stop.get_token(), std::function<void()>([weak, parent] {
        auto p = parent.lock();
        auto c = weak.lock();
        if (p && c) CancelNode(*c, Context(p).Err());
      }));
  // Calling the cancel function after the child has been destroyed does nothing.
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) CancelNode(*c, ErrCanceled);
  };
  return {Context(n), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Deadline deadline) const {
  auto [child, cancel] = WithCancel();
  // The recorded deadline is only ever tightened: with an inherited 5 s and a requested 10 s,
  // GetDeadline still gives 5 s, while this node's own timer is set for 10 s.
  if (!child.node_->deadline || deadline < *child.node_->deadline) {
    child.node_->deadline = deadline;
  }
  std::weak_ptr<Node> weak = child.node_;
  // The timer handle lives in the node, so destroying the node stops the deadline from firing.
  child.node_->timer = AfterFunc(deadline, [weak] {
    if (auto c = weak.lock()) CancelNode(*c, ErrDeadline);
  });
  return {child, cancel};
}

Error Context::Err() const {
  // The lock is taken only after the stop flag is set, and CancelNode stores the error before
  // setting that flag.
  if (!node_->stop.stop_requested()) return {};
  std::lock_guard l(node_->mu);
  return node_->err;
}

std::optional<Deadline> Context::GetDeadline() const { return node_->deadline; }

void Context::Wait() const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  cv.wait(l, Token(), [] { return false; });
}

bool Context::WaitUntil(Deadline t) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock l(m);
  // Done tells the two outcomes apart: true when cancelled, false when t passed first.
  cv.wait_until(l, Token(), t, [] { return false; });
  return Done();
}

CancelCallback Context::OnCancel(std::function<void()> fn) const {
  return std::make_unique<std::stop_callback<std::function<void()>>>(Token(), std::move(fn));
}

bool Context::Emit(MsgPtr m) const {
  // A context not derived from NewContext has no bus, so its messages are refused.
  if (!node_->bus) return false;
  return node_->bus->Send(std::move(m));
}

bool Context::EmitAll(std::vector<MsgPtr>& ms) const {
  if (!node_->bus) {
    ms.clear();
    return false;
  }
  return node_->bus->SendAll(ms);
}

void Context::Queue(MsgPtr m) const {
  // The pending list is not locked; only the main loop may touch it.
  AssertMainLoop();
  node_->pending->push_back(std::move(m));
}

}  // namespace tandrel::core
