// The configuration directory: chosen from the environment and created on demand.
#include "store/config_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tandrel::store {
namespace {

// An unset variable and an empty one both give "", and callers treat both as absent.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// mkdir -p with mode 0755 (under the umask); an existing directory is fine.
core::Error MkdirAll(const std::string& dir) {
  struct stat st {};
  // An existing path is accepted only when it is a directory.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return core::Errorf("mkdir {}: not a directory", dir);
  }
  // Parents are created first. The recursion stops at "/", whose parent is itself, or at a
  // relative first component, whose parent is empty; "/a/b" checks "/a", then "/".
  std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!parent.empty() && parent != dir) {
    if (core::Error e = MkdirAll(parent)) return e;
  }
  // EEXIST is tolerated for a directory created by someone else between the stat and the mkdir.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return core::ErrnoError("mkdir " + dir, errno);
  }
  return {};
}

}  // namespace

core::Result<std::string> UserConfigDir() {
#if defined(__APPLE__)
  std::string home = Env("HOME");
  if (home.empty()) return core::Fail(core::Error::New("$HOME is not defined"));
  return home + "/Library/Application Support";
#else
  std::string dir = Env("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    // A relative $XDG_CONFIG_HOME is an error; the code does not fall back to $HOME.
    if (dir.front() != '/') {
      return core::Fail(core::Error::New("path in $XDG_CONFIG_HOME is relative"));
    }
    return dir;
  }
  std::string home = Env("HOME");
  if (home.empty()) {
    return core::Fail(core::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return home + "/.config";
#endif
}

ConfigDir GetConfigDir() {
  ConfigDir out;
  out.dir = Env("TANDREL_CONFIG_DIR");
  if (out.dir.empty()) {
    auto base = UserConfigDir();
    if (!base) {
      out.err = base.error();
      return out;
    }
    out.dir = (std::filesystem::path(*base) / "Tandrel").string();
  }
  // The directory name is kept in out.dir even when creating it fails.
  if (core::Error e = MkdirAll(out.dir)) out.err = e;
  return out;
}

}  // namespace tandrel::store
