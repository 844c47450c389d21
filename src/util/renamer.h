// Renamer: finds a free name for a file or directory by adding " (n)" before its extension.
// A plain value; one thread at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tandrel::util {

class Renamer {
 public:
  // For a file the extension is the part from the last "." after the last "/"; a directory
  // has none.
  Renamer(std::string_view want, bool is_dir);

  // "photo.jpg" for attempt 0, then "photo (1).jpg", "photo (2).jpg"...
  std::string Name() const;
  // Advances to the next attempt and returns its name.
  std::string Next();
  // The first candidate, from the current attempt on, for which taken is false; logs
  // "retry <name>" for each one that is taken. The attempt is kept for the next call.
  std::string FindName(const std::function<bool(const std::string&)>& taken);

  int attempt() const { return attempt_; }

 private:
  std::string base_;
  std::string ext_;
  int attempt_ = 0;
};

inline Renamer NewRenamer(std::string_view want, bool is_dir) { return Renamer(want, is_dir); }

}  // namespace tandrel::util
