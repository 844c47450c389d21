// What the user types: commands and device names.
#include "term/command.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "term/text.h"

namespace tandrel::term {
namespace {

// Lowercases byte by byte through unsigned char, so bytes above 127 never reach tolower as
// negative values. UTF-8 letters outside ASCII keep their case.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Accepts a positive decimal that fills the whole string, after stripping leading '#' signs one
// per recursion. So "3" and "#3" give 3, while "0", "-1", "3x" and out-of-range values are
// rejected.
bool Number(const std::string& s, int& out) {
  if (!s.empty() && s.front() == '#') return Number(s.substr(1), out);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && out > 0;
}

}  // namespace

// Built once, on the first call, and shared by the help command.
const std::vector<std::string>& CommandHelp() {
  static const std::vector<std::string> help = {
      "send DEVICE PATH…   offer files and folders to a device (name, unique prefix or id)",
      "accept N [DIR]      accept offer N into DIR (default: ~/Downloads)",
      "decline N           decline offer N",
      "cancel N            stop transfer N",
      "remove N            drop finished transfer N from the list",
      "delete N            delete what failed transfer N had written",
      "name NEW NAME       rename this device",
      "quit                stop the agent and leave",
  };
  return help;
}

// Resets cmd, splits the line into words with SplitWords, and picks the command by its first word
// in lower case. Usage errors name the verb as typed but lowercased.
bool ParseCommand(const std::string& line, Command& cmd, std::string& err) {
  cmd = Command{};
  std::vector<std::string> w;
  // A splitting error leaves its message in err, and the line is rejected.
  if (!SplitWords(line, w, &err)) return false;
  if (w.empty()) return true;
  const std::string verb = Lower(w[0]);
  // The numbered commands need the number in the second word and at most max_args words. Only
  // accept allows three, and its third word becomes dir; for example, "Accept #2 in" gives
  // kAccept, num 2 and dir "in".
  auto numbered = [&](Command::Kind kind, size_t max_args) {
    if (w.size() < 2 || w.size() > max_args || !Number(w[1], cmd.num)) {
      err = "usage: " + verb + (kind == Command::kAccept ? " N [DIR]" : " N") +
            " (N is the transfer's number)";
      return false;
    }
    cmd.kind = kind;
    if (w.size() > 2) cmd.dir = w[2];
    return true;
  };
  if (verb == "send") {
    if (w.size() < 3) {
      err = "usage: send DEVICE PATH…";
      return false;
    }
    cmd.kind = Command::kSend;
    cmd.device = w[1];
    cmd.paths.assign(w.begin() + 2, w.end());
    return true;
  }
  if (verb == "accept") return numbered(Command::kAccept, 3);
  if (verb == "decline") return numbered(Command::kDecline, 2);
  if (verb == "cancel") return numbered(Command::kCancel, 2);
  if (verb == "remove") return numbered(Command::kRemove, 2);
  if (verb == "delete") return numbered(Command::kDelete, 2);
  if (verb == "name") {
    if (w.size() < 2) {
      err = "usage: name NEW NAME";
      return false;
    }
    cmd.kind = Command::kName;
    // Every word after the verb is rejoined with one space between words, so "name my laptop"
    // gives the name "my laptop".
    for (size_t i = 1; i < w.size(); ++i) cmd.name += (i > 1 ? " " : "") + w[i];
    return true;
  }
  if (verb == "help" || verb == "?") {
    cmd.kind = Command::kHelp;
    return true;
  }
  if (verb == "quit" || verb == "exit" || verb == "q") {
    cmd.kind = Command::kQuit;
    return true;
  }
  // The echoed word is cut to 40 columns, so a long paste cannot flood the message.
  err = fmt::format("unknown command \"{}\"; type help", Fit(w[0], 40));
  return false;
}

// Tries matches in order: the full id; then a name equal to the typed text in any case; then a
// name or id that starts with it. Exactly one candidate in the first group that has any is the
// result. This device is never returned.
std::string ResolveDevice(const View& view, const std::string& typed, std::string& err) {
  if (typed.empty()) {
    err = "no device given";
    return "";
  }
  const auto& devs = view.devices();
  // A whole id is taken as it is, before any name is looked at.
  if (devs.count(typed) && typed != view.me()) return typed;
  const std::string want = Lower(typed);
  std::vector<std::string> exact, prefix;
  // Empty names never match by name. Id prefixes are compared with the text as typed, while names
  // are compared in lower case.
  for (const auto& [did, dev] : devs) {
    if (did == view.me()) continue;
    std::string name = Lower(dev.name);
    if (!name.empty() && name == want) {
      exact.push_back(did);
    } else if ((!name.empty() && name.starts_with(want)) || did.starts_with(typed)) {
      prefix.push_back(did);
    }
  }
  // Exact name matches take precedence over prefixes. For example, with devices "Pi" and "Pixel",
  // typing "pi" finds only "Pi"; typing "p" matches both and is ambiguous.
  const std::vector<std::string>& found = exact.empty() ? prefix : exact;
  if (found.size() == 1) return found.front();
  if (found.empty()) {
    err = fmt::format("unknown device \"{}\"", Fit(typed, 40));
    if (!devs.empty()) {
      err += "; known:";
      // Lists every known device, this one included, each cut to 30 columns.
      for (const auto& [did, dev] : devs) err.append(" ").append(Fit(view.DeviceName(did), 30));
    }
    return "";
  }
  err = fmt::format("\"{}\" matches several devices:", Fit(typed, 40));
  for (const auto& did : found) {
    // Appended piece by piece: g++ 12 warns falsely about " " + std::string at -O2.
    err.append(" ").append(Fit(view.DeviceName(did), 30)).append(" (");
    err.append(did.substr(0, 8)).append("…)");
  }
  err += "; type more of the name or the id";
  return "";
}

}  // namespace tandrel::term
