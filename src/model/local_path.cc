// Lexical helpers for local paths.
#include "model/local_path.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "model/entry.h"

namespace tandrel::model {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    // Trace: "a//b/./c/../d/" drops the empty parts and ".", keeps a, b and c, then ".." pops c
    // and d is pushed, giving "a/b/d".
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous kept component unless that is itself a kept "..". At the start
      // of a relative path it is kept, so "../../x" stays as it is, and at the root it is dropped,
      // so "/../x" becomes "/x".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string result = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  // A rooted path never comes out empty because it keeps its "/"; only a relative path that
  // cancels out, like "a/..", returns ".".
  return result.empty() ? "." : result;
}

std::string JoinPath(const std::vector<std::string_view>& parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  return CleanPath(joined);
}

core::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[4096];
  // With a fixed 4096-byte buffer, a longer working directory makes getcwd fail, and that failure
  // is returned as the error.
  if (getcwd(buf, sizeof buf) == nullptr) {
    return core::Fail(core::ErrnoError("getwd", errno));
  }
  return JoinPath({buf, path});
}

core::Error CheckNoNul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return core::Errorf("path [{}] holds a NUL byte", EscapeName(path));
}

std::string EscapeName(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The length is guessed from the lead byte alone, and IsValidUtf8 on that slice decides. A
    // stray continuation byte (10xxxxxx falls to length 4) or a truncated sequence fails and is
    // escaped one byte at a time.
    size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : 4;
    if (c >= 0x80 && i + len <= text.size() && IsValidUtf8(text.substr(i, len))) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    // Bytes reaching here are ASCII or part of a rejected sequence, so controls, DEL and every
    // rejected high byte become \xNN; for example, a lone 0xe9 prints as \xe9.
    if (c < 0x20 || c >= 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

}  // namespace tandrel::model

namespace tandrel::model {

core::Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string reason = core::ErrnoText(errno_value);
  // Lower-cases only an initial ASCII capital, so a reason such as "No such file or directory"
  // reads as in the header's example.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return core::Errorf("{} {}: {}", op, path, reason);
}

}  // namespace tandrel::model
