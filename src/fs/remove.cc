// Descriptor-relative removal that never follows a link.
#include "fs/remove.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "model/local_path.h"

namespace tandrel::fs {

namespace {

// O_NOFOLLOW makes the open fail with ELOOP when the last component is a symbolic link, and
// O_DIRECTORY makes it fail with ENOTDIR on anything that is not a directory.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in an open directory, without "." and "..". Takes its own descriptor, since
// closedir closes the one it reads.
core::Result<std::vector<std::string>> Names(int fd, const std::string& shown) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return core::Fail(model::PathError("open", shown, errno));
  DIR* d = fdopendir(own);
  if (d == nullptr) {
    int e = errno;
    close(own);
    return core::Fail(model::PathError("open", shown, e));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read afterwards to tell the two apart.
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int read_errno = errno;
  closedir(d);
  if (read_errno != 0) return core::Fail(model::PathError("readdirent", shown, read_errno));
  return names;
}

// Depth counts levels below the entry handed to RemoveAllAt, which is depth 0; an entry reached at
// depth 256 is refused before it is opened.
core::Error RemoveTree(int dir, const std::string& name, const std::string& shown, int depth) {
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return model::PathError("lstat", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    // A file or link is unlinked without being opened, so a link is removed and its target is
    // untouched; an entry that vanished in between counts as removed.
    if (unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      return model::PathError("unlinkat", shown, errno);
    }
    return {};
  }
  if (depth >= kMaxRemoveDepth) {
    return core::Errorf("unlinkat {}: more than {} levels deep", shown, kMaxRemoveDepth);
  }
  int fd = openat(dir, name.c_str(), kDirFlags);
  if (fd < 0) {
    // Replaced by a link or a file since the status was read: remove that entry itself.
    if (errno == ELOOP || errno == ENOTDIR) return RemoveTree(dir, name, shown, depth + 1);
    if (errno == ENOENT) return {};
    return model::PathError("open", shown, errno);
  }
  DirFd sub(fd);
  auto names = Names(sub.get(), shown);
  if (!names) return names.error();
  core::Error first;
  // Siblings are still removed after a failure, but only the first error is kept and returned.
  for (const std::string& n : *names) {
    core::Error e = RemoveTree(sub.get(), n, shown + "/" + n, depth + 1);
    if (e && !first) first = e;
  }
  // The directory is removed only when every entry below it went, since AT_REMOVEDIR needs it
  // empty.
  if (first) return first;
  if (unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return model::PathError("unlinkat", shown, errno);
  }
  return {};
}

}  // namespace

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    // The descriptor already held is closed before taking the other's, and the source is left at
    // -1 so its destructor closes nothing.
    if (fd_ >= 0) close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) close(fd_);
}

core::Result<DirFd> OpenDirNoFollow(std::string_view abs_dir, int* failed_errno) {
  int ignored;
  int& err_no = failed_errno ? *failed_errno : ignored;
  // A caller's errno slot reads 0 on success, so a non-zero value always means the open failed.
  err_no = 0;
  std::string path(abs_dir);
  if (!path.starts_with("/") || model::CleanPath(path) != path ||
      path.find('\0') != std::string::npos) {
    err_no = EINVAL;
    return core::Fail(core::Errorf("open {}: not a clean absolute path", path));
  }
  // The walk starts from a descriptor for the root, and each component is opened relative to the
  // one before, so no component is ever looked up by the full path.
  DirFd dir(open("/", kDirFlags));
  if (dir.get() < 0) {
    err_no = errno;
    return core::Fail(model::PathError("open", "/", err_no));
  }
  size_t i = 1;
  // For "/a/b" the loop opens "a" (i=1, j=2) and then "b" (i=3, j=4); for "/" it does not run and
  // the root descriptor is returned.
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    DirFd next(openat(dir.get(), part.c_str(), kDirFlags));
    if (next.get() < 0) {
      err_no = errno;
      struct stat st;
      // Both errno values can come from a file as well as from a link, so the entry's own status
      // is read to report a link as one, with ELOOP.
      if ((err_no == ENOTDIR || err_no == ELOOP) &&
          fstatat(dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        err_no = ELOOP;
        return core::Fail(core::Errorf("open {}: is a symbolic link", path.substr(0, j)));
      }
      return core::Fail(model::PathError("open", path.substr(0, j), err_no));
    }
    // Moving closes the parent's descriptor; only the deepest one opened is kept.
    dir = std::move(next);
    i = j + 1;
  }
  return dir;
}

core::Error RemoveAllAt(const DirFd& dir, const std::string& name, const std::string& shown) {
  return RemoveTree(dir.get(), name, shown, 0);
}

core::Error RemoveAt(const DirFd& dir, const std::string& name, const std::string& shown) {
  if (unlinkat(dir.get(), name.c_str(), 0) == 0) return {};
  // Unlinking a directory fails with EISDIR on some systems and EPERM on others; AT_REMOVEDIR then
  // removes it only when it is empty.
  if (errno == EISDIR || errno == EPERM) {
    if (unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0) return {};
  }
  // errno is that of the last call made, so a non-empty directory reports the AT_REMOVEDIR failure
  // and a missing entry reports ENOENT.
  return model::PathError("remove", shown, errno);
}

}  // namespace tandrel::fs
