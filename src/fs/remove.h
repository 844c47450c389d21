// Removal of what a transfer wrote, relative to an open destination directory, never following
// a symbolic link: a link swapped in at any moment cannot send a removal elsewhere. Called on
// the main loop.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tandrel::fs {

// An open directory descriptor, closed with the object.
class DirFd {
 public:
  DirFd() = default;
  explicit DirFd(int fd) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens an absolute directory path one component at a time from "/", refusing any component
// that is a symbolic link. The path must be clean (no ".", "..", repeated or trailing "/").
// Errors: "open <path>: <reason>" ("open <path>: is a symbolic link" for a link); the
// failing call's errno goes to `failed_errno` when given (EINVAL for a path that is not clean).
core::Result<DirFd> OpenDirNoFollow(std::string_view abs_dir, int* failed_errno = nullptr);

// Removes the entry `name` of `dir` and, when it is a directory, everything below it; an entry
// that is already gone counts as removed. A symbolic link is removed itself, never followed.
// Trees deeper than kMaxRemoveDepth are left in place with an error. `shown` names the entry
// in errors.
inline constexpr int kMaxRemoveDepth = 256;
core::Error RemoveAllAt(const DirFd& dir, const std::string& name, const std::string& shown);

// Removes the entry `name` of `dir` when it is a file, a link or an empty directory; an entry
// that is already gone is an error.
core::Error RemoveAt(const DirFd& dir, const std::string& name, const std::string& shown);

}  // namespace tandrel::fs
