// The position model of a transfer's byte stream: a manifest's files concatenated in manifest
// order, and a cursor into it. Base is embedded in the manifest Reader and Writer; each belongs
// to one copying task.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/error.h"
#include "model/entry.h"

namespace tandrel::transmit {

extern const core::Error& ErrInvalidOffset;  // "invalid offset requested"
extern const core::Error& ErrIntegrity;      // "file seems to have changed unexpectedly"
extern const core::Error& ErrLongWrite;      // "write too long"

// The outcome of a Read or Write: the bytes that moved and the error that stopped it.
struct IoResult {
  size_t n = 0;
  core::Error err;
};

// Idx: the current entry; Offset: bytes already passed inside it.
struct Cursor {
  size_t Idx = 0;
  int64_t Offset = 0;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// After every operation the cursor is at the end, or inside an entry (Offset below its size),
// or at Offset 0 of an empty entry reached by completing the one before it.
class Base {
 public:
  explicit Base(model::Manifest manifest) : manifest_(std::move(manifest)) {}

  // Bytes before the cursor: the sizes of the entries before Idx, plus Offset.
  int64_t Global() const;
  // Places the cursor at a global offset, past any empty entries at that position. Outside
  // [0, Size()] the sticky error becomes ErrInvalidOffset and the cursor stays.
  void SetGlobal(int64_t offset);
  bool End() const { return cursor_.Idx == manifest_.size() && cursor_.Offset == 0; }
  // The entry under the cursor and the bytes left in it; only when not End().
  const model::Entry& Entry() const { return manifest_[cursor_.Idx]; }
  int64_t Rem() const { return Entry().size - cursor_.Offset; }
  // Moves n bytes on inside the entry; true when that completed it (the cursor then moves to
  // the start of the next entry). Only when not End().
  bool Incr(int64_t n);
  const core::Error& Err() const { return err_; }
  const Cursor& cursor() const { return cursor_; }

  size_t Count() const { return manifest_.size(); }
  int64_t Size() const { return model::ManifestSize(manifest_); }
  core::Error Validate() const { return model::ValidateManifest(manifest_); }
  void AddEntries(const std::vector<model::Entry>& entries) {
    manifest_.insert(manifest_.end(), entries.begin(), entries.end());
  }
  const model::Manifest& manifest() const { return manifest_; }

 protected:
  model::Manifest manifest_;
  Cursor cursor_;
  core::Error err_;
};

}  // namespace tandrel::transmit
