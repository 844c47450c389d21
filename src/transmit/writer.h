// Writer: the destination side of a transfer's byte stream. Writes the manifest's files under
// the destination directory in manifest order from any global offset, continuing partly
// written files without truncating them. The destination directory is opened once, from the
// root down, and every file below it through descriptors, one path component at a time and
// never through a symbolic link, so no manifest and no link swapped in can make it write
// outside that directory. Belongs to one copying task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "model/src_paths.h"
#include "transmit/base.h"

namespace tandrel::transmit {

// "unsafe destination path [%v]", the path's control characters escaped.
core::Error UnsafePath(std::string_view path);
// Whether one component of a destination path may be created: a valid name as the model
// defines it (never empty, ".", "..", nor holding "/", NUL or a control character).
bool SafeComponent(std::string_view part);

// How many written bytes of a file may wait before their disk writes are started.
inline constexpr int64_t kWritebackChunk = 8 << 20;

class Writer : public Base {
 public:
  // `dst` is owned by the caller and must outlive the writer.
  Writer(model::Manifest manifest, model::DstPaths& dst);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Writes the bytes into the files under the cursor, opening (and creating) each file when it
  // is reached and every empty entry that directly follows a completed one. Returns the bytes
  // the files took and the sticky error: the open, write or integrity error, ErrLongWrite
  // for bytes past the end. Bytes taken in a failed write do not move the cursor.
  IoResult Write(const void* buf, size_t n);
  // Creates the empty entries that lie at the cursor's global offset but before the cursor
  // (SetGlobal passes over them): a manifest that starts with empty files, or is made only of
  // them, is then complete on disk too.
  core::Error CreatePassedEmpty();
  // Forces what has been written under the destination directory to stable storage, so that
  // an offset reported after it stays true after a crash of the machine. While only the open
  // file took bytes since the last call, that file alone is synced; once a file was opened or
  // completed, the whole file system of the destination (new names and closed files too). A
  // failure also becomes the sticky error.
  core::Error Sync();
  // How much of the stream up to `offset` the destination files on disk still hold: `offset`
  // itself when every file before it is as long as the stream says (the file under it may be
  // longer, bytes past `offset` are written again), else the global offset where the first
  // file that someone shortened or removed ends. A file that is longer than its entry, is not
  // a regular file or lies behind a link counts as empty, so that the writer reaches it again
  // and reports it. Makes and opens the destination directory; looks at nothing else.
  int64_t OnDisk(int64_t offset);
  // Marks the writer closed and closes its files; returns the sticky error (at least the
  // closed-writer error). The writer is not used afterwards.
  core::Error Close();
  // Stores `dir`, made absolute, as the destination directory.
  core::Error SetDir(std::string_view dir);

  std::string LocalPath(std::string_view rel_path) const { return dst_.LocalPath(rel_path); }
  core::Error Augment(const model::Manifest& manifest) { return dst_.Augment(manifest); }

 private:
  core::Error Open();
  core::Error OpenDir();

  // The length of the entry's file as found on disk; -1 when it is missing, not a regular
  // file, or reached through a link.
  int64_t LengthOnDisk(const model::Entry& e);
  // Starts the disk writes of the bytes written to the open file so far once they add up to
  // kWritebackChunk or the file is complete, so that the next Sync finds little left to wait
  // for. `end`: the file's length after the `n` new bytes.
  void StartWriteback(int64_t end, size_t n, bool complete);

  model::DstPaths& dst_;
  int dir_fd_ = -1;  // the destination directory, opened at the first file
  int fd_ = -1;
  // What Sync has to do: nothing, the open file's data, or the whole file system.
  enum class Dirty { kNone, kFile, kAll } dirty_ = Dirty::kNone;
  int64_t unsent_ = 0;  // bytes of the open file whose disk writes were not started yet
};

std::unique_ptr<Writer> NewWriter(model::Manifest manifest, model::DstPaths& dst);

}  // namespace tandrel::transmit
