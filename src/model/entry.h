// Manifest entries and manifests: relative paths with "/" separators and sizes, their
// validation and the small path helpers. Values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tandrel::model {

inline constexpr uint64_t kMaxFileSize = uint64_t{1} << 47;  // 128 TiB
inline constexpr size_t kMaxPathLen = 256;                   // bytes
inline constexpr size_t kMaxFileCount = 1024;

// True when a path component begins with whitespace, holds any of < > / | \ * ? : " or ends
// with a dot or whitespace (whitespace: space, tab, newline, carriage return, form feed). The
// same as searching (^\s)|[<>/|\\*?:"]|([.\s]$), without a regular-expression engine.
bool IsIllegalPart(std::string_view part);
// True when the text holds a control character (bytes 0x00 to 0x1f and 0x7f). A NUL would cut
// the name short in every system call, and the others make names that cannot be told apart
// in a list or a log.
bool HasControl(std::string_view text);
// True when the text is well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF). JSON carries only such text, so other names would arrive as something else.
bool IsValidUtf8(std::string_view text);
// A single path component that may name a file: non-empty, legal, no control characters and
// well-formed UTF-8. Never ".", ".." or anything holding "/".
bool IsValidName(std::string_view name);

// Splits a manifest path at every "/"; an empty text gives one empty component.
std::vector<std::string> Split(std::string_view path);
// Joins components with "/".
std::string Join(const std::vector<std::string>& parts);

struct Entry {
  std::string path;
  int64_t size = 0;

  // Checks size, path length and every component (IsValidName); the first failing rule
  // decides.
  core::Error Validate() const;
  // "\"<path>\" <size in short byte form>".
  std::string String() const;
  // The first component, and whether the path has more than one (then it is a directory).
  std::pair<std::string, bool> Top() const;

  friend bool operator==(const Entry&, const Entry&) = default;

  TANDREL_JSON_FIELDS(core::json::Field("path", &Entry::path),
                      core::json::Field("size", &Entry::size))
};

// The entries in streaming order: a transfer's data is their contents concatenated.
using Manifest = std::vector<Entry>;

// Sum of the entries' sizes.
int64_t ManifestSize(const Manifest& m);
// Count between 1 and 1024, every entry valid, no repeated path and no file/dir collision.
core::Error ValidateManifest(const Manifest& m);

}  // namespace tandrel::model
