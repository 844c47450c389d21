// Where the agent keeps its journal and identity: the configuration directory. Called at start
// from the command line's thread, before any task runs; any thread may call it.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace tandrel::store {

// The chosen directory and the error of naming or creating it. The directory is
// TANDREL_CONFIG_DIR when that is set and not empty (used unchanged), else the platform's
// per-user configuration directory joined with "Tandrel". It is created with every missing
// parent (0755). When the directory could be named but not created, both are returned: the
// "info" command prints the name whatever happened.
struct ConfigDir {
  std::string dir;
  core::Error err;
};
ConfigDir GetConfigDir();

// The platform's per-user configuration directory, without "Tandrel": $XDG_CONFIG_HOME or
// ~/.config on Linux, ~/Library/Application Support on macOS.
core::Result<std::string> UserConfigDir();

}  // namespace tandrel::store
