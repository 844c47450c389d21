// HandshakeTasks: the handshakes of accepted connections, each on a thread of its own and at
// most a fixed number at once, so that a peer that stalls its handshake holds only its own
// slot. Owned by one accept loop (Start from that thread only); every task has ended when the
// object is destroyed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "core/context.h"

namespace tandrel::net {

// How many accepted connections of one transport may be in their handshakes at once.
inline constexpr size_t kMaxConcurrentHandshakes = 32;

class HandshakeTasks {
 public:
  explicit HandshakeTasks(size_t limit = kMaxConcurrentHandshakes) : limit_(limit) {}
  // Waits for every task; each is bounded by its handshake's deadlines.
  ~HandshakeTasks();
  HandshakeTasks(const HandshakeTasks&) = delete;
  HandshakeTasks& operator=(const HandshakeTasks&) = delete;

  // Waits for a free slot, then runs fn on a new thread. False, without running fn, when ctx
  // ends first.
  bool Start(const core::Context& ctx, std::function<void()> fn);
  size_t Running();

 private:
  void JoinFinished();  // mu_ not held

  const size_t limit_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  size_t running_ = 0;
  std::list<std::thread> threads_;
  std::list<std::thread> finished_;
};

}  // namespace tandrel::net
