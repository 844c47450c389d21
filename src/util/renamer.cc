// Candidate names with a counter.
#include "util/renamer.h"

#include <fmt/format.h>

#include "core/log.h"

namespace tandrel::util {

Renamer::Renamer(std::string_view want, bool is_dir) {
  size_t dot = is_dir ? std::string_view::npos : want.rfind('.');
  size_t slash = want.rfind('/');
  // A dot before the last slash is part of a directory name, so "a.b/c" keeps no extension; a
  // leading dot makes the whole name the extension, ".rc" becoming " (1).rc".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    base_ = want.substr(0, dot);
    ext_ = want.substr(dot);
  } else {
    base_ = want;
  }
}

std::string Renamer::Name() const {
  if (attempt_ == 0) return base_ + ext_;
  return fmt::format("{} ({}){}", base_, attempt_, ext_);
}

std::string Renamer::Next() {
  ++attempt_;
  return Name();
}

std::string Renamer::FindName(const std::function<bool(const std::string&)>& taken) {
  std::string candidate = Name();
  // Calls taken at least once, even at attempt 0, and loops until it answers false.
  while (taken(candidate)) {
    core::Logf("retry {}", candidate);
    candidate = Next();
  }
  return candidate;
}

}  // namespace tandrel::util
