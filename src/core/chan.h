// Chan<T>: a bounded, closable, many-producer many-consumer queue. Capacity 0 is a hand-over:
// Send returns once a receiver has taken the value. Any thread.
//
// Wake-ups cost system calls, so they are only made for a thread that waits, and senders
// blocked on a full channel of 64 or more are woken once it has drained to half, not for each
// value taken: a fast producer and a slower consumer then trade places once per half channel
// rather than once per value.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

namespace tandrel::core {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Puts v on the queue, waiting while it is full. False, with v dropped, when the channel is
  // closed or `stop` is requested before there is room.
  bool Send(T v, std::stop_token stop = {}) {
    std::unique_lock l(mu_);
    auto room = [&] { return closed_ || q_.size() < std::max<size_t>(cap_, 1); };
    if (!room()) {
      ++waiting_senders_;
      bool ok = cv_.wait(l, stop, room);
      --waiting_senders_;
      if (!ok) return false;
    }
    if (closed_) return false;
    q_.push_back(std::move(v));
    uint64_t my = ++sent_;
    if (waiting_receivers_ > 0 || cap_ == 0) cv_.notify_all();
    if (cap_ == 0) {
      // Hand-over: wait until a receiver has taken it.
      ++waiting_senders_;
      cv_.wait(l, stop, [&] { return taken_ >= my || closed_; });
      --waiting_senders_;
      if (taken_ < my) {
        // Not taken, so it is still the one value queued: withdraw it, and its count, so
        // that later hand-overs still see when theirs is taken.
        q_.pop_back();
        --sent_;
        return false;
      }
    }
    return true;
  }

  // Puts the values of vs on the queue in order, as that many Sends would, but under one lock
  // and with one wake-up of a waiting receiver for the lot (or one each time the queue fills
  // on the way). False, with the values not yet queued dropped, when the channel is closed or
  // `stop` is requested before they are all on it. vs is left empty.
  bool SendAll(std::vector<T>& vs, std::stop_token stop = {}) {
    bool ok = true;
    if (cap_ == 0) {
      for (size_t i = 0; i < vs.size() && ok; ++i) ok = Send(std::move(vs[i]), stop);
      vs.clear();
      return ok;
    }
    std::unique_lock l(mu_);
    auto room = [&] { return closed_ || q_.size() < cap_; };
    for (size_t i = 0; i < vs.size(); ++i) {
      if (!room()) {
        if (waiting_receivers_ > 0) cv_.notify_all();
        ++waiting_senders_;
        ok = cv_.wait(l, stop, room);
        --waiting_senders_;
        if (!ok) break;
      }
      if (closed_) {
        ok = false;
        break;
      }
      q_.push_back(std::move(vs[i]));
      ++sent_;
    }
    if (waiting_receivers_ > 0) cv_.notify_all();
    vs.clear();
    return ok;
  }

  // Puts v on the queue only when there is room at once.
  bool TrySend(T v) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= std::max<size_t>(cap_, 1)) return false;
    q_.push_back(std::move(v));
    ++sent_;
    if (waiting_receivers_ > 0) cv_.notify_all();
    return true;
  }

  // The next value, waiting for one. Nothing when the channel is closed and empty, or when
  // `stop` is requested first.
  std::optional<T> Recv(std::stop_token stop = {}) {
    std::unique_lock l(mu_);
    auto ready = [&] { return !q_.empty() || closed_; };
    if (!ready()) {
      ++waiting_receivers_;
      cv_.wait(l, stop, ready);
      --waiting_receivers_;
    }
    if (q_.empty()) return std::nullopt;
    return Take();
  }

  // As Recv, but gives up at `deadline`.
  template <class Clock, class Dur>
  std::optional<T> RecvUntil(std::chrono::time_point<Clock, Dur> deadline,
                             std::stop_token stop = {}) {
    std::unique_lock l(mu_);
    auto ready = [&] { return !q_.empty() || closed_; };
    if (!ready()) {
      ++waiting_receivers_;
      cv_.wait_until(l, stop, deadline, ready);
      --waiting_receivers_;
    }
    if (q_.empty()) return std::nullopt;
    return Take();
  }

  std::optional<T> TryRecv() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    return Take();
  }

  // After Close, Send fails and Recv drains what is left, then returns nothing.
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  T Take() {
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    if (waiting_senders_ > 0 && (cap_ < 64 || q_.size() <= cap_ / 2)) cv_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
  uint64_t sent_ = 0;
  uint64_t taken_ = 0;
  int waiting_senders_ = 0;
  int waiting_receivers_ = 0;
};

}  // namespace tandrel::core
