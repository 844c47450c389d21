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

class FileStore {
 public:
  ~FileStore();
  FileStore(const FileStore&) = delete;
  FileStore& operator=(const FileStore&) = delete;

  // The next stored message. core::ErrEOF at the end, and also when the file ends in a line
  // without its newline (a write that was cut short); a line that does not decode gives the
  // decoder's error, and a message that is not persistent ErrNotPersistent.
  core::Result<core::MsgPtr> Read();

  // Appends m as one line and forces it to stable storage. A torn last line left by an earlier
  // run is cut off first, so the new line starts on a line of its own; a write that fails
  // half-way is cut off again, so the file always ends on a whole line.
  core::Error Write(const core::Msg& m);

  core::Error Close();
  // Closes the file and removes it.
  core::Error Delete();

  const std::string& FileName() const { return file_; }
  // Bytes after the last newline when the file was opened, not yet cut off.
  uint64_t TornBytes() const { return end_ - good_end_; }

 private:
  friend core::Result<std::unique_ptr<FileStore>> NewFileStore(const std::string& path);
  FileStore(std::string file, int fd, uint64_t good_end, uint64_t end);

  std::string file_;
  int fd_;
  uint64_t good_end_;  // end of the last whole line
  uint64_t end_;       // end of the file
  std::shared_ptr<core::Stream> stream_;
  std::unique_ptr<core::MixedReader> reader_;
  std::string line_;
};

// Opens path + ".jsonl" for reading and writing, creating it (0644) when missing.
core::Result<std::unique_ptr<FileStore>> NewFileStore(const std::string& path);

}  // namespace tandrel::store
