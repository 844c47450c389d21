// The journal file and its line framing.
#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/coder.h"
#include "core/log.h"

namespace tandrel::store {

const core::Error& ErrNotPersistent = core::Error::Fixed("expected persistent message");

namespace {

core::Error Errno(std::string_view op, const std::string& file) {
  return core::Errorf("{} {}: {}", op, file, std::strerror(errno));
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
      if (errno != EINTR) return core::Fail(core::Errorf("read: {}", std::strerror(errno)));
    }
  }
  core::Error Write(const void*, size_t) override {
    return core::Error::New("journal reader is read-only");
  }
  core::Error Close() override {
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return core::Errorf("close: {}", std::strerror(errno));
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

core::Result<std::unique_ptr<FileStore>> NewFileStore(const std::string& path) {
  std::string file = path + ".jsonl";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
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
  return std::unique_ptr<FileStore>(new FileStore(std::move(file), fd, *good_end, size));
}

FileStore::FileStore(std::string file, int fd, uint64_t good_end, uint64_t end)
    : file_(std::move(file)),
      fd_(fd),
      good_end_(good_end),
      end_(end),
      stream_(std::make_shared<FileReader>(fd)),
      reader_(core::NewMixedReader(stream_, core::DefaultCoder)) {}

FileStore::~FileStore() { Close(); }

core::Result<core::MsgPtr> FileStore::Read() {
  auto m = reader_->Receive();
  if (!m) return m;
  if (core::AsPersistent(**m) == nullptr) return core::Fail(ErrNotPersistent);
  return m;
}

core::Error FileStore::Write(const core::Msg& m) {
  if (fd_ < 0) return core::Errorf("write {}: file is closed", file_);
  line_.clear();
  if (core::Error e = core::DefaultCoder.EncodeTo(line_, m)) return e;
  line_ += '\n';
  if (end_ != good_end_) {
    // An earlier run stopped in the middle of a line; it was never a message, and text
    // appended to it would make the journal unreadable.
    if (::ftruncate(fd_, static_cast<off_t>(good_end_)) != 0) return Errno("truncate", file_);
    core::Logf("journal: cut off a torn last line of {} bytes", end_ - good_end_);
    end_ = good_end_;
  }
  size_t done = 0;
  while (done < line_.size()) {
    ssize_t n =
        ::pwrite(fd_, line_.data() + done, line_.size() - done, static_cast<off_t>(end_ + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      core::Error e = Errno("write", file_);
      if (done > 0 && ::ftruncate(fd_, static_cast<off_t>(end_)) != 0) {
        // The partial line stays; the next open finds it torn and cuts it off then.
        good_end_ = end_;
        end_ += done;
      }
      return e;
    }
    done += static_cast<size_t>(n);
  }
  end_ += done;
  good_end_ = end_;
  if (::fsync(fd_) != 0) return Errno("sync", file_);
  return {};
}

core::Error FileStore::Close() {
  if (fd_ < 0) return {};
  fd_ = -1;
  return stream_->Close();
}

core::Error FileStore::Delete() {
  Close();
  if (::unlink(file_.c_str()) != 0) return Errno("remove", file_);
  return {};
}

}  // namespace tandrel::store
