// One run of tandrel-term: the poll loop over the agent's pipes, the user's input and
// signals, and the four ways of using it (screen, lines, send, receive).
#include "term/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "term/agent.h"
#include "term/command.h"
#include "term/screen.h"
#include "term/text.h"
#include "term/view.h"

namespace tandrel::term {
namespace {

using nlohmann::json;

constexpr int64_t kRedrawMs = 200;  // the screen is redrawn at most 5 times a second
// The poll timeout, and with it the longest time between two OnTick calls.
constexpr int64_t kTickMs = 250;
constexpr int64_t kLingerMs = 1000;  // after delivering an offer, before stopping
constexpr int64_t kStopMs = 10000;   // for the agent to stop after app:exit
// The most screen notices kept; older ones drop from the front.
constexpr size_t kMaxNotices = 200;
// Caps the typed line in screen mode and the unfinished line buffered in line mode.
constexpr size_t kMaxInput = 4096;

// A self-pipe: OnSignal writes the signal number into it, and Loop reads it among its other
// descriptors.
int g_signal_pipe[2] = {-1, -1};

// Does only a write, which may be called from a signal handler, and saves and restores errno so
// the interrupted code sees its own value. Both ends are non-blocking, so a full pipe drops the
// byte instead of blocking the handler.
void OnSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  (void)!::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

// Monotonic milliseconds for deadlines and redraw timing; not wall-clock time.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Wall-clock time of day, used only to stamp screen notices.
std::string Clock() {
  std::time_t t = std::time(nullptr);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", std::localtime(&t));
  return buf;
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The part of an agent log line after the message's type id: the reason it gave.
std::string Reason(const std::string& log_line, const std::string& type) {
  size_t at = log_line.rfind("] " + type);
  if (at == std::string::npos) return Fit(StripSgr(log_line), 200);
  std::string rest = StripSgr(log_line.substr(at + 2 + type.size()));
  while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
  return Fit(rest.empty() ? "refused" : rest, 200);
}

// "album, notes.txt (3 files, 1.2M)": what an offer holds.
std::string Contents(const TransferView& t) {
  return TopNames(t, 60) + " (" + std::to_string(t.manifest.size()) +
         (t.manifest.size() == 1 ? " file, " : " files, ") + Size(t.total) + ")";
}

// Raw keyboard input for the screen; restores the terminal on destruction.
class RawMode {
 public:
  // Saves the current settings, then turns off echo, canonical mode, signal keys (so Ctrl-C
  // reaches OnKeys as byte 3), CR-to-NL translation and flow control. With VMIN 1 and VTIME 0,
  // each read returns as soon as a byte is there. fd_ is set only on success, so Leave restores
  // only what was changed.
  bool Enter(int fd) {
    if (::tcgetattr(fd, &saved_) != 0) return false;
    termios raw = saved_;
    raw.c_iflag &= ~(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
    raw.c_lflag &= ~(ECHO | ICANON | IEXTEN | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSAFLUSH also discards input typed before the switch.
    if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return false;
    fd_ = fd;
    return true;
  }
  void Leave() {
    if (fd_ >= 0) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    fd_ = -1;
  }
  ~RawMode() { Leave(); }

 private:
  int fd_ = -1;
  termios saved_{};
};

// Writes until every byte is out, retrying on EINTR; any other failure drops the rest silently.
void WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += n;
  }
}

// All state lives on one thread. Commands to the agent go through Cmd, and their callbacks run
// from OnAgentLine when the matching app:reset arrives, so nested callbacks can queue further
// commands.
class Session {
 public:
  explicit Session(const Options& o) : o_(o) {}
  int Run();

 private:
  using Done = std::function<void(bool echoed, const json& echo)>;
  // One command sent to the agent: type and tid pick out its echo, echoed and echo record whether
  // and with what data it came, and done runs at the next app:reset.
  struct Pending {
    std::string type, tid;
    bool echoed = false;
    json echo;
    Done done;
  };
  // A question waiting for its answer; the next input line answers the one at the front.
  struct Question {
    std::string text;
    std::function<void(const std::string&)> answer;
  };

  bool Prepare();
  void Loop();
  void OnAgentLine(const std::string& line);
  void OnEvent(const Event& ev);
  void OnReady();
  void BeginSetup();
  void FinishSetup(const std::string& name);
  void AfterSetup();
  void OnLine(const std::string& line);
  void OnKeys(const char* p, size_t n);
  void OnTick();
  void OnSignalByte(int sig);
  void Interrupt();
  void Quit(int code);
  void QuitIfInputDone();
  void RunHeldLines();
  void AgentEnded();

  void Execute(const Command& c);
  void Cmd(const std::string& type, const json& data, Done done = nullptr);
  void Refused(const std::string& what, const std::string& type);
  void StartSend(const std::string& did, const std::vector<std::string>& paths,
                 std::function<void(bool ok, const std::string& tid)> done);
  void NextSend();
  std::string DefaultDir();
  bool UsableDir(const std::string& dir, bool create, std::string& err);

  // Send and receive.
  void TryResolve();
  void CheckDelivered();
  void Offer(const TransferView& t);
  void AcceptFor(const std::string& tid, const std::string& dir);
  void CheckSettled();

  void Notice(const std::string& text);
  void Error(const std::string& text);
  void Ask(const std::string& question, std::function<void(const std::string&)> answer);
  void ShowQuestion();
  void Progress(const TransferView& t);
  void EndProgressLine();
  void Draw(bool force);
  void EnterScreen();
  void LeaveScreen();

  Options o_;
  AgentProc agent_;
  View view_;
  std::string config_dir_;
  int lock_fd_ = -1;
  RawMode raw_;
  bool screen_on_ = false;
  // Set by anything that changes what the screen shows; Draw clears it.
  bool dirty_ = true;
  int64_t last_draw_ = 0;
  std::deque<std::string> notices_;
  std::string input_;
  std::string in_buf_;  // line mode: bytes of standard input not yet a whole line
  bool stdin_open_ = true;
  std::deque<Question> questions_;
  // Keeps the front question from being printed twice.
  bool question_shown_ = false;
  std::deque<Pending> pending_;
  // True from the first staging command until the transfer is created or the send fails. Commands
  // typed meanwhile are held, and further sends queue.
  bool sending_ = false;
  std::deque<std::function<void()>> send_queue_;
  bool progress_open_ = false;
  std::set<std::string> announced_;  // transfers whose end was announced

  bool quitting_ = false;
  int exit_code_ = kExitOk;
  // Once quitting, Loop kills the agent when this time has passed.
  int64_t quit_deadline_ = 0;
  // Counts SIGINT, SIGTERM, SIGHUP and Ctrl-C; the second one kills the agent.
  int interrupts_ = 0;
  bool setup_done_ = false;
  // Set on a first start with no identity yet; the next device:identify with an empty src starts
  // the setup.
  bool awaiting_identity_ = false;
  std::deque<std::string> early_lines_;  // commands held until the agent is ready for them

  // One-shot state.
  int64_t find_deadline_ = 0;
  bool looking_noted_ = false;
  std::string target_;  // send: the receiving device
  std::string tid_;     // send: the transfer offered
  int64_t deliver_deadline_ = 0;
  // 0 until the target has been seen connected after the offer was made.
  int64_t linger_until_ = 0;
  std::string into_;               // receive: the destination directory
  std::set<std::string> handled_;  // receive: transfers this run accepted or resumes
  // Set once this receive run has taken an offer; with --once, later offers are left alone.
  bool took_one_ = false;
};

// The order matters: the screen is left before the progress line is ended, so that output lands on
// the normal screen. The lock file is closed last, which releases the flock.
int Session::Run() {
  if (!Prepare()) return exit_code_;
  if (o_.screen) EnterScreen();
  Loop();
  LeaveScreen();
  EndProgressLine();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  return exit_code_;
}

// In order: ask the agent for its configuration directory, take the front-end lock there, install
// the signal pipe and handlers, then start the agent. On any failure a message goes to stderr,
// exit_code_ is set, and Run returns at once.
bool Session::Prepare() {
  if (o_.agent.empty()) o_.agent = FindAgent();
  std::map<std::string, std::string> info;
  // Running `agent info` first tells which directory the lock belongs in before the long-running
  // agent starts.
  if (auto err = AgentInfo(o_.agent, info)) {
    std::fprintf(stderr, "tandrel-term: cannot run the agent: %s\n", Sanitize(*err).c_str());
    exit_code_ = kExitAgent;
    return false;
  }
  config_dir_ = info["config dir"];
  // Two agents on one configuration directory would write one journal at once, so only one
  // front end may run there; the lock goes with this process, however it ends.
  std::string lock_path = config_dir_ + "/frontend.lock";
  // The descriptor stays open for the whole run, because the flock lasts as long as it does.
  // O_CLOEXEC keeps it out of the agent.
  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) {
    std::fprintf(stderr, "tandrel-term: %s: %s\n", Sanitize(lock_path).c_str(),
                 std::strerror(errno));
    exit_code_ = kExitAgent;
    return false;
  }
  // A non-blocking exclusive lock fails at once if another process holds it. The pid written by
  // that process is then read for the message.
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    char buf[32] = {};
    ssize_t n = ::pread(lock_fd_, buf, sizeof buf - 1, 0);
    // The read is capped at 31 bytes; trailing newline and '?' characters are trimmed from what is
    // shown.
    std::string pid = n > 0 ? Sanitize(std::string(buf, n)) : "?";
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == '?')) pid.pop_back();
    std::fprintf(stderr,
                 "tandrel-term: another front end (process %s) is already running the agent "
                 "on %s; stop it first, or set TANDREL_CONFIG_DIR to use another directory\n",
                 pid.c_str(), Sanitize(config_dir_).c_str());
    exit_code_ = kExitAgent;
    return false;
  }
  std::string me = std::to_string(::getpid()) + "\n";
  // The file is emptied and rewritten with this process's pid, for the message another front end
  // prints.
  if (::ftruncate(lock_fd_, 0) == 0) (void)!::pwrite(lock_fd_, me.data(), me.size(), 0);

  // Both ends are non-blocking: the handler's write cannot block, and a read when empty returns at
  // once.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    exit_code_ = kExitAgent;
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART resumes most interrupted calls. poll may still fail with EINTR, which Loop
  // tolerates.
  sa.sa_flags = SA_RESTART;
  // Window changes redraw the screen; the other three go through Interrupt. SIGPIPE is ignored
  // below, so writes to a gone agent fail with an error instead.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) ::sigaction(s, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Started only after the lock is held, so that two agents never run on one directory through
  // this front end.
  if (auto err = agent_.Start(o_.agent, {})) {
    std::fprintf(stderr, "tandrel-term: %s\n", Sanitize(*err).c_str());
    exit_code_ = kExitAgent;
    return false;
  }
  if (o_.mode == Options::kSend) find_deadline_ = NowMs() + o_.find_seconds * 1000;
  // Standard input is read only where it carries commands or answers.
  bool reads_stdin =
      o_.mode == Options::kInteractive || (o_.mode == Options::kReceive && !o_.yes && o_.tty_in);
  // Standard input is read only in the interactive mode, or in receive mode when answers are asked
  // at a terminal; elsewhere it is never polled.
  stdin_open_ = reads_stdin;
  // Non-blocking, so a read after poll never stalls the loop.
  if (reads_stdin) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
  return true;
}

// The poll set is rebuilt every round because standard input comes and goes. Within a round:
// signals first, then the agent's stderr before its stdout, so log lines that arrived in the same
// round are in tail_ before replies that may need them, then user input. After that come the end
// checks and a tick.
void Session::Loop() {
  bool out_open = true, err_open = true;
  for (;;) {
    pollfd fds[4];
    int n = 0;
    int i_out = -1, i_err = -1, i_in = -1;
    if (out_open) {
      i_out = n;
      fds[n++] = {agent_.out_fd(), POLLIN, 0};
    }
    if (err_open) {
      i_err = n;
      fds[n++] = {agent_.err_fd(), POLLIN, 0};
    }
    int i_sig = n;
    fds[n++] = {g_signal_pipe[0], POLLIN, 0};
    // Outside the interactive mode standard input only answers questions: what is typed
    // before one is asked stays in the terminal until then.
    if (stdin_open_ && !quitting_ && (o_.mode == Options::kInteractive || !questions_.empty())) {
      i_in = n;
      fds[n++] = {0, POLLIN, 0};
    }
    // Returns at least every kTickMs, so ticks, deadlines and redraws run even when nothing
    // arrives.
    int rc = ::poll(fds, n, static_cast<int>(kTickMs));
    // Any poll error other than EINTR ends the loop; the agent is then waited for or killed below.
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0) {
      if (i_sig >= 0 && (fds[i_sig].revents & POLLIN)) {
        char sigs[16];
        ssize_t k = ::read(g_signal_pipe[0], sigs, sizeof sigs);
        // Each byte is one signal number written by OnSignal.
        for (ssize_t j = 0; j < k; ++j) OnSignalByte(sigs[j]);
      }
      // Any revents, including a hangup, lead to a read, so the end of the stream is noticed.
      if (i_err >= 0 && fds[i_err].revents) err_open = agent_.ReadErr();
      if (i_out >= 0 && fds[i_out].revents) {
        std::vector<std::string> lines;
        out_open = agent_.ReadOut(lines);
        for (const auto& line : lines) OnAgentLine(line);
      }
      if (i_in >= 0 && fds[i_in].revents) {
        char buf[4096];
        ssize_t k = ::read(0, buf, sizeof buf);
        if (k > 0) {
          // On the screen, bytes are keys, edited into input_. In line mode they are split into
          // lines.
          if (screen_on_) {
            OnKeys(buf, k);
          } else {
            in_buf_.append(buf, k);
            size_t nl;
            // While quitting, the remaining lines stay in in_buf_ unread.
            while ((nl = in_buf_.find('\n')) != std::string::npos && !quitting_) {
              std::string line = in_buf_.substr(0, nl);
              in_buf_.erase(0, nl + 1);
              // Lines ending in CRLF are accepted too.
              if (!line.empty() && line.back() == '\r') line.pop_back();
              OnLine(line);
            }
            // A line with no newline that grows past kMaxInput is discarded.
            if (in_buf_.size() > kMaxInput) in_buf_.clear();
          }
        } else if (k == 0 || (errno != EAGAIN && errno != EINTR)) {
          // End of input, or a read error other than EAGAIN or EINTR.
          stdin_open_ = false;
          // A last line without a newline still counts as a line.
          if (!in_buf_.empty()) OnLine(std::exchange(in_buf_, ""));
          // In the one-shot modes stdin only answers questions, so its end means the question can
          // never be answered.
          if (o_.mode != Options::kInteractive) {
            Error("standard input ended; nothing more can be confirmed");
            Quit(kExitUsage);
          }
          QuitIfInputDone();
        }
      }
    }
    if (!out_open) {
      // The agent closed its output: it is ending. Take its last log lines first.
      while (err_open && agent_.ReadErr()) {
        pollfd pe{agent_.err_fd(), POLLIN, 0};
        // Waits up to a second at a time for more log lines, and stops as soon as stderr is quiet
        // or has ended.
        if (::poll(&pe, 1, 1000) <= 0) break;
      }
      err_open = false;
      // A requested quit is not reported as a failure; otherwise AgentEnded prints why.
      if (!quitting_) AgentEnded();
      break;
    }
    // The agent did not close its output within kStopMs of app:exit, or a second interrupt set the
    // deadline to 0.
    if (quitting_ && NowMs() > quit_deadline_) {
      agent_.Kill();
      break;
    }
    OnTick();
  }
  // Waits 3 s after a requested quit and 2 s otherwise, then kills the agent and waits once more.
  if (!agent_.Wait(quitting_ ? 3000 : 2000)) {
    agent_.Kill();
    agent_.Wait(2000);
  }
}

// Lines that are not JSON objects are ignored. The view is updated first, then the pending command
// is matched, then events are handled, so callbacks and handlers see the new state.
void Session::OnAgentLine(const std::string& line) {
  json env = json::parse(line, nullptr, false);
  if (env.is_discarded() || !env.is_object()) return;
  std::string type = env.value("type", "");
  const json data = env.contains("data") && env["data"].is_object() ? env["data"] : json::object();
  // A missing or non-object data counts as an empty object, so the lookups below never throw on
  // its type.
  std::vector<Event> events = view_.Apply(env, NowMs());

  // The echo of the oldest command not yet confirmed, and its marker.
  if (!pending_.empty()) {
    Pending& p = pending_.front();
    // Cmd sends an app:reset after each command, and the first one to arrive completes the oldest
    // pending command. done learns whether the command's echo came before it.
    if (type == "app:reset") {
      Pending done = std::move(p);
      pending_.pop_front();
      if (done.done) done.done(done.echoed, done.echo);
      // A completed command may free held lines, and in line mode the end of input may now end the
      // session.
      RunHeldLines();
      QuitIfInputDone();
    } else if (!p.echoed && type == p.type &&
               (!data.contains("src") || data.value("src", "x").empty()) &&
               (p.tid.empty() || data.value("tid", "") == p.tid)) {
      // An echo counts once, and only if it has the command's type, an absent or empty src and,
      // when the command named a tid, the same tid.
      p.echoed = true;
      p.echo = data;
    }
  }
  for (const auto& ev : events) OnEvent(ev);
  // Unlike the echo check, this needs src present and empty; a line with no src gives "x" and does
  // not count.
  if (awaiting_identity_ && type == "device:identify" && data.value("src", "x").empty()) {
    awaiting_identity_ = false;
    BeginSetup();
  }
  dirty_ = true;
}

// Handles view events only after the replay; the ready event itself triggers the setup. Each event
// is announced, updates the one-shot flow or draws progress as the mode needs, and every event
// ends with a check for finished transfers.
void Session::OnEvent(const Event& ev) {
  if (ev.kind == Event::kReady) {
    OnReady();
    return;
  }
  if (!view_.ready()) return;  // the replay: shown as a whole once it has ended
  // t is null when the event names no transfer or one the view does not know.
  const TransferView* t = ev.key.empty() ? nullptr : view_.Transfer(ev.key);
  bool interactive = o_.mode == Options::kInteractive;
  switch (ev.kind) {
    case Event::kDevice:
      if (interactive && ev.type == "device:identify") {
        Notice(DeviceLabel(view_, ev.key) + " is known");
      }
      // A newly known device may be the target that TryResolve is still looking for.
      if (o_.mode == Options::kSend && tid_.empty() && setup_done_) TryResolve();
      break;
    case Event::kConnected:
    case Event::kDisconnected:
      if (interactive) {
        Notice(DeviceLabel(view_, ev.key) +
               (ev.kind == Event::kConnected ? " connected" : " disconnected"));
      }
      // A connect may complete a delivery, and a disconnect may leave the offer waiting.
      if (o_.mode == Options::kSend) CheckDelivered();
      break;
    case Event::kCreated:
      if (!t) break;
      if (!t->out) {
        if (interactive) {
          Notice(DeviceLabel(view_, t->peer) + " offers " + Contents(*t) + ": accept " +
                 std::to_string(t->num) + " [DIR] or decline " + std::to_string(t->num));
        } else if (o_.mode == Options::kReceive && setup_done_) {
          Offer(*t);
        }
      }
      break;
    case Event::kAccepted:
      if (t && interactive && t->out) {
        Notice("#" + std::to_string(t->num) + " accepted by " + DeviceLabel(view_, t->peer));
      }
      break;
    case Event::kProgress:
      if (t) Progress(*t);
      break;
    case Event::kDeleted:
      if (t && interactive) {
        std::string s =
            "#" + std::to_string(t->num) + ": deleted " + std::to_string(t->deleted.size());
        for (const auto& f : t->delete_failed) s += "; could not delete " + Fit(f, 80);
        Notice(s);
      }
      break;
    default:
      break;
  }
  // Any event may have finished a transfer.
  CheckSettled();
}

// Picks one of three paths: setup done on an earlier run goes straight to AfterSetup; with no
// identity yet, it waits for device:identify; otherwise the setup begins now.
void Session::OnReady() {
  // What the replay showed is history: its ends are not announced again.
  for (const auto& t : view_.transfers()) {
    if (t.finished) announced_.insert(t.tid);
  }
  if (view_.setup_seen()) {
    AfterSetup();
  } else if (view_.me_info_raw().empty()) {
    awaiting_identity_ = true;  // on a first start the suggestion follows db:finished
  } else {
    BeginSetup();
  }
}

// The name is asked only in the interactive mode at a terminal; otherwise the suggested name is
// taken without asking.
void Session::BeginSetup() {
  std::string suggested = view_.me_info().name;
  if (o_.mode == Options::kInteractive && o_.tty_in) {
    Notice("First start: this device needs a name that your other devices will show.");
    Ask("Device name [" + Fit(suggested, 40) + "]: ", [this, suggested](const std::string& a) {
      // An answer that Sanitize would change (it holds control characters) is rejected in favor of
      // the suggestion, as is one that is empty after trimming spaces.
      std::string name = Sanitize(a) == a ? a : std::string();
      while (!name.empty() && name.back() == ' ') name.pop_back();
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      FinishSetup(name.empty() ? suggested : name);
    });
    return;
  }
  FinishSetup(suggested);
}

// device:identify is sent only when the name differs. Both commands become pending, so lines typed
// meanwhile stay held until the agent has answered them.
void Session::FinishSetup(const std::string& name) {
  if (name != view_.me_info().name) {
    json info = view_.me_info_raw();
    info["name"] = name;
    Cmd("device:identify", {{"info", info}});
  }
  Cmd("app:setup", json::object());
  Notice("This device is called \"" + Fit(name, 60) + "\" (change it with: " +
         (o_.mode == Options::kInteractive ? "name NEW NAME" : "tandrel-term, then name NEW NAME") +
         ").");
  // Called before the agent answers; pending_ is not empty yet, so RunHeldLines in AfterSetup
  // holds commands until it does.
  AfterSetup();
}

// Marks the setup done and starts each mode: line mode prints a snapshot and runs held lines, send
// mode looks for its target, and receive mode checks its directory and takes up waiting offers.
void Session::AfterSetup() {
  setup_done_ = true;
  switch (o_.mode) {
    case Options::kInteractive:
      // Only line mode prints the snapshot; the screen shows the same things itself.
      if (!screen_on_) {
        std::printf("This device: %s\n", Fit(view_.me_info().name, 60).c_str());
        for (const auto& [did, dev] : view_.devices()) {
          std::printf("device %s%s\n", DeviceLabel(view_, did).c_str(),
                      dev.connected ? " connected" : "");
        }
        for (const auto& t : view_.transfers()) {
          if (t.removed) continue;
          std::printf("#%d %s  %s\n", t.num, TransferSummary(view_, t).c_str(),
                      StateText(view_, t, NowMs()).c_str());
        }
        std::printf(
            "Ready. Commands: send DEVICE PATH…, accept N [DIR], decline N, cancel N, "
            "remove N, delete N, name NEW NAME, help, quit\n");
        std::fflush(stdout);
      }
      RunHeldLines();
      QuitIfInputDone();
      break;
    case Options::kSend:
      TryResolve();
      break;
    case Options::kReceive: {
      std::string err;
      // The default directory may be created; an explicit --into directory must already exist.
      into_ = o_.into.empty() ? DefaultDir() : Absolute(o_.into);
      if (!UsableDir(into_, o_.into.empty(), err)) {
        Error(err);
        Quit(kExitUsage);
        return;
      }
      Notice("Waiting for offers to \"" + Fit(view_.me_info().name, 60) + "\"; files go to " +
             Fit(into_, 200) + ".");
      // Incoming transfers still open from earlier runs: accepted ones continue and count as
      // handled, and the rest are offered again.
      for (const auto& t : view_.transfers()) {
        if (t.out || t.finished || t.removed) continue;
        if (t.accepted) {
          // With --once, only the first accepted one counts as this run's transfer.
          if (o_.once && took_one_) continue;
          handled_.insert(t.tid);
          took_one_ = true;
          Notice("#" + std::to_string(t.num) + " from " + DeviceLabel(view_, t.peer) +
                 " was accepted before; it continues");
        } else {
          Offer(t);
        }
      }
      break;
    }
  }
}

// A waiting question takes the line first, in every mode, and the next question is shown after the
// answer has run.
void Session::OnLine(const std::string& line) {
  if (!questions_.empty()) {
    Question q = std::move(questions_.front());
    questions_.pop_front();
    question_shown_ = false;
    q.answer(line);
    ShowQuestion();
    return;
  }
  // In the one-shot modes, lines that answer no question are ignored.
  if (o_.mode != Options::kInteractive) return;
  if (!setup_done_ || !pending_.empty() || sending_) {
    // Held until the agent is ready and has answered the commands before, so that each
    // command is checked against what those did.
    early_lines_.push_back(line);
    return;
  }
  Command cmd;
  std::string err;
  if (!ParseCommand(line, cmd, err)) {
    Error(err);
    return;
  }
  Execute(cmd);
}

// Line editing in raw mode; the screen is redrawn after each batch of bytes.
void Session::OnKeys(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == 3) {  // Ctrl-C
      Interrupt();
      continue;
    }
    if (c == 4) {  // Ctrl-D on an empty line leaves, as in a shell
      // With text on the line, Ctrl-D does nothing.
      if (input_.empty()) Quit(kExitOk);
      continue;
    }
    if (c == '\r' || c == '\n') {
      std::string line = std::move(input_);
      input_.clear();
      // Lines entered while stopping are dropped.
      if (!quitting_) OnLine(line);
      continue;
    }
    if (c == 0x7f || c == 8) {
      // Removes a whole UTF-8 character: first its continuation bytes, then its lead byte.
      while (!input_.empty() && (static_cast<unsigned char>(input_.back()) & 0xc0) == 0x80) {
        input_.pop_back();
      }
      if (!input_.empty()) input_.pop_back();
      continue;
    }
    if (c == 0x15) {  // Ctrl-U
      input_.clear();
      continue;
    }
    if (c == 0x17) {  // Ctrl-W
      while (!input_.empty() && input_.back() == ' ') input_.pop_back();
      while (!input_.empty() && input_.back() != ' ') input_.pop_back();
      continue;
    }
    if (c == 0x1b) {  // an escape sequence (arrows, function keys): skipped whole
      // A CSI or SS3 sequence such as ESC [ A is skipped up to its final byte in 0x40..0x7e.
      if (i + 1 < n && (p[i + 1] == '[' || p[i + 1] == 'O')) {
        i += 2;
        while (i < n && !(p[i] >= 0x40 && p[i] <= 0x7e)) ++i;
      }
      continue;
    }
    // Other control bytes are ignored.
    if (c < 0x20) continue;
    // Beyond kMaxInput bytes, further keys are dropped.
    if (input_.size() < kMaxInput) input_ += static_cast<char>(c);
  }
  Draw(true);
}

// Runs every round of the loop: retries the send target and delivery in send mode, announces
// finished transfers, and redraws if needed.
void Session::OnTick() {
  if (o_.mode == Options::kSend && setup_done_) {
    // Until the target is found, each tick tries again, because devices keep turning up on the
    // network.
    if (tid_.empty() && !sending_ && !quitting_) TryResolve();
    CheckDelivered();
  }
  CheckSettled();
  Draw(false);
}

// A window change only redraws; every other caught signal counts as an interrupt.
void Session::OnSignalByte(int sig) {
  if (sig == SIGWINCH) {
    Draw(true);
    return;
  }
  Interrupt();
}

// The first interrupt notes what stays pending and asks the agent to stop. A second one, or any
// interrupt while already quitting, kills the agent and sets the deadline to 0, so Loop stops on
// its next round and reaps it.
void Session::Interrupt() {
  if (++interrupts_ >= 2 || quitting_) {
    // A second interrupt does not wait for the agent.
    agent_.Kill();
    exit_code_ = kExitInterrupted;
    quitting_ = true;
    quit_deadline_ = 0;
    return;
  }
  // An unfinished offer stays with the agent and is not withdrawn.
  if (o_.mode == Options::kSend && !tid_.empty()) {
    const TransferView* t = view_.Transfer(tid_);
    if (t && !t->finished) {
      Notice("Stopped. Transfer #" + std::to_string(t->num) +
             " stays offered and continues the next time both devices run tandrel-term.");
    }
  }
  if (o_.mode == Options::kReceive) {
    for (const auto& tid : handled_) {
      const TransferView* t = view_.Transfer(tid);
      if (t && t->accepted && !t->finished) {
        Notice("Stopped. Transfer #" + std::to_string(t->num) +
               " continues the next time both devices run tandrel-term.");
      }
    }
  }
  Quit(kExitInterrupted);
}

// Only the first call counts. It sends app:exit and gives the agent kStopMs to close its output,
// after which Loop kills it.
void Session::Quit(int code) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  quit_deadline_ = NowMs() + kStopMs;
  agent_.Send("app:exit");
  dirty_ = true;
}

// Runs after the agent's output ended without a quit. It leaves the screen so the report lands on
// the terminal, tells whether another agent holds the directory by looking for that log line, and
// prints the kept log tail to stderr.
void Session::AgentEnded() {
  LeaveScreen();
  EndProgressLine();
  // The status may still be unknown if the process has not ended within 2 s.
  auto status = agent_.Wait(2000);
  std::string how = status ? AgentProc::DescribeStatus(*status) : "closed its output";
  if (!agent_.LastLogWith("in use by another agent").empty()) {
    // Another agent, started by something other than tandrel-term, holds the directory.
    std::fprintf(stderr,
                 "tandrel-term: another tandrel agent is already running on %s; stop it first, "
                 "or set TANDREL_CONFIG_DIR to use another directory. The agent's last log "
                 "lines:\n",
                 Sanitize(config_dir_).c_str());
  } else {
    std::fprintf(stderr, "tandrel-term: the agent stopped unexpectedly (%s). Its last log lines:\n",
                 how.c_str());
  }
  for (const auto& l : agent_.log_tail()) {
    std::fprintf(stderr, "  %s\n", Fit(StripSgr(l), 300).c_str());
  }
  exit_code_ = kExitAgent;
}

// Replays held lines one at a time while nothing is pending. A line that sends a command makes
// pending_ non-empty and stops the loop until that command's reset.
void Session::RunHeldLines() {
  while (!early_lines_.empty() && !quitting_ && setup_done_ && pending_.empty() && !sending_) {
    std::string line = std::move(early_lines_.front());
    early_lines_.pop_front();
    OnLine(line);
  }
}

// In the line mode the end of standard input ends the session, once every command given has
// been handled.
void Session::QuitIfInputDone() {
  // The session ends only when stdin has ended and no command is held, pending or queued.
  if (o_.mode == Options::kInteractive && !stdin_open_ && setup_done_ && early_lines_.empty() &&
      pending_.empty() && !sending_ && send_queue_.empty()) {
    Quit(kExitOk);
  }
}

// Sends the command followed at once by app:reset, and queues the pending entry that OnAgentLine
// completes in order. The tid from data, if any, narrows which echo counts.
void Session::Cmd(const std::string& type, const json& data, Done done) {
  Pending p;
  p.type = type;
  p.tid = data.value("tid", "");
  p.done = std::move(done);
  agent_.Send(type, data);
  agent_.Send("app:reset");
  pending_.push_back(std::move(p));
}

// The reason comes from the agent's latest log line mentioning the type, if it kept one.
void Session::Refused(const std::string& what, const std::string& type) {
  std::string line = agent_.LastLogWith("] " + type);
  Error(what + ": the agent refused it" + (line.empty() ? "" : " (" + Reason(line, type) + ")"));
}

// Uses the agent's first listed directory when there is one and it is non-empty, and otherwise
// Downloads under $HOME.
std::string Session::DefaultDir() {
  if (!view_.dirs().empty() && !view_.dirs().front().empty()) return view_.dirs().front();
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/Downloads";
}

// An existing directory is accepted. With create set and nothing at the path, one level is made
// with mode 0755; parent directories are not created. Anything else is an error.
bool Session::UsableDir(const std::string& dir, bool create, std::string& err) {
  if (IsDir(dir)) return true;
  struct stat st {};
  if (create && ::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0755) == 0) return true;
  err = "not a directory: " + Fit(dir, 200);
  return false;
}

// Checks each command against the view before anything is sent, so misuse gets a message without a
// round trip to the agent.
void Session::Execute(const Command& c) {
  // Removed transfers count as unknown numbers.
  auto transfer = [&](int num) -> const TransferView* {
    const TransferView* t = view_.TransferByNum(num);
    if (!t || t->removed) {
      Error("no transfer #" + std::to_string(num));
      return nullptr;
    }
    return t;
  };
  std::string n = std::to_string(c.num);
  switch (c.kind) {
    case Command::kNone:
      return;
    case Command::kHelp:
      for (const auto& h : CommandHelp()) Notice(h);
      return;
    case Command::kQuit:
      Quit(kExitOk);
      return;
    case Command::kName: {
      if (Sanitize(c.name) != c.name) {
        Error("a device name cannot hold control characters");
        return;
      }
      json info = view_.me_info_raw();
      info["name"] = c.name;
      Cmd("device:identify", {{"info", info}}, [this, name = c.name](bool ok, const json&) {
        if (!ok) {
          Refused("renaming", "device:identify");
        } else {
          Notice("This device is now called \"" + Fit(name, 60) + "\"");
        }
      });
      return;
    }
    case Command::kSend: {
      std::string err;
      std::string did = ResolveDevice(view_, c.device, err);
      if (did.empty()) {
        Error(err);
        return;
      }
      StartSend(did, c.paths, [this, did](bool ok, const std::string& tid) {
        const TransferView* t = view_.Transfer(tid);
        if (ok && t) {
          Notice("#" + std::to_string(t->num) + ": offered " + Contents(*t) + " to " +
                 DeviceLabel(view_, did));
        }
      });
      return;
    }
    case Command::kAccept: {
      const TransferView* t = transfer(c.num);
      if (!t) return;
      // Only an incoming offer that is not yet accepted or finished can be accepted.
      if (t->out || t->accepted || t->finished) {
        Error("#" + n + " is not an offer waiting for you");
        return;
      }
      std::string dir = c.dir.empty() ? DefaultDir() : Absolute(c.dir);
      std::string err;
      // An explicit DIR must already be a directory; only the default may be created.
      if (!UsableDir(dir, c.dir.empty(), err)) {
        Error(err);
        return;
      }
      AcceptFor(t->tid, dir);
      return;
    }
    case Command::kDecline:
    case Command::kCancel: {
      const TransferView* t = transfer(c.num);
      if (!t) return;
      if (t->finished) {
        Error("#" + n + " has already ended");
        return;
      }
      // Decline is only for incoming offers not yet accepted; every other unfinished transfer is
      // stopped with cancel. Both send transfer:finish.
      if (c.kind == Command::kDecline && (t->out || t->accepted)) {
        Error("#" + n + " is not an offer waiting for you; cancel " + n + " stops it");
        return;
      }
      std::string what = (c.kind == Command::kDecline ? "declining #" : "cancelling #") + n;
      Cmd("transfer:finish", {{"tid", t->tid}}, [this, what](bool ok, const json&) {
        if (!ok) Refused(what, "transfer:finish");
      });
      return;
    }
    case Command::kRemove: {
      const TransferView* t = transfer(c.num);
      if (!t) return;
      if (!t->finished) {
        Error("#" + n + " is still going; cancel " + n + " first");
        return;
      }
      Cmd("transfer:remove", {{"tid", t->tid}}, [this, n](bool ok, const json&) {
        if (!ok) Refused("removing #" + n, "transfer:remove");
      });
      return;
    }
    case Command::kDelete: {
      const TransferView* t = transfer(c.num);
      if (!t) return;
      // Only an incoming transfer that finished with an error after writing some bytes has files
      // to delete.
      if (t->out || !t->finished || t->err.empty() || t->offset <= 0) {
        Error("#" + n + " is not a failed incoming transfer that wrote something");
        return;
      }
      Cmd("transfer:delete_files", {{"tid", t->tid}}, [this, n](bool ok, const json&) {
        if (!ok) Refused("deleting the files of #" + n, "transfer:delete_files");
      });
      return;
    }
  }
}

// One send at a time; a send started while another runs is queued with its arguments and started
// by NextSend. Steps: check that every path exists, clear the staging, add the paths, check that
// each path was staged, then create the transfer. done gets the new tid, or false on any failure.
void Session::StartSend(const std::string& did, const std::vector<std::string>& paths,
                        std::function<void(bool ok, const std::string& tid)> done) {
  if (sending_) {
    // The staging is one for the whole agent: one send at a time.
    send_queue_.push_back([=, this] { StartSend(did, paths, done); });
    return;
  }
  std::vector<std::string> abs;
  for (const auto& p : paths) {
    struct stat st {};
    std::string a = Absolute(p);
    // lstat, so a link counts as existing even when its target is gone; the staging check below
    // judges it.
    if (::lstat(a.c_str(), &st) != 0) {
      Error("no such file or directory: " + Fit(p, 200));
      done(false, "");
      return;
    }
    abs.push_back(a);
  }
  sending_ = true;
  // Clear and add are two pending commands; the add callback runs only after both have been
  // answered.
  Cmd("staging:clear", json::object());
  Cmd("staging:add", {{"paths", abs}}, [this, did, abs, done](bool, const json&) {
    // Every path we gave must stand behind one top-level name of the staging.
    std::set<std::pair<dev_t, ino_t>> staged;
    // Paths are compared by device and inode, so a path given as ./a matches a staged source named
    // differently if both are the same file.
    for (const auto& [top, local] : view_.staged_src_paths()) {
      struct stat st {};
      if (::stat(local.c_str(), &st) == 0) staged.insert({st.st_dev, st.st_ino});
    }
    std::string failed;
    for (const auto& a : abs) {
      struct stat st {};
      if (::stat(a.c_str(), &st) != 0 || !staged.count({st.st_dev, st.st_ino})) {
        failed = a;
        break;
      }
    }
    // Every path was staged, but the staging holds no entries, so everything was left out.
    if (failed.empty() && view_.staged_entries() == 0) {
      Error("nothing to send: hidden files, links and empty folders are left out");
      failed = "-";
    } else if (!failed.empty()) {
      std::string why = agent_.LastLogWith("failed adding " + failed);
      Error("cannot send " + Fit(failed, 200) +
            ": it is unreadable, a link, or overlaps "
            "another path given");
      (void)why;
    }
    // On failure, the staging is cleared again, the caller is told, and the next queued send may
    // start.
    if (!failed.empty()) {
      Cmd("staging:clear", json::object());
      done(false, "");
      sending_ = false;
      NextSend();
      return;
    }
    // The offer is built from the staging; its tid comes from the echo of transfer:create.
    Cmd("transfer:create", {{"dst_did", did}}, [this, done](bool ok, const json& echo) {
      if (!ok) Refused("offering", "transfer:create");
      done(ok, ok ? echo.value("tid", "") : "");
      sending_ = false;
      NextSend();
    });
  });
}

// With no send queued, lines held behind sending_ can run, and line mode may end.
void Session::NextSend() {
  if (send_queue_.empty()) {
    RunHeldLines();
    QuitIfInputDone();
    return;
  }
  auto next = std::move(send_queue_.front());
  send_queue_.pop_front();
  next();
}

// Resolves o_.device once, then starts the single send of the send mode. It returns at once while
// quitting, sending, or after a target has been chosen.
void Session::TryResolve() {
  if (quitting_ || sending_ || !tid_.empty() || !target_.empty()) return;
  std::string err;
  // Ambiguity is decided at once; an unknown device may still be found on the network.
  std::string did = ResolveDevice(view_, o_.device, err);
  if (did.empty()) {
    bool ambiguous = err.find("matches several") != std::string::npos;
    // An ambiguous name fails at once. An unknown one waits until find_deadline_, since the device
    // may still appear.
    if (ambiguous || NowMs() > find_deadline_) {
      Error(err);
      Quit(kExitUsage);
    } else if (!looking_noted_) {
      looking_noted_ = true;
      Notice("Looking for \"" + Fit(o_.device, 60) + "\" on the network…");
    }
    return;
  }
  // target_ is set before StartSend, so later ticks return at the top and do not start a second
  // send.
  target_ = did;
  StartSend(did, o_.paths, [this](bool ok, const std::string& tid) {
    if (!ok) {
      Quit(kExitTransferFailed);
      return;
    }
    tid_ = tid;
    const TransferView* t = view_.Transfer(tid);
    if (t) {
      Notice("#" + std::to_string(t->num) + ": offered " + Contents(*t) + " to " +
             DeviceLabel(view_, target_));
    }
    // The target gets find_seconds from the moment of the offer to connect.
    deliver_deadline_ = NowMs() + o_.find_seconds * 1000;
    auto it = view_.devices().find(target_);
    if (it == view_.devices().end() || !it->second.connected) {
      Notice("Waiting for " + DeviceLabel(view_, target_) + " to connect…");
    } else {
      // Already connected: the offer is counted as delivered after kLingerMs.
      linger_until_ = NowMs() + kLingerMs;
    }
    CheckDelivered();
  });
}

// Without --wait a send is done once the offer has gone out on a connection to the device:
// it was connected when the offer was made, or connected after it and caught up.
void Session::CheckDelivered() {
  // For example, an offer made at time T to a target that connects at T+5 s ends the run at T+6 s.
  // A target that never connects before deliver_deadline_ makes the run fail.
  if (o_.wait || tid_.empty() || quitting_) return;
  auto it = view_.devices().find(target_);
  bool connected = it != view_.devices().end() && it->second.connected;
  int64_t now = NowMs();
  // The linger starts the first time the target is seen connected after the offer.
  if (connected && linger_until_ == 0) linger_until_ = now + kLingerMs;
  if (linger_until_ != 0 && now >= linger_until_) {
    Notice("Delivered to " + DeviceLabel(view_, target_) +
           "; the files move once it accepts while this device runs tandrel-term.");
    Quit(kExitOk);
    return;
  }
  // Reached only if the target was never seen connected.
  if (linger_until_ == 0 && now > deliver_deadline_) {
    Error(DeviceLabel(view_, target_) +
          " did not connect; the offer stays and reaches it the next time both devices run "
          "tandrel-term");
    Quit(kExitTransferFailed);
  }
}

// With --once, offers after the first taken are left alone. With --yes, offers are accepted into
// into_ at once; otherwise a yes/no question is queued.
void Session::Offer(const TransferView& t) {
  if (o_.once && took_one_) {
    Notice("#" + std::to_string(t.num) + " from " + DeviceLabel(view_, t.peer) +
           " is left for later");
    return;
  }
  std::string what =
      "#" + std::to_string(t.num) + " from " + DeviceLabel(view_, t.peer) + ": " + Contents(t);
  if (o_.yes) {
    Notice("Offer " + what);
    AcceptFor(t.tid, into_);
    return;
  }
  std::string tid = t.tid;
  Ask("Accept " + what + " into " + Fit(into_, 100) + "? [y/N] ",
      [this, tid](const std::string& a) {
        // The answer may come long after the question, so the offer is looked up again and skipped
        // if it has ended, was accepted, or another offer was taken.
        const TransferView* t = view_.Transfer(tid);
        if (!t || t->finished || t->accepted) return;
        if (o_.once && took_one_) return;
        // Only y, Y and yes accept; anything else, an empty line included, declines.
        if (a == "y" || a == "Y" || a == "yes") {
          AcceptFor(tid, into_);
        } else {
          Cmd("transfer:finish", {{"tid", tid}});
          Notice("Declined #" + std::to_string(t->num));
        }
      });
}

// In receive mode the transfer counts as taken before the agent answers, so that with --once
// further offers are left alone at once.
void Session::AcceptFor(const std::string& tid, const std::string& dir) {
  const TransferView* t = view_.Transfer(tid);
  if (!t) return;
  std::string n = std::to_string(t->num);
  if (o_.mode == Options::kReceive) {
    took_one_ = true;
    handled_.insert(tid);
  }
  Cmd("transfer:accept", {{"tid", tid}, {"dst_dir", dir}}, [this, n, dir](bool ok, const json&) {
    if (!ok) {
      Refused("accepting #" + n, "transfer:accept");
      // With --once, a refused accept ends the run as failed.
      if (o_.mode == Options::kReceive && o_.once) Quit(kExitTransferFailed);
      return;
    }
    Notice("#" + n + ": accepted into " + Fit(dir, 200));
  });
}

// Announces every transfer that has come to its end, once; the one-shot commands end here.
void Session::CheckSettled() {
  // A transfer is settled once finished and past the finishing state. Each is looked at once:
  // announced if it belongs to this run, and in the one-shot modes it may end the session.
  int64_t now = NowMs();
  for (const auto& t : view_.transfers()) {
    if (!t.finished || announced_.count(t.tid)) continue;
    TransferState st = t.State(now);
    // Finishing resolves by time; the next tick looks again.
    if (st == TransferState::kFinishing) continue;
    // Marked even when not this run's, so it is skipped from now on.
    announced_.insert(t.tid);
    bool mine = o_.mode == Options::kInteractive || (o_.mode == Options::kSend && t.tid == tid_) ||
                (o_.mode == Options::kReceive && handled_.count(t.tid));
    if (!mine) continue;
    EndProgressLine();
    std::string text = "#" + std::to_string(t.num) + " " + StateText(view_, t, now);
    // In the one-shot modes anything but done is reported as an error.
    bool bad = o_.mode == Options::kInteractive ? st == TransferState::kFailed
                                                : st != TransferState::kDone;
    if (bad) {
      Error(text);
    } else {
      Notice(text);
    }
    // With --wait the send ends with its transfer. Without it only a failure ends it here, because
    // success ends in CheckDelivered.
    if (o_.mode == Options::kSend && o_.wait) {
      Quit(st == TransferState::kDone ? kExitOk : kExitTransferFailed);
    } else if (o_.mode == Options::kSend && st != TransferState::kDone) {
      Quit(kExitTransferFailed);
    } else if (o_.mode == Options::kReceive && o_.once) {
      Quit(st == TransferState::kDone ? kExitOk : kExitTransferFailed);
    }
  }
}

// On the screen, notices are stamped with the time and kept for the messages block. Otherwise they
// are printed, sanitized, after ending any open progress line.
void Session::Notice(const std::string& text) {
  if (screen_on_) {
    notices_.push_back(Clock() + " " + text);
    if (notices_.size() > kMaxNotices) notices_.pop_front();
    dirty_ = true;
    return;
  }
  EndProgressLine();
  std::printf("%s\n", Sanitize(text).c_str());
  std::fflush(stdout);
}

// On the screen, errors become notices. In line mode they go to stdout; in the one-shot modes they
// go to stderr with the program's name.
void Session::Error(const std::string& text) {
  if (screen_on_) {
    Notice("error: " + text);
    return;
  }
  EndProgressLine();
  if (o_.mode == Options::kInteractive) {
    std::printf("error: %s\n", Sanitize(text).c_str());
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "tandrel-term: %s\n", Sanitize(text).c_str());
  }
}

// Questions are answered in the order asked; only the front one is shown.
void Session::Ask(const std::string& question, std::function<void(const std::string&)> answer) {
  questions_.push_back({question, std::move(answer)});
  ShowQuestion();
}

// Shows the front question once: on the screen as the prompt, otherwise printed without a newline,
// so the answer is typed after it.
void Session::ShowQuestion() {
  if (questions_.empty() || question_shown_) return;
  question_shown_ = true;
  if (screen_on_) {
    dirty_ = true;
    Draw(true);
    return;
  }
  EndProgressLine();
  std::printf("%s", Sanitize(questions_.front().text).c_str());
  // Without a terminal on input, the question ends its line.
  if (!o_.tty_in) std::printf("\n");
  std::fflush(stdout);
}

// Reports progress only for this run's own unfinished transfers. In a one-shot mode at a terminal
// with no question open, one line is redrawn in place; otherwise each event prints a new line.
void Session::Progress(const TransferView& t) {
  if (screen_on_) return;  // drawn with the screen
  bool mine = o_.mode == Options::kInteractive || (o_.mode == Options::kSend && t.tid == tid_) ||
              (o_.mode == Options::kReceive && handled_.count(t.tid));
  if (!mine || t.finished) return;
  std::string label = "#" + std::to_string(t.num) + (t.out ? " sending " : " receiving ");
  if (o_.mode != Options::kInteractive && o_.tty_out && questions_.empty()) {
    // Redrawn in place, so it must never wrap: the bar takes what the width leaves.
    winsize ws{};
    // Falls back to 80 columns when the width cannot be read.
    int w = ::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 80;
    // For example, at 80 columns with a 12-column label and 40 columns of figures, room is 24 and
    // the bar 24; under 10 no bar is drawn. The line is cut to one column less than the width, so
    // it never wraps.
    int room = w - 1 - static_cast<int>(Width(label) + Width(ProgressText(t, 0))) - 3;
    int bar = std::min(room, 30);
    std::string line = Fit(label + ProgressText(t, bar >= 10 ? bar : 0), w > 1 ? w - 1 : 1);
    // The carriage return and erase-line code make each call overwrite the previous line.
    std::printf("\r\x1b[K%s", line.c_str());
    progress_open_ = true;
  } else {
    EndProgressLine();
    std::printf("%s%s\n", label.c_str(), ProgressText(t, 0).c_str());
  }
  std::fflush(stdout);
}

// Ends an in-place progress line with a newline, so the next output starts on a fresh line.
void Session::EndProgressLine() {
  if (!progress_open_) return;
  progress_open_ = false;
  std::printf("\n");
  std::fflush(stdout);
}

// If stdin cannot be put in raw mode, screen_on_ stays false and the session runs in line mode.
void Session::EnterScreen() {
  if (!raw_.Enter(0)) return;
  screen_on_ = true;
  // The alternate screen keeps the user's scrollback; autowrap off, so that a line that
  // is one column too long can never scroll the screen.
  WriteAll(1, "\x1b[?1049h\x1b[?7l\x1b[H\x1b[2J");
  Draw(true);
}

// Undoes EnterScreen in reverse order, then repeats any errors among the last five notices on
// stderr.
void Session::LeaveScreen() {
  if (!screen_on_) return;
  screen_on_ = false;
  WriteAll(1, "\x1b[?7h\x1b[?25h\x1b[?1049l");
  raw_.Leave();
  // What was said on the screen stays readable after it has gone.
  size_t from = notices_.size() > 5 ? notices_.size() - 5 : 0;
  for (size_t i = from; i < notices_.size(); ++i) {
    if (notices_[i].find("error: ") != std::string::npos) {
      std::fprintf(stderr, "%s\n", Sanitize(notices_[i]).c_str());
    }
  }
}

// Forced draws skip both the dirty check and the rate limit; others happen only when something
// changed, at most every kRedrawMs.
void Session::Draw(bool force) {
  if (!screen_on_ || (!dirty_ && !force)) return;
  int64_t now = NowMs();
  if (!force && now - last_draw_ < kRedrawMs) return;
  // A transfer that is running changes every tick (time left), others only by events.
  last_draw_ = now;
  dirty_ = false;
  for (const auto& t : view_.transfers()) {
    if (t.finished && !announced_.count(t.tid)) dirty_ = true;  // "finishing" resolves by time
  }
  winsize ws{};
  int w = 80, h = 24;
  // Falls back to 80 by 24 when the size cannot be read.
  if (::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
    w = ws.ws_col;
    h = ws.ws_row;
  }
  ScreenInput in;
  in.view = &view_;
  in.now_ms = now;
  in.notices.assign(notices_.begin(), notices_.end());
  // The prompt shows the question being asked, or a stopping note while quitting.
  in.prompt = questions_.empty() ? (quitting_ ? "stopping… " : "> ") : questions_.front().text;
  in.input = input_;
  in.width = w;
  in.height = h;
  int col = 1;
  std::vector<std::string> lines = RenderScreen(in, &col);
  // The cursor is hidden while drawing and the drawing starts from the top-left corner.
  std::string out = "\x1b[?25l\x1b[H";
  for (size_t i = 0; i < lines.size(); ++i) {
    // Cleared before it is written: an erase after text that reaches the last column would
    // take that column with it.
    out += "\x1b[2K";
    out += lines[i];
    if (i + 1 < lines.size()) out += "\r\n";
  }
  // Puts the cursor at col on the last row, where the input line is, and shows it again.
  out += "\x1b[" + std::to_string(lines.size()) + ";" + std::to_string(col) + "H\x1b[?25h";
  WriteAll(1, out);
}

}  // namespace

// Builds a session from the options and runs it to its end; returns the exit code.
int RunSession(const Options& opts) {
  Session s(opts);
  return s.Run();
}

}  // namespace tandrel::term
