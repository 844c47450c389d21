// Manifest entries: validation, text forms and path helpers. Pure; any thread.
#include "model/entry.h"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "util/bytefmt.h"

namespace tandrel::model {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

}  // namespace

// Empty parts pass here; IsValidName rejects them itself. A leading or trailing blank, a trailing
// dot or any of the listed characters makes a part illegal, e.g. "a." or " a".
bool IsIllegalPart(std::string_view part) {
  if (part.empty()) return false;
  if (IsBlank(part.front()) || IsBlank(part.back()) || part.back() == '.') return true;
  return part.find_first_of("<>/|\\*?:\"") != std::string_view::npos;
}

// Only ASCII controls and DEL count; bytes of 0x80 and above pass and are left to IsValidUtf8.
bool HasControl(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text fails.
    if (text.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Indexed by length: a value below its length's minimum is an overlong form, e.g. C0 80
    // decodes to 0, under 0x80, so it fails; surrogates and values beyond 0x10FFFF fail too.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

bool IsValidName(std::string_view name) {
  return !name.empty() && !IsIllegalPart(name) && !HasControl(name) && IsValidUtf8(name);
}

// Empty parts are kept: "a//b" gives {"a", "", "b"}, "a/" ends with "", and "" gives {""}, so
// Validate rejects such paths through IsValidName.
std::vector<std::string> Split(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      parts.emplace_back(path.substr(start));
      return parts;
    }
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '/';
    out += parts[i];
  }
  return out;
}

core::Error Entry::Validate() const {
  // The cast makes a negative size wrap to a huge value, so it fails the same check.
  if (static_cast<uint64_t>(size) > kMaxFileSize) {
    return core::Errorf("expected file size in range [0, {}], got {}", kMaxFileSize, size);
  }
  if (path.size() > kMaxPathLen) {
    return core::Errorf("expected path length <={}, got {}", kMaxPathLen, path.size());
  }
  for (const std::string& part : Split(path)) {
    if (!IsValidName(part)) {
      return core::Errorf("invalid path [{}] of len {}", path, part.size());
    }
  }
  return {};
}

std::string Entry::String() const {
  return fmt::format("\"{}\" {}", path, util::ByteSize(static_cast<uint64_t>(size)));
}

// Top-level name, with true when the entry lies inside it: "a/b" gives {"a", true}.
std::pair<std::string, bool> Entry::Top() const {
  size_t slash = path.find('/');
  if (slash == std::string::npos) return {path, false};
  return {path.substr(0, slash), true};
}

int64_t ManifestSize(const Manifest& m) {
  int64_t total = 0;
  for (const Entry& e : m) total += e.size;
  return total;
}

core::Error ValidateManifest(const Manifest& m) {
  if (m.empty() || m.size() > kMaxFileCount) {
    return core::Errorf("expected file count in range [0, {}], got {}", kMaxFileCount, m.size());
  }
  // Path to true for a file, false for a directory.
  std::unordered_map<std::string, bool> visited;
  for (const Entry& e : m) {
    if (core::Error err = e.Validate()) return err;
    // A path seen before, whether as a file or as a directory prefix of an earlier entry, fails
    // here.
    if (!visited.emplace(e.path, true).second) {
      return core::Errorf("file/dir collision: {}", e.path);
    }
    // Each prefix from longest to shortest is marked a directory: "a/b/c" marks "a/b" then "a"; a
    // prefix an earlier entry made a file fails.
    for (size_t end = e.path.rfind('/'); end != std::string::npos && end > 0;
         end = e.path.rfind('/', end - 1)) {
      auto [it, added] = visited.emplace(e.path.substr(0, end), false);
      if (!added && it->second) return core::Errorf("file/dir collision: {}", e.path);
    }
  }
  return {};
}

}  // namespace tandrel::model
