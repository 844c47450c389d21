// Reader: the source side of a transfer's byte stream. Reads the manifest's local files in
// manifest order from any global offset, checking each file's size against its entry when it
// is opened. Belongs to one copying task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "model/src_paths.h"
#include "transmit/base.h"

namespace tandrel::transmit {

class Reader : public Base {
 public:
  Reader(model::Manifest manifest, model::SrcPaths paths);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Reads up to n bytes of the current entry (never across two entries; the caller loops).
  // An empty entry is opened, checked and passed with 0 bytes. At the end: 0 bytes and
  // core::ErrEOF, again and again. Any failure is sticky: the open or read error, ErrIntegrity
  // for a file whose size differs from its entry, ErrEOF for a file that ended early.
  IoResult Read(void* buf, size_t n);
  // Closes the open file (its close error comes back) and moves the cursor to the end.
  core::Error Close();

  std::string LocalPath(std::string_view rel_path) const { return paths_.LocalPath(rel_path); }
  core::Result<std::vector<model::Entry>> AddLocal(std::string_view local_path) {
    return paths_.AddLocal(local_path);
  }

 private:
  core::Error Open();

  model::SrcPaths paths_;
  int fd_ = -1;
};

std::unique_ptr<Reader> NewReader(model::Manifest manifest, model::SrcPaths paths);

}  // namespace tandrel::transmit
