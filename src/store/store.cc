// The journal file and its line framing.
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <vector>

#include "core/coder.h"
#include "core/log.h"

namespace tandrel::store {

const core::Error& ErrNotPersistent = core::Error::Fixed("expected persistent message");

namespace {

// errno is read before anything else runs.
core::Error Errno(std::string_view op, const std::string& file) {
  int err = errno;
  return core::ErrnoError(fmt::format("{} {}", op, file), err);
}

// The read side of the journal file for the line reader. Writes go through FileStore::Write,
// which places them itself; closing closes the file.
class FileReader final : public core::Stream {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  core::Result<size_t> Read(void* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got > 0) return static_cast<size_t>(got);
      if (got == 0) return core::Fail(core::ErrEOF);
      if (errno != EINTR) return core::Fail(core::ErrnoError("read", errno));
    }
  }
  core::Error Write(const void*, size_t) override {
    return core::Error::New("journal reader is read-only");
  }
  core::Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return core::ErrnoError("close", errno);
    return {};
  }
  void SetReadDeadline(core::StreamDeadline) override {}
  void SetWriteDeadline(core::StreamDeadline) override {}

 private:
  int fd_;
};

// The offset just past the last newline of the first `size` bytes of fd.
core::Result<uint64_t> LastLineEnd(int fd, uint64_t size, const std::string& file) {
  std::vector<char> buf(64 * 1024);
  uint64_t end = size;
  while (end > 0) {
    uint64_t start = end > buf.size() ? end - buf.size() : 0;
    size_t want = static_cast<size_t>(end - start);
    size_t have = 0;
    while (have < want) {
      ssize_t got = ::pread(fd, buf.data() + have, want - have, static_cast<off_t>(start + have));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return core::Fail(Errno("read", file));
      have += static_cast<size_t>(got);
    }
    for (size_t i = want; i > 0; --i) {
      if (buf[i - 1] == '\n') return start + i;
    }
    end = start;
  }
  return 0;
}

}  // namespace

int JournalFs::Open(const char* path, int flags, unsigned mode) {
  return ::open(path, flags, static_cast<mode_t>(mode));
}
long JournalFs::Write(int fd, const void* buf, size_t n, int64_t offset) {
  return ::pwrite(fd, buf, n, static_cast<off_t>(offset));
}
int JournalFs::Truncate(int fd, int64_t length) {
  return ::ftruncate(fd, static_cast<off_t>(length));
}
int JournalFs::Sync(int fd) { return ::fsync(fd); }

JournalFs& SystemJournalFs() {
  static JournalFs* fs = new JournalFs();  // never destroyed: used until the process exits
  return *fs;
}

core::Result<std::unique_ptr<FileStore>> NewFileStore(const std::string& path, JournalFs& jfs) {
  std::string file = path + ".jsonl";
  int fd = jfs.Open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(Errno("open", file));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    core::Error e = Errno("stat", file);
    ::close(fd);
    return core::Fail(e);
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  auto good_end = LastLineEnd(fd, size, file);
  if (!good_end) {
    ::close(fd);
    return core::Fail(good_end.error());
  }
  return std::unique_ptr<FileStore>(new FileStore(std::move(file), fd, *good_end, size, jfs));
}

FileStore::FileStore(std::string file, int fd, uint64_t good_end, uint64_t end, JournalFs& jfs)
    : file_(std::move(file)),
      fd_(fd),
      jfs_(&jfs),
      good_end_(good_end),
      end_(end),
      stream_(std::make_shared<FileReader>(fd)),
      reader_(core::NewMixedReader(stream_, core::DefaultCoder)) {}

FileStore::~FileStore() { (void)Close(); }

core::Error FileStore::CheckStamp(const core::Msg& m) const {
  const core::Persistent* p = core::AsPersistent(m);
  const core::PersistentBase* stamp = p ? p->StampFields() : nullptr;
  if (stamp == nullptr) return {};
  // Own ids count up from the last one read; nothing can follow the largest.
  if (stamp->id == std::numeric_limits<uint64_t>::max()) {
    return core::Errorf("id {} is out of range", stamp->id);
  }
  if (stamp->time > core::kMaxStampMs || stamp->time < -core::kMaxStampMs) {
    return core::Errorf("time {} is out of range", stamp->time);
  }
  return {};
}

core::Result<core::MsgPtr> FileStore::Read() {
  if (tail_read_) return core::Fail(core::ErrEOF);
  ++line_no_;
  auto m = reader_->Receive();
  if (!m) {
    if (m.error() == core::ErrEOF) return ReadTail();
    return core::Fail(core::Errorf("{} line {}: {}", file_, line_no_, m.error()));
  }
  core::Error err;
  if (core::AsPersistent(**m) == nullptr) {
    err = ErrNotPersistent;
  } else {
    err = CheckStamp(**m);
  }
  if (err) return core::Fail(core::Errorf("{} line {}: {}", file_, line_no_, err));
  return m;
}

// The bytes after the last newline: a whole record that lost only its newline is kept (the next
// write finishes its line); anything else is what a write cut short left, cut off before the
// next write.
core::Result<core::MsgPtr> FileStore::ReadTail() {
  tail_read_ = true;
  constexpr uint64_t kMaxTail = 16 << 20;
  if (end_ == good_end_ || end_ - good_end_ > kMaxTail) return core::Fail(core::ErrEOF);
  std::string tail(end_ - good_end_, '\0');
  size_t have = 0;
  while (have < tail.size()) {
    ssize_t got =
        ::pread(fd_, tail.data() + have, tail.size() - have, static_cast<off_t>(good_end_ + have));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return core::Fail(core::ErrEOF);
    have += static_cast<size_t>(got);
  }
  auto m = core::DefaultCoder.Decode(tail);
  if (!m || core::AsPersistent(**m) == nullptr || CheckStamp(**m)) return core::Fail(core::ErrEOF);
  core::Logf("journal: the last line of {} lacks its newline; kept as a record", file_);
  good_end_ = end_;
  needs_newline_ = true;
  return m;
}

core::Error FileStore::Write(const core::Msg& m) {
  if (fd_ < 0) return core::Errorf("write {}: file is closed", file_);
  if (!tail_read_ && end_ != good_end_) {
    // Written before the replay reached the end: judge the last line now.
    while (Read()) {
    }
  }
  tail_read_ = true;  // what follows is this run's own writing
  line_.clear();
  if (needs_newline_) line_ += '\n';
  if (core::Error e = core::DefaultCoder.EncodeTo(line_, m)) return e;
  line_ += '\n';
  if (end_ != good_end_) {
    // An earlier run, or an earlier failed write, stopped in the middle of a line; it was never
    // a message, and text appended to it would make the journal unreadable.
    if (jfs_->Truncate(fd_, static_cast<int64_t>(good_end_)) != 0) return Errno("truncate", file_);
    if (!held_failed_)
      core::Logf("journal: cut off a torn last line of {} bytes", end_ - good_end_);
    end_ = good_end_;
    held_failed_ = false;
  }
  // Takes back what this call wrote, so that a failed write leaves no trace of the message.
  auto take_back = [&](size_t written, core::Error e) {
    if (written == 0) return e;
    if (jfs_->Truncate(fd_, static_cast<int64_t>(good_end_)) == 0) return e;
    end_ = good_end_ + written;
    held_failed_ = true;
    return e;
  };
  size_t done = 0;
  while (done < line_.size()) {
    long n = jfs_->Write(fd_, line_.data() + done, line_.size() - done,
                         static_cast<int64_t>(good_end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return take_back(done, Errno("write", file_));
    }
    done += static_cast<size_t>(n);
  }
  // Data whose sync failed may or may not reach the disk; the caller is told it failed, so it
  // must not be there at the next start either.
  if (jfs_->Sync(fd_) != 0) return take_back(done, Errno("sync", file_));
  end_ = good_end_ + done;
  good_end_ = end_;
  needs_newline_ = false;
  return {};
}

core::Error FileStore::Close() {
  if (fd_ < 0) return {};
  fd_ = -1;
  return stream_->Close();
}

core::Error FileStore::Delete() {
  (void)Close();
  if (::unlink(file_.c_str()) != 0) return Errno("remove", file_);
  return {};
}

}  // namespace tandrel::store
