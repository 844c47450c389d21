// One run of tandrel-term: starts the agent, keeps the view up to date from what it writes,
// and drives it with the front-end protocol for the interactive screen, the line mode, or
// one of the one-shot commands. Everything runs on the calling thread, in one poll loop.
#pragma once

#include <string>
#include <vector>

namespace tandrel::term {

// Exit statuses of tandrel-term.
enum ExitCode {
  kExitOk = 0,
  kExitTransferFailed = 1,  // declined, cancelled, failed, or an offer not delivered
  kExitUsage = 2,           // bad arguments, unknown or ambiguous device, missing path
  kExitAgent = 3,           // the agent could not start or stopped, or the directory is in use
  kExitInterrupted = 130,
};

struct Options {
  enum Mode { kInteractive, kSend, kReceive };
  Mode mode = kInteractive;
  std::string agent;     // the agent's executable; found by FindAgent when empty
  bool screen = false;   // draw the interactive screen (else plain lines)
  bool tty_out = false;  // standard output is a terminal (one-shot progress bar)
  bool tty_in = false;   // standard input is a terminal (questions may be asked)
  // send
  std::string device;
  std::vector<std::string> paths;
  bool wait = false;
  // How long to look for a device not known yet, and, without --wait, for it to connect.
  int64_t find_seconds = 30;
  // receive
  std::string into;
  bool yes = false;
  bool once = false;
};

// Runs until the user quits, the one-shot command is done, or the agent stops; returns the
// process's exit status.
int RunSession(const Options& opts);

}  // namespace tandrel::term
