// tandrel-term: a terminal front end that runs the tandrel agent as its child process and
// talks to it only through the front-end protocol. Runs on the process's main thread.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "term/session.h"
#include "term/text.h"

namespace {

using namespace tandrel::term;

// The text may contain arguments the user typed, so it goes through Sanitize. Returning kExitUsage
// lets main return the call's result directly.
int Usage(const std::string& text) {
  std::fprintf(stderr, "tandrel-term: %s\n", Sanitize(text).c_str());
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App cli(
      "A terminal front end for the tandrel agent: shows devices and transfers, sends "
      "and receives files.",
      "tandrel-term");
  // The CLI bindings below fill the options as parsing proceeds; mode and the terminal fields are
  // set after parsing succeeds.
  Options o;
  cli.add_option("--agent", o.agent,
                 "the agent's executable (default: $TANDREL_AGENT, else tandrel beside this "
                 "program, else tandrel on PATH)");
  CLI::App* send = cli.add_subcommand("send", "offer files and folders to a device, then leave");
  send->add_option("device", o.device, "the receiving device: its name, a unique prefix, or id")
      ->required();
  send->add_option("paths", o.paths, "files and folders to send")->required();
  send->add_flag("--wait", o.wait,
                 "stay until the transfer has ended; the exit status says how it ended");
  send->add_option("--timeout", o.find_seconds,
                   "seconds to wait for a device never seen before to be found, and without "
                   "--wait for the device to connect (default 30)");
  CLI::App* recv = cli.add_subcommand("receive", "accept offers from your other devices");
  recv->add_option("--into", o.into, "where received files go (default: ~/Downloads)");
  recv->add_flag("--yes,-y", o.yes, "accept every offer without asking");
  recv->add_flag("--once", o.once, "leave after the first accepted transfer has ended");
  cli.require_subcommand(0, 1);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // cli.exit prints the help or the error and gives its code: 0, as for --help, exits 0, and any
    // other code becomes kExitUsage.
    return cli.exit(e) == 0 ? 0 : kExitUsage;
  }

  o.tty_in = ::isatty(0);
  o.tty_out = ::isatty(1);
  const char* term = std::getenv("TERM");
  // Any NO_COLOR value counts, even an empty one, as does TERM set to exactly "dumb".
  bool plain = std::getenv("NO_COLOR") != nullptr || (term && std::string(term) == "dumb");
  if (send->parsed()) {
    o.mode = Options::kSend;
    for (const auto& p : o.paths) {
      struct stat st {};
      // lstat does not follow a final symbolic link, so a link whose target is missing still
      // counts as present and is offered.
      if (::lstat(Absolute(p).c_str(), &st) != 0) return Usage("no such file or directory: " + p);
    }
  } else if (recv->parsed()) {
    o.mode = Options::kReceive;
    if (!o.into.empty()) {
      struct stat st {};
      // stat follows links, so a symbolic link to a directory is accepted as the destination.
      if (::stat(Absolute(o.into).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return Usage("not a directory: " + o.into);
      }
    }
    // Without --yes each offer is confirmed on the terminal, so a receive from a pipe is refused
    // before any session starts.
    if (!o.yes && !o.tty_in) {
      return Usage("standard input is not a terminal, so no offer can be confirmed; use --yes");
    }
  } else {
    // The full screen is used only with no subcommand, both standard input and output on a
    // terminal, and colour allowed.
    o.screen = o.tty_in && o.tty_out && !plain;
  }
  // Progress bars redrawn in place need a terminal that understands them.
  if (plain) o.tty_out = false;
  // The session's result is the process's exit status.
  return RunSession(o);
}
