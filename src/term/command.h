// What the user types: commands of the interactive screen and device names. Pure; any thread.
#pragma once

#include <string>
#include <vector>

#include "term/view.h"

namespace tandrel::term {

struct Command {
  enum Kind { kNone, kSend, kAccept, kDecline, kCancel, kRemove, kDelete, kName, kHelp, kQuit };
  Kind kind = kNone;
  std::string device;              // send
  std::vector<std::string> paths;  // send
  int num = 0;                     // accept, decline, cancel, remove, delete
  std::string dir;                 // accept; empty for the default
  std::string name;                // name
};

// Parses one line. An empty line gives kNone without an error; a line that is not a
// command gives false and a message for the user.
bool ParseCommand(const std::string& line, Command& cmd, std::string& err);

// The usage text of the interactive commands, one line per command.
const std::vector<std::string>& CommandHelp();

// Finds a device other than this one by what the user typed: its whole id, its name (any
// letter case), or the unique beginning of a name or an id. Returns the device id, or empty
// with a message in err ("unknown device…", "… matches several devices: …").
std::string ResolveDevice(const View& view, const std::string& typed, std::string& err);

}  // namespace tandrel::term
