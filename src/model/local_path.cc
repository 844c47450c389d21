// Lexical helpers for local paths.
#include "model/local_path.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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
    if (part.empty() || part == ".") continue;
    if (part == "..") {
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
  if (getcwd(buf, sizeof buf) == nullptr) {
    return core::Fail(core::Errorf("getwd: {}", std::strerror(errno)));
  }
  return JoinPath({buf, path});
}

}  // namespace tandrel::model

namespace tandrel::model {

core::Error PathError(std::string_view op, std::string_view path, int errno_value) {
  std::string reason = std::strerror(errno_value);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return core::Errorf("{} {}: {}", op, path, reason);
}

}  // namespace tandrel::model
