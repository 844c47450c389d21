// Waiting for a descriptor with a deadline that other threads may change: poll(2) on the
// descriptor and an eventfd that the deadline setter and Close write to. Shared by the
// descriptor streams of core and the TLS-over-TCP streams of net. One waiting thread per
// FdWaiter; SetDeadline and Wake from any thread.
#pragma once

#include <atomic>

#include "core/error.h"
#include "core/stream.h"

namespace tandrel::core {

// One direction (reading or writing) of a stream over a descriptor.
class FdWaiter {
 public:
  FdWaiter() = default;
  ~FdWaiter();
  FdWaiter(const FdWaiter&) = delete;
  FdWaiter& operator=(const FdWaiter&) = delete;

  // Opens the wake-up descriptor. An errno error when the process has none left ("eventfd:
  // Too many open files"); the owner then refuses the stream instead of ending the process.
  Error Open();

  // Stores the deadline (kNoDeadline: none) and wakes a waiting call so that it looks again.
  void SetDeadline(StreamDeadline t);
  StreamDeadline Deadline() const;
  bool Past() const;
  // Wakes a waiting call (after Close).
  void Wake();

  // Waits until `fd` is ready for `events` (or hung up or failed: the caller's next call
  // tells). ErrClosed once `closed` is set, ErrTimeout when the deadline passes, or an errno
  // error of poll.
  Error Wait(int fd, short events, const std::atomic<bool>& closed);

 private:
  int wake_ = -1;
  std::atomic<StreamDeadline::rep> deadline_{0};
};

}  // namespace tandrel::core
