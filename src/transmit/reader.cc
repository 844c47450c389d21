// The manifest reader: one source file open at a time.
#include "transmit/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/fd_stream.h"
#include "model/local_path.h"

namespace tandrel::transmit {

Reader::Reader(model::Manifest manifest, model::SrcPaths paths)
    : Base(std::move(manifest)), paths_(std::move(paths)) {}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<Reader> NewReader(model::Manifest manifest, model::SrcPaths paths) {
  return std::make_unique<Reader>(std::move(manifest), std::move(paths));
}

core::Error Reader::Open() {
  if (End()) return err_ = core::ErrEOF;
  std::string path = paths_.LocalPath(Entry().path);
  if (path.empty()) return err_ = core::Errorf("no source path for [{}]", Entry().path);
  // Staging took regular files only and did not follow links: a link or a special file in
  // the place of one is not what the user picked (and a FIFO would block the read).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return err_ = model::PathError("open", path, errno);
  fd_ = fd;
  struct stat st;
  if (fstat(fd_, &st) != 0) return err_ = model::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size != Entry().size) return err_ = ErrIntegrity;
  int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  off_t pos = lseek(fd_, cursor_.Offset, SEEK_SET);
  if (pos < 0) return err_ = model::PathError("seek", path, errno);
  if (pos != cursor_.Offset) {
    core::Fatal(fmt::format("unexpected read seek offset {}, asked for {}", pos, cursor_.Offset));
  }
  return {};
}

IoResult Reader::Read(void* buf, size_t n) {
  if (err_) return {0, err_};
  if (fd_ < 0) {
    if (Open()) return {0, err_};
  }
  size_t want = std::min<uint64_t>(n, static_cast<uint64_t>(Rem()));
  ssize_t got = 0;
  if (want > 0) {
    do {
      got = ::read(fd_, buf, want);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      err_ = model::PathError("read", paths_.LocalPath(Entry().path), errno);
      return {0, err_};
    }
    if (got == 0) {
      // The file ended before its entry: the stream ends short here.
      err_ = core::ErrEOF;
      return {0, err_};
    }
  }
  if (Incr(got)) {
    ::close(fd_);
    fd_ = -1;
  }
  return {static_cast<size_t>(got), {}};
}

core::Error Reader::Close() {
  core::Error err;
  if (fd_ >= 0) {
    if (::close(fd_) != 0) err = core::ErrnoError("close", errno);
    fd_ = -1;
  }
  SetGlobal(Size());
  return err;
}

}  // namespace tandrel::transmit
