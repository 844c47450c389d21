// The tandrel command line: registers every message type, then runs the agent (no command) or
// prints what it would use from its environment ("info"). Runs on the process's main thread;
// the interrupt watcher is the one other thread it starts.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "app/app.h"
#include "core/log.h"
#include "core/responder.h"
#include "model/suggested.h"
#include "store/config_dir.h"

namespace {

using namespace tandrel;

constexpr size_t kBusSize = 1024;

int g_interrupts[2] = {-1, -1};

void OnInterrupt(int) {
  char c = 1;
  (void)!::write(g_interrupts[1], &c, 1);
}

// A context that is cancelled by the first SIGINT. The handler is installed with
// SA_RESETHAND, so the first signal also restores the default action and a second one ends
// the process at once, whatever the shutdown is doing.
core::Context InterruptContext() {
  auto [ctx, cancel] = core::Context().WithCancel();
  if (::pipe2(g_interrupts, O_CLOEXEC) != 0) return ctx;
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  std::thread([cancel = cancel] {
    char c;
    while (::read(g_interrupts[0], &c, 1) < 0 && errno == EINTR) {
    }
    cancel();
  }).detach();
  return ctx;
}

core::Error RunAgent(const core::Context& parent, bool debug) {
  core::InitStyles();
  core::Context root = core::Context::NewContext(parent, kBusSize);
  auto wrapper = app::NewAppWrapper(root, debug);
  if (!wrapper) return wrapper.error();
  return core::Main(root, **wrapper);
}

core::Error Info() {
  auto info = model::Suggested();
  if (!info) return info.error();
  store::ConfigDir dir = store::GetConfigDir();  // its error is not ours to report here
  std::printf("config dir: %s\n", dir.dir.c_str());
  std::printf("suggested owner: %s\n", info->owner.c_str());
  std::printf("suggested device name: %s\n", info->name.c_str());
  std::printf("suggested device variant: %s\n", info->variant.c_str());
  std::printf("suggested device color: %s\n", info->color.c_str());
  return {};
}

core::Error RunCommandLine(const core::Context& ctx, int argc, char** argv) {
  CLI::App cli("run the tandrel agent", "tandrel");
  bool debug = false;
  cli.add_flag("--debug", debug, "in debug mode, stdout is suppressed");
  CLI::App* info = cli.add_subcommand("info", "show info tandrel would use from the environment");
  info->alias("i");
  cli.require_subcommand(0, 1);
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    cli.exit(e);
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return {};
    return core::Error::New(e.what());
  }
  if (info->parsed()) return Info();
  return RunAgent(ctx, debug);
}

}  // namespace

int main(int argc, char** argv) {
  app::RegisterAllMessages();
  core::InitStyles();
  // A front end that closes our standard output must turn the next write into an error that
  // ends the agent in order, not into a signal that kills it mid-way.
  ::signal(SIGPIPE, SIG_IGN);

  core::Context interrupt = InterruptContext();
  core::Error result = RunCommandLine(interrupt, argc, argv);
  core::Logf("main finished: {}", result);
  std::fflush(stdout);
  // The standard-input reader may still be blocked in read(2); it is not waited for. The exit
  // status is 0 whatever the result, except when another agent holds the configuration
  // directory: a front end must not take that refusal for a run that ended.
  std::_Exit(result.Is(app::ErrDirInUse) ? 1 : 0);
}
