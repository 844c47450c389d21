// FdStream: a Stream over a file descriptor (standard input and output, files). Waits with
// poll(2) and a wake-up descriptor, so deadlines and Close reach a Read or Write that waits for
// a pipe or terminal. One reader and one writer at a time; Close, the deadline setters and
// Sync from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/fd_wait.h"
#include "core/stream.h"

namespace tandrel::core {

class FdStream final : public Stream {
 public:
  // Wraps fd. With owns_fd the descriptor is closed by Close (or destruction); without it
  // (standard input and output) Close only ends the stream for its users. When the process
  // has no descriptor left for the wake-ups, every Read and Write returns that error.
  FdStream(int fd, bool owns_fd);
  ~FdStream() override;

  // ErrEOF at the end of a file or when the writer of a pipe has gone.
  Result<size_t> Read(void* buf, size_t n) override;
  Error Write(const void* buf, size_t n) override;
  // Wakes a Read or Write that waits for the descriptor; the descriptor is closed once no
  // call uses it. A blocking pipe, socket or terminal is written PIPE_BUF bytes per poll, so
  // a write never blocks in the kernel where a deadline or Close cannot reach it.
  Error Close() override;
  void SetReadDeadline(StreamDeadline t) override;
  void SetWriteDeadline(StreamDeadline t) override;

  // Forces written data to stable storage (fsync).
  Error Sync();
  int fd() const { return fd_; }

 private:
  // Waits until fd is ready for `events`; ErrTimeout, ErrClosed or an errno error otherwise.
  Error WaitReady(FdWaiter& side, short events);
  bool Enter();  // false when closed
  void Leave();
  void Release();

  int fd_;
  bool owns_;
  std::mutex mu_;
  std::atomic<bool> closed_{false};  // set under mu_
  int users_ = 0;
  bool released_ = false;
  Error open_err_;                 // the wake-ups could not be made
  size_t write_chunk_ = SIZE_MAX;  // the most one write(2) is given
  FdWaiter rd_, wr_;
};

// Opens path with open(2) flags and mode, as a stream that owns its descriptor.
Result<std::shared_ptr<FdStream>> OpenFile(const std::string& path, int flags, int mode = 0644);

}  // namespace tandrel::core
