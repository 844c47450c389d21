// The manifest writer: one destination file open at a time, every path opened below the
// destination directory's descriptor.
#include "transmit/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/fd_stream.h"
#include "model/local_path.h"

namespace tandrel::transmit {

namespace {

const core::Error& ErrWriterClosed = core::Error::Fixed("file already closed");

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The directory `name` in `dir`, made when missing and never opened through a link: a new
// descriptor. `shown` names it in errors.
core::Result<int> StepDown(int dir, const std::string& name, const std::string& shown) {
  if (mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return core::Fail(model::PathError("mkdir", shown, errno));
  }
  int next = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (next < 0) return core::Fail(model::PathError("open", shown, errno));
  return next;
}

}  // namespace

bool SafeComponent(std::string_view part) { return model::IsValidName(part); }

core::Error UnsafePath(std::string_view path) {
  return core::Errorf("unsafe destination path [{}]", model::EscapeName(path));
}

Writer::Writer(model::Manifest manifest, model::DstPaths& dst)
    : Base(std::move(manifest)), dst_(dst) {}

Writer::~Writer() {
  CloseFd(fd_);
  CloseFd(dir_fd_);
}

std::unique_ptr<Writer> NewWriter(model::Manifest manifest, model::DstPaths& dst) {
  return std::make_unique<Writer>(std::move(manifest), dst);
}

core::Error Writer::OpenDir() {
  if (dir_fd_ >= 0) return {};
  // The destination was resolved through its links when the transfer was accepted: from the
  // root down, no component may be a link now, and missing ones are made.
  auto abs = model::AbsPath(dst_.dir);
  if (!abs) return abs.error();
  int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return model::PathError("open", "/", errno);
  std::string so_far;
  for (const std::string& part : model::Split(std::string_view(*abs).substr(1))) {
    if (part.empty()) continue;  // the root itself
    so_far += "/" + part;
    auto next = StepDown(dir, part, so_far);
    ::close(dir);
    if (!next) return next.error();
    dir = *next;
  }
  dir_fd_ = dir;
  return {};
}

core::Error Writer::Open() {
  if (End()) {
    CloseFd(fd_);
    return ErrLongWrite;
  }
  const model::Entry& e = Entry();
  std::string path = dst_.LocalPath(e.path);
  std::vector<std::string> parts = model::Split(e.path);
  auto top = dst_.top_names.find(parts.front());
  if (path.empty() || top == dst_.top_names.end()) {
    return core::Errorf("no destination name for [{}]", e.path);
  }
  parts.front() = top->second;
  for (const std::string& p : parts) {
    if (!SafeComponent(p)) return UnsafePath(e.path);
  }
  if (core::Error err = OpenDir()) return err;

  // Walk down to the file's directory, making what is missing, refusing links.
  int dir = dir_fd_;
  auto leave = [&] {
    if (dir != dir_fd_) ::close(dir);
  };
  std::string so_far = dst_.dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    so_far += "/" + parts[i];
    auto next = StepDown(dir, parts[i], so_far);
    leave();
    if (!next) return next.error();
    dir = *next;
  }
  int fd = openat(dir, parts.back().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  int open_errno = errno;
  leave();
  if (fd < 0) return model::PathError("open", path, open_errno);
  fd_ = fd;
  dirty_ = Dirty::kAll;  // a name or a directory may be new
  unsent_ = 0;

  struct stat st;
  if (fstat(fd_, &st) != 0) return model::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return core::Errorf("open {}: not a regular file", path);
  if (st.st_size > e.size || st.st_size < cursor_.Offset) return ErrIntegrity;
  off_t pos = lseek(fd_, cursor_.Offset, SEEK_SET);
  if (pos < 0) return model::PathError("seek", path, errno);
  if (pos != cursor_.Offset) {
    core::Fatal(fmt::format("unexpected write seek offset {}, asked for {}", pos, cursor_.Offset));
  }
  return {};
}

IoResult Writer::Write(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  size_t count = 0;
  // A set error stops at once, also on an empty entry: a failed start offset must not be
  // written past.
  while (!err_ && (n > 0 || (!End() && Rem() == 0))) {
    if (fd_ < 0) {
      err_ = Open();
      if (err_) break;
    }
    size_t k = std::min<uint64_t>(n, static_cast<uint64_t>(Rem()));
    size_t took = 0;
    while (took < k) {
      ssize_t w = ::write(fd_, p + took, k - took);
      if (w < 0) {
        if (errno == EINTR) continue;
        err_ = model::PathError("write", dst_.LocalPath(Entry().path), errno);
        break;
      }
      took += static_cast<size_t>(w);
    }
    count += took;
    if (took > 0 && dirty_ == Dirty::kNone) dirty_ = Dirty::kFile;
    if (err_) break;
    const bool complete = Rem() == static_cast<int64_t>(k);
    StartWriteback(cursor_.Offset + static_cast<int64_t>(k), k, complete);
    if (Incr(static_cast<int64_t>(k))) {
      CloseFd(fd_);
      dirty_ = Dirty::kAll;  // a closed file's data is only reached through the file system
    }
    p += k;
    n -= k;
  }
  return {count, err_};
}

void Writer::StartWriteback(int64_t end, size_t n, bool complete) {
#ifdef __linux__
  unsent_ += static_cast<int64_t>(n);
  if (unsent_ < kWritebackChunk && !complete) return;
  // Only starts the disk writes; their errors, if any, come back from the next sync.
  sync_file_range(fd_, end - unsent_, unsent_, SYNC_FILE_RANGE_WRITE);
#else
  (void)end, (void)n, (void)complete;
#endif
  unsent_ = 0;
}

core::Error Writer::CreatePassedEmpty() {
  if (err_) return err_;
  const int64_t at = Global();
  const Cursor saved = cursor_;
  int64_t start = 0;
  for (size_t i = 0; i < saved.Idx && i < manifest_.size(); ++i) {
    if (start == at && manifest_[i].size == 0) {
      cursor_ = {i, 0};
      err_ = Open();
      CloseFd(fd_);
      if (err_) break;
    }
    start += manifest_[i].size;
  }
  cursor_ = saved;
  return err_;
}

core::Error Writer::Sync() {
  core::Error e;
  if (dirty_ == Dirty::kAll && dir_fd_ >= 0) {
    // One call for the file system of the destination covers the open file, the closed ones
    // and the names made for them.
    if (syncfs(dir_fd_) != 0) e = model::PathError("sync", dst_.dir, errno);
  } else if (dirty_ == Dirty::kFile && fd_ >= 0) {
    if (fdatasync(fd_) != 0) e = model::PathError("sync", dst_.LocalPath(Entry().path), errno);
  }
  if (e) {
    if (!err_) err_ = e;
    return e;
  }
  dirty_ = Dirty::kNone;
  return {};
}

int64_t Writer::LengthOnDisk(const model::Entry& e) {
  std::vector<std::string> parts = model::Split(e.path);
  auto top = dst_.top_names.find(parts.front());
  if (top == dst_.top_names.end()) return -1;
  parts.front() = top->second;
  for (const std::string& p : parts) {
    if (!SafeComponent(p)) return -1;
  }
  if (OpenDir()) return -1;
  int dir = dir_fd_;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir != dir_fd_) ::close(dir);
    if (next < 0) return -1;
    dir = next;
  }
  struct stat st;
  int rc = fstatat(dir, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (dir != dir_fd_) ::close(dir);
  if (rc != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<int64_t>(st.st_size);
}

int64_t Writer::OnDisk(int64_t offset) {
  int64_t start = 0;
  for (const model::Entry& e : manifest_) {
    if (start >= offset) break;
    const int64_t want = std::min(e.size, offset - start);
    const int64_t have = LengthOnDisk(e);
    if (have < 0 || have > e.size) return start;
    if (have < want) return start + have;
    start += e.size;
  }
  return offset;
}

core::Error Writer::Close() {
  err_ = ErrWriterClosed;
  if (fd_ >= 0) {
    if (::close(fd_) != 0) err_ = core::ErrnoError("close", errno);
    fd_ = -1;
  }
  CloseFd(dir_fd_);
  return err_;
}

core::Error Writer::SetDir(std::string_view dir) {
  auto abs = model::AbsPath(dir);
  if (!abs) return abs.error();
  dst_.dir = *abs;
  return {};
}

}  // namespace tandrel::transmit
