// The poll-plus-eventfd wait with a deadline.
#include "core/fd_wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>

#include "core/fd_stream.h"

namespace tandrel::core {

FdWaiter::~FdWaiter() {
  if (wake_ >= 0) ::close(wake_);
}

Error FdWaiter::Open() {
  if (wake_ >= 0) return {};
  // The descriptor is non-blocking, so the draining read in Wait never blocks. Its counter sums
  // the wake writes, so one read clears every pending wake.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return ErrnoError("eventfd", errno);
  return {};
}

void FdWaiter::SetDeadline(StreamDeadline t) {
  // The deadline is kept as a raw tick count in an atomic, so setters on other threads take no
  // lock.
  deadline_.store(t.time_since_epoch().count());
  Wake();
}

StreamDeadline FdWaiter::Deadline() const {
  return StreamDeadline(StreamDeadline::duration(deadline_.load()));
}

bool FdWaiter::Past() const {
  StreamDeadline d = Deadline();
  return d != kNoDeadline && StreamClock::now() >= d;
}

void FdWaiter::Wake() {
  if (wake_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

Error FdWaiter::Wait(int fd, short events, const std::atomic<bool>& closed) {
  for (;;) {
    // Closed is checked on each pass, so the Wake written by Close makes the loop return
    // ErrClosed.
    if (closed.load()) return ErrClosed;
    timespec ts{}, *tp = nullptr;
    StreamDeadline d = Deadline();
    if (d != kNoDeadline) {
      auto left = d - StreamClock::now();
      if (left <= StreamDeadline::duration::zero()) return ErrTimeout;
      auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      // The time left is split into a timespec. For example, 1.5 s left gives tv_sec 1 and tv_nsec
      // 500000000. When ppoll times out, the next pass finds no time left and returns ErrTimeout.
      ts.tv_sec = ns / 1000000000;
      ts.tv_nsec = ns % 1000000000;
      tp = &ts;
    }
    pollfd p[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
    // Without a wake descriptor, only fd is polled.
    int r = ::ppoll(p, wake_ >= 0 ? 2 : 1, tp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    // A wake is handled before fd readiness, so a new deadline or a Close is seen first.
    if (wake_ >= 0 && (p[1].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);  // a deadline changed or Close: look again
      continue;
    }
    // Any event counts, POLLHUP and POLLERR included. The caller's read or write then reports the
    // outcome.
    if (p[0].revents != 0) return {};
  }
}

}  // namespace tandrel::core
