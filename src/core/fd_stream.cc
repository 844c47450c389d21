// The descriptor stream: poll for readiness, with an eventfd per side to wake a waiting call.
#include "core/fd_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tandrel::core {

Error ErrnoError(std::string_view what, int err) {
  return Errorf("{}: {}", what, std::strerror(err));
}

FdStream::FdStream(int fd, bool owns_fd) : fd_(fd), owns_(owns_fd) {
  rd_.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wr_.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (rd_.wake < 0 || wr_.wake < 0) Fatal("eventfd failed");
}

FdStream::~FdStream() {
  Close();
  {
    std::lock_guard l(mu_);
    Release();
  }
  ::close(rd_.wake);
  ::close(wr_.wake);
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
  uint64_t one = 1;
  (void)!::write(rd_.wake, &one, sizeof one);
  (void)!::write(wr_.wake, &one, sizeof one);
  if (users_ == 0) Release();
  return {};
}

namespace {
void Wake(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}
}  // namespace

void FdStream::SetReadDeadline(StreamDeadline t) {
  rd_.deadline.store(t.time_since_epoch().count());
  Wake(rd_.wake);
}

void FdStream::SetWriteDeadline(StreamDeadline t) {
  wr_.deadline.store(t.time_since_epoch().count());
  Wake(wr_.wake);
}

Error FdStream::WaitReady(Side& side, short events) {
  for (;;) {
    {
      std::lock_guard l(mu_);
      if (closed_) return ErrClosed;
    }
    int timeout = -1;
    StreamDeadline dl{StreamDeadline::duration(side.deadline.load())};
    if (dl != kNoDeadline) {
      auto now = StreamClock::now();
      if (now >= dl) return ErrTimeout;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(dl - now).count();
      timeout = static_cast<int>(std::min<int64_t>(ms, 1 << 30));
    }
    pollfd p[2] = {{fd_, events, 0}, {side.wake, POLLIN, 0}};
    int r = ::poll(p, 2, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("poll", errno);
    }
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(side.wake, &v, sizeof v);  // a deadline changed or Close: check again
      continue;
    }
    if (p[0].revents != 0) return {};  // ready, hung up or failed: the call itself tells
  }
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
    ssize_t k = ::write(fd_, p, n);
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
