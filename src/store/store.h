// The journal file: one envelope line per persistent message, full form, appended and forced to
// disk one message at a time. Reading (the replay task) and writing (the main loop) never
// overlap: the replay ends before the first write.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/io.h"
#include "core/msg.h"

namespace tandrel::store {

extern const core::Error& ErrNotPersistent;  // "expected persistent message"

// The file calls the journal makes, so that a test can fail any of them. The defaults are the
// system calls; each returns what the system call returns and sets errno the same way.
class JournalFs {
 public:
  virtual ~JournalFs() = default;
  virtual int Open(const char* path, int flags, unsigned mode);
  virtual long Write(int fd, const void* buf, size_t n, int64_t offset);  // pwrite
  virtual int Truncate(int fd, int64_t length);                           // ftruncate
  virtual int Sync(int fd);                                               // fsync
};
// The system calls; one for the process.
JournalFs& SystemJournalFs();

class FileStore {
 public:
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // The next stored message; core::ErrEOF at the end. A last line without its newline is read
  // as a message when it decodes as one (only its newline was lost), else ignored as a write
  // that was cut short. A line that does not decode gives the decoder's error, a message that
  // is not persistent ErrNotPersistent, and a stamp that no later message could follow (id
  // 2^64-1, or a time past what the clock can hold) "id %v is out of range" or "time %v is out
  // of range"; each error names the file and the line: "<file> line <n>: <error>".
  core::Result<core::MsgPtr> Read();

  // Appends m as one line and forces it to stable storage. A torn last line left by an earlier
  // run is cut off first (a whole record missing only its newline gets it instead), so the new
  // line starts on a line of its own. When any step fails, what this call wrote is cut off
  // again, so the file holds the message only when the call succeeds; should even that cut
  // fail, the bytes are cut before the next write or at the next open (and HoldsFailedWrite
  // says so meanwhile).
  core::Error Write(const core::Msg& m);

  // True after a failed Write whose bytes could not be cut off: a start before the next write
  // may still read them.
  bool HoldsFailedWrite() const { return held_failed_; }

  core::Error Close();
  // Closes the file and removes it.
  core::Error Delete();

  const std::string& FileName() const { return file_; }
  // The file held nothing when it was opened.
  bool Empty() const { return end_ == 0 && good_end_ == 0; }
  // Bytes after the last whole line or record, not yet cut off.
  uint64_t TornBytes() const { return end_ - good_end_; }

 private:
  friend core::Result<std::unique_ptr<FileStore>> NewFileStore(const std::string& path,
                                                               JournalFs& jfs);
  FileStore(std::string file, int fd, uint64_t good_end, uint64_t end, JournalFs& jfs);
  core::Result<core::MsgPtr> ReadTail();
  core::Error CheckStamp(const core::Msg& m) const;

  std::string file_;
  int fd_;
  JournalFs* jfs_;
  uint64_t good_end_;           // end of the last whole line
  uint64_t end_;                // end of the file
  bool needs_newline_ = false;  // the file ends in a whole record without its newline
  bool tail_read_ = false;
  bool held_failed_ = false;
  uint64_t line_no_ = 0;
  std::shared_ptr<core::Stream> stream_;
  std::unique_ptr<core::MixedReader> reader_;
  std::string line_;
};

// Opens path + ".jsonl" for reading and writing, creating it (0644) when missing.
core::Result<std::unique_ptr<FileStore>> NewFileStore(const std::string& path,
                                                      JournalFs& jfs = SystemJournalFs());

}  // namespace tandrel::store
