// The descriptor stream: poll for readiness, with an eventfd per side to wake a waiting call.
#include "core/fd_stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tandrel::core {

FdStream::FdStream(int fd, bool owns_fd) : fd_(fd), owns_(owns_fd) {
  open_err_ = rd_.Open();
  if (!open_err_) open_err_ = wr_.Open();
  // poll(2) saying a blocking pipe is writable promises room for PIPE_BUF bytes, not for a
  // whole write: a larger write(2) could then block in the kernel, where no deadline or Close
  // reaches it. Writes to such descriptors (standard output and error are left blocking, as
  // they are shared with other processes) go PIPE_BUF bytes at a time.
  struct stat st {};
  int flags = ::fcntl(fd_, F_GETFL);
  bool nonblocking = flags >= 0 && (flags & O_NONBLOCK) != 0;
  bool file = ::fstat(fd_, &st) == 0 && (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
  if (!nonblocking && !file) write_chunk_ = PIPE_BUF;
}

FdStream::~FdStream() {
  (void)Close();
  std::lock_guard l(mu_);
  Release();
}

bool FdStream::Enter() {
  std::lock_guard l(mu_);
  if (closed_) return false;
  ++users_;
  return true;
}

void FdStream::Leave() {
  std::lock_guard l(mu_);
  if (--users_ == 0 && closed_) Release();
}

void FdStream::Release() {
  // mu_ held.
  if (released_) return;
  released_ = true;
  if (owns_) ::close(fd_);
}

Error FdStream::Close() {
  std::lock_guard l(mu_);
  if (closed_) return {};
  closed_ = true;
  rd_.Wake();
  wr_.Wake();
  if (users_ == 0) Release();
  return {};
}

void FdStream::SetReadDeadline(StreamDeadline t) { rd_.SetDeadline(t); }

void FdStream::SetWriteDeadline(StreamDeadline t) { wr_.SetDeadline(t); }

Error FdStream::WaitReady(FdWaiter& side, short events) {
  if (open_err_) return open_err_;
  return side.Wait(fd_, events, closed_);
}

Result<size_t> FdStream::Read(void* buf, size_t n) {
  if (!Enter()) return Fail(ErrClosed);
  struct Guard {
    FdStream* s;
    ~Guard() { s->Leave(); }
  } guard{this};
  if (n == 0) return 0;
  for (;;) {
    if (Error e = WaitReady(rd_, POLLIN)) return Fail(e);
    ssize_t k = ::read(fd_, buf, n);
    if (k > 0) return static_cast<size_t>(k);
    if (k == 0) return Fail(ErrEOF);
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    return Fail(ErrnoError("read", errno));
  }
}

Error FdStream::Write(const void* buf, size_t n) {
  if (!Enter()) return ErrClosed;
  struct Guard {
    FdStream* s;
    ~Guard() { s->Leave(); }
  } guard{this};
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    if (Error e = WaitReady(wr_, POLLOUT)) return e;
    ssize_t k = ::write(fd_, p, std::min(n, write_chunk_));
    if (k < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return ErrnoError("write", errno);
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

Error FdStream::Sync() {
  if (!Enter()) return ErrClosed;
  Error err;
  if (::fsync(fd_) != 0) err = ErrnoError("fsync", errno);
  Leave();
  return err;
}

Result<std::shared_ptr<FdStream>> OpenFile(const std::string& path, int flags, int mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  return std::make_shared<FdStream>(fd, true);
}

}  // namespace tandrel::core
