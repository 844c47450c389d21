// Source paths (staging walk, overlap check, free top-level names) and destination names.
// Runs on the main loop, except LocalPath, which transmission tasks call on settled maps.
#include "model/src_paths.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>

#include "core/log.h"
#include "model/local_path.h"
#include "util/renamer.h"

namespace tandrel::model {

namespace {

std::string BaseName(std::string_view abs) {
  size_t slash = abs.rfind('/');
  return std::string(slash == std::string_view::npos ? abs : abs.substr(slash + 1));
}

// Sorted names in a directory, without "." and "..".
core::Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return core::Fail(PathError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int read_errno = errno;
  closedir(d);
  if (read_errno != 0) return core::Fail(PathError("readdirent", dir, read_errno));
  std::sort(names.begin(), names.end());
  return names;
}

// Walks the tree at `root` (not following links) and turns its regular files into entries
// named under `alias`. The walk is bounded: no entry path may pass kMaxPathLen bytes, so no
// directory deeper than that is listed (a bind mount of a parent would otherwise recurse
// without end), and it stops once more than `max_entries` entries are found.
class Walker {
 public:
  Walker(const std::string& root, const std::string& alias, size_t max_entries)
      : root_(root), alias_(alias), max_entries_(max_entries) {}

  core::Result<std::vector<Entry>> Run() {
    std::string base = BaseName(root_);
    if (base.empty()) return core::Fail(core::Errorf("expected base [{}], got [{}]", base, "."));
    if (core::Error err = Visit(root_, base, alias_)) return core::Fail(err);
    return std::move(entries_);
  }

 private:
  // `name` is the last component of `path`; `rel` is the entry path under the alias.
  core::Error Visit(const std::string& path, const std::string& name, const std::string& rel) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return {};  // unreadable: skipped
    bool is_dir = S_ISDIR(st.st_mode);
    if (name.starts_with(".")) {
      if (is_dir) {
        core::Logf("skipping dot dir [{}]\n", EscapeName(path));
      } else {
        core::Logf("skipping dot file [{}]\n", EscapeName(path));
      }
      return {};
    }
    if (!IsValidUtf8(name)) {
      // Its manifest path could not be written faithfully: JSON would replace the bad bytes,
      // and two such names could end up as one path.
      core::Logf("skipping name that is not UTF-8 [{}]\n", EscapeName(path));
      return {};
    }
    if (!S_ISREG(st.st_mode)) {
      core::Logf("skipping non-regular file [{}]\n", EscapeName(path));
      if (!is_dir) return {};
      auto names = ReadDirNames(path);
      if (!names) return {};  // listing unreadable: contents skipped
      for (const std::string& n : *names) {
        std::string child = rel + "/" + n;
        if (child.size() > kMaxPathLen && !n.starts_with(".")) {
          core::Logf("staging: path [{}] is longer than {} bytes\n", EscapeName(child),
                     kMaxPathLen);
          return core::Errorf("file [{}] does not validate", EscapeName(child));
        }
        if (core::Error err = Visit(path + "/" + n, n, child)) return err;
      }
      return {};
    }
    Entry e{rel, static_cast<int64_t>(st.st_size)};
    if (core::Error err = e.Validate()) {
      core::Logf("staging: {}\n", EscapeName(err.Text()));
      return core::Errorf("file [{}] does not validate", EscapeName(e.path));
    }
    if (entries_.size() >= max_entries_) {
      return core::Errorf("too many files: a transfer holds at most {} files", kMaxFileCount);
    }
    core::Logf("{} {} {}", EscapeName(root_), EscapeName(alias_), EscapeName(e.String()));
    entries_.push_back(std::move(e));
    return {};
  }

  const std::string& root_;
  const std::string& alias_;
  size_t max_entries_;
  std::vector<Entry> entries_;
};

}  // namespace

core::Result<std::vector<Entry>> SrcPaths::AddLocal(std::string_view local_path,
                                                    size_t max_entries) {
  if (core::Error err = CheckNoNul(local_path)) return core::Fail(err);
  auto abs = AbsPath(local_path);
  if (!abs) return core::Fail(abs.error());
  // The path is journaled with the transfer and read back at every start: it must survive
  // JSON unchanged.
  if (!IsValidUtf8(*abs)) {
    return core::Fail(core::Errorf("path [{}] is not valid UTF-8", EscapeName(*abs)));
  }
  struct stat st;
  if (stat(abs->c_str(), &st) != 0) return core::Fail(PathError("stat", *abs, errno));
  std::string with_slash = *abs + "/";
  for (const auto& [top, existing] : *this) {
    std::string other = existing + "/";
    if (with_slash.starts_with(other) || other.starts_with(with_slash)) {
      return core::Fail(
          core::Errorf("path [{}] collides with existing path [{}]", with_slash, existing));
    }
  }
  std::string alias =
      util::Renamer(BaseName(*abs), S_ISDIR(st.st_mode)).FindName([this](const std::string& n) {
        return contains(n);
      });
  auto entries = Walker(*abs, alias, max_entries).Run();
  if (!entries) return entries;
  emplace(alias, *abs);
  return entries;
}

std::string SrcPaths::LocalPath(std::string_view rel_path) const {
  std::vector<std::string> parts = Split(rel_path);
  auto it = find(parts.front());
  if (it == end()) return "";
  std::vector<std::string_view> join{it->second};
  join.insert(join.end(), parts.begin() + 1, parts.end());
  return JoinPath(join);
}

core::Error MustBeDir(std::string_view path) {
  std::string p(path);
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return PathError("stat", p, errno);
  if (!S_ISDIR(st.st_mode)) return core::Errorf("expected dir: {}", p);
  return {};
}

core::Result<TopNameMap> TopNames(const Manifest& manifest, std::string_view dir) {
  if (core::Error err = MustBeDir(dir)) return core::Fail(err);
  auto names = ReadDirNames(std::string(dir));
  if (!names) return core::Fail(names.error());
  std::set<std::string> taken(names->begin(), names->end());
  TopNameMap chosen;
  for (const Entry& e : manifest) {
    auto [top, is_dir] = e.Top();
    if (chosen.contains(top)) continue;
    std::string name = util::Renamer(top, is_dir).FindName([&](const std::string& n) {
      return taken.contains(n);
    });
    taken.insert(name);
    chosen.emplace(top, std::move(name));
  }
  return chosen;
}

std::string DstPaths::LocalPath(std::string_view rel_path) const {
  std::vector<std::string> parts = Split(rel_path);
  auto it = top_names.find(parts.front());
  if (it == top_names.end()) return "";
  std::vector<std::string_view> join{dir, it->second};
  join.insert(join.end(), parts.begin() + 1, parts.end());
  return JoinPath(join);
}

core::Error DstPaths::Augment(const Manifest& manifest) {
  auto abs = AbsPath(dir);
  if (!abs) return abs.error();
  dir = *abs;
  auto names = TopNames(manifest, dir);
  if (!names) return names.error();
  top_names = std::move(*names);
  return {};
}

}  // namespace tandrel::model
