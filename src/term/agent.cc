// The agent as a child process.
#include "term/agent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// The process's own environment; Spawn copies it for each child it starts, with any NO_COLOR entry
// replaced by NO_COLOR=1.
extern char** environ;

namespace tandrel::term {
namespace {

// The number of standard-error lines kept in tail_. ReadErr drops from the front once the deque
// grows past this, so log_tail and LastLogWith see at most 12 lines.
constexpr size_t kTailLines = 12;
// Drain stops appending once a buffer grows past this. ReadOut then discards a partial line still
// above it after splitting, so output without a newline cannot grow memory without bound.
constexpr size_t kMaxLine = 64 << 20;  // a manifest of the largest size fits many times

// Creates three pipes and maps their child ends onto the child's descriptors 0, 1 and 2, then
// starts binary. On success fds receives the parent ends: fds[0] writes the child's standard
// input, and fds[1] and fds[2] read its output and its error. If the spawn fails, all six ends are
// closed and the error text is returned. own_group puts the child in a process group of its own.
std::optional<std::string> Spawn(const std::string& binary, const std::vector<std::string>& args,
                                 bool own_group, pid_t& pid, int fds[3]) {
  int p[3][2];
  for (int i = 0; i < 3; ++i) {
    if (::pipe2(p[i], O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0][0], 0);
  posix_spawn_file_actions_adddup2(&fa, p[1][1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[2][1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, def;
  sigemptyset(&none);
  sigemptyset(&def);
  // The child gets an empty signal mask, and these six signals are reset to their default actions.
  // Without this it would inherit the front end's disposition, such as SIGPIPE, which the session
  // ignores.
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGWINCH, SIGQUIT}) sigaddset(&def, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &def);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  // A process group of 0 makes the child the leader of a new group whose id is its own pid.
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env_store;
  // Nine is the length of "NO_COLOR=", so an existing entry such as "NO_COLOR=0" is dropped, and
  // the single "NO_COLOR=1" appended below takes its place.
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, "NO_COLOR=", 9) != 0) env_store.emplace_back(*e);
  }
  env_store.emplace_back("NO_COLOR=1");
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  // argv[0] is the binary exactly as given, followed by args.
  std::vector<std::string> argv_store{binary};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_store) argv.push_back(s.data());
  argv.push_back(nullptr);

  // A bare name is looked up on PATH, which the "tandrel" fallback of FindAgent relies on. A name
  // that holds a slash is used as a path as it stands.
  int rc = binary.find('/') == std::string::npos
               ? posix_spawnp(&pid, binary.c_str(), &fa, &attr, argv.data(), envp.data())
               : posix_spawn(&pid, binary.c_str(), &fa, &attr, argv.data(), envp.data());
  // The attributes and file actions are needed only during the spawn call. The child ends of the
  // pipes are closed in the parent right after, so each pipe reports its end once the child lets
  // go of it.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[0][0]);
  ::close(p[1][1]);
  ::close(p[2][1]);
  // posix_spawn and posix_spawnp return an error number instead of setting errno, hence
  // strerror(rc).
  if (rc != 0) {
    ::close(p[0][1]);
    ::close(p[1][0]);
    ::close(p[2][0]);
    return "cannot start " + binary + ": " + std::strerror(rc);
  }
  fds[0] = p[0][1];
  fds[1] = p[1][0];
  fds[2] = p[2][0];
  return std::nullopt;
}

// Reads what is there without blocking; false at the end of the stream.
bool Drain(int fd, std::string& buf) {
  // Reads 64 KiB at a time and keeps reading until the pipe is empty, the buffer is over kMaxLine,
  // or the stream ends.
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.append(chunk, n);
      // Returning true here leaves the rest in the pipe for the next poll round, so the caller
      // still treats the stream as open.
      if (buf.size() > kMaxLine) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The read ends are non-blocking (set in Start), so EAGAIN only means the pipe is empty for
    // now.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // A read of 0 bytes is the end of the stream; any other error is treated as an end too.
    return false;
  }
}

}  // namespace

// A still-running agent is killed with SIGKILL and reaped for up to 2 seconds. Then every pipe end
// that is still open is closed.
AgentProc::~AgentProc() {
  if (running()) {
    Kill();
    Wait(2000);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<std::string> AgentProc::Start(const std::string& binary,
                                            const std::vector<std::string>& args) {
  int fds[3];
  if (auto err = Spawn(binary, args, true, pid_, fds)) return err;
  // in_ is left blocking so that Send can always finish a whole line. The two read ends are made
  // non-blocking just below, as Drain requires.
  in_ = fds[0];
  out_ = fds[1];
  err_ = fds[2];
  ::fcntl(out_, F_SETFL, ::fcntl(out_, F_GETFL) | O_NONBLOCK);
  ::fcntl(err_, F_SETFL, ::fcntl(err_, F_GETFL) | O_NONBLOCK);
  return std::nullopt;
}

// Builds {"type":…,"data":…}, serializes it as one line ending in a newline, and writes it in a
// loop until every byte is out. It returns false when stdin was closed by CloseStdin or a write
// fails; the session ignores SIGPIPE, so a write to a gone agent gives an error instead of a
// signal.
bool AgentProc::Send(const std::string& type, const nlohmann::json& data) {
  if (in_ < 0) return false;
  nlohmann::json env = nlohmann::json::object();
  env["type"] = type;
  env["data"] = data;
  // An indent of -1 yields a single line with no newlines inside. The replace handler substitutes
  // invalid UTF-8 instead of throwing.
  std::string line = env.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(in_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes also ends the loop, so it cannot spin forever.
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

// Closing in_ gives the agent end of file on its standard input, and every later Send returns
// false.
void AgentProc::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

// Drains the pipe into out_buf_, appends each complete line without its newline to lines, and
// keeps the unfinished rest for the next call. For example, a buffer holding "a\nb\nc" yields "a"
// and "b" and keeps "c". Once the stream has ended, the descriptor is closed and set to -1, so
// later calls return false at once.
bool AgentProc::ReadOut(std::vector<std::string>& lines) {
  if (out_ < 0) return false;
  bool open = Drain(out_, out_buf_);
  size_t start = 0;
  for (size_t nl; (nl = out_buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out_buf_.substr(start, nl - start));
  }
  out_buf_.erase(0, start);
  // Only a fragment with no newline that is still over kMaxLine gets here; it is dropped whole.
  if (out_buf_.size() > kMaxLine) out_buf_.clear();
  if (!open) {
    ::close(out_);
    out_ = -1;
  }
  return open;
}

// Same splitting as ReadOut, but lines go into tail_ instead of to the caller. Each line is cut to
// 4096 bytes, and only the newest kTailLines are kept.
bool AgentProc::ReadErr() {
  if (err_ < 0) return false;
  bool open = Drain(err_, err_buf_);
  size_t start = 0;
  for (size_t nl; (nl = err_buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
    tail_.push_back(err_buf_.substr(start, std::min<size_t>(nl - start, 4096)));
    if (tail_.size() > kTailLines) tail_.pop_front();
  }
  err_buf_.erase(0, start);
  // A fragment of more than 4096 bytes without a newline is kept as one cut line, and the rest of
  // it is dropped.
  if (err_buf_.size() > 4096) {
    tail_.push_back(err_buf_.substr(0, 4096));
    if (tail_.size() > kTailLines) tail_.pop_front();
    err_buf_.clear();
  }
  if (!open) {
    // At the end of the stream, an unterminated last fragment still counts as a log line.
    if (!err_buf_.empty()) tail_.push_back(err_buf_);
    if (tail_.size() > kTailLines) tail_.pop_front();
    err_buf_.clear();
    ::close(err_);
    err_ = -1;
  }
  return open;
}

// Searches from the newest line back, so the most recent match wins.
std::string AgentProc::LastLogWith(const std::string& needle) const {
  for (auto it = tail_.rbegin(); it != tail_.rend(); ++it) {
    if (it->find(needle) != std::string::npos) return *it;
  }
  return "";
}

// Checks waitpid with WNOHANG every 10 ms until the process ends or ms has passed; with ms at 0 it
// checks once. The status is cached in status_, so later calls return it at once and running()
// turns false.
std::optional<int> AgentProc::Wait(int ms) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = st;
      return status_;
    }
    // EINTR is retried. Other errors, such as a child already reaped elsewhere, give nullopt.
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// pid_ is left as it is, so a later Wait still reaps the killed process and records its status.
void AgentProc::Kill() {
  if (running()) ::kill(pid_, SIGKILL);
}

// Turns a raw waitpid status into the texts shown in the header. A status that is neither an exit
// nor a signal is printed as its number.
std::string AgentProc::DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" +
           strsignal(WTERMSIG(status)) + ")";
  }
  return "ended (status " + std::to_string(status) + ")";
}

// Runs `binary info` in the front end's own process group with its input closed at once. Both
// outputs are collected for up to 20 seconds, the child is reaped, and each "label: value" output
// line is stored, split at the first ": ". A non-zero exit, a signal, or a missing config dir
// gives an error text that carries the whole error output.
std::optional<std::string> AgentInfo(const std::string& binary,
                                     std::map<std::string, std::string>& info) {
  pid_t pid;
  int fds[3];
  if (auto err = Spawn(binary, {"info"}, false, pid, fds)) return err;
  ::close(fds[0]);
  std::string out, err;
  // Both pipes are read together so that neither can fill up and stall the child.
  pollfd pf[2] = {{fds[1], POLLIN, 0}, {fds[2], POLLIN, 0}};
  // The number of pipes not yet at end of stream; the loop stops at 0 or at the deadline.
  int open = 2;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (open > 0 && std::chrono::steady_clock::now() < until) {
    // The 200 ms timeout lets the deadline be checked even when the child is silent.
    if (::poll(pf, 2, 200) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are read too, so that a read of 0 notices the end and closes the pipe.
      if (pf[i].fd < 0 || !(pf[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = ::read(pf[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? out : err).append(buf, n);
      } else if (n == 0 || errno != EINTR) {
        ::close(pf[i].fd);
        pf[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& p : pf) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // A pipe still open at the deadline means the child is stuck, so it is killed to keep the
  // blocking waitpid below from waiting forever.
  if (open > 0) ::kill(pid, SIGKILL);
  int st = 0;
  // Blocks until the child is reaped, retrying only on EINTR.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    return binary + " info " + AgentProc::DescribeStatus(st) + ": " + err;
  }
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = out.substr(start, nl - start);
    // Only the first ": " splits, so a value may hold further colons. Lines without one are
    // skipped, and a repeated label keeps its last value.
    size_t colon = line.find(": ");
    if (colon != std::string::npos) info[line.substr(0, colon)] = line.substr(colon + 2);
  }
  // The session builds its lock path from this entry, so an empty value is an error as well.
  if (!info.count("config dir") || info["config dir"].empty()) {
    return binary + " info printed no configuration directory; its log: " + err;
  }
  return std::nullopt;
}

// Returns the first that applies: a non-empty $TANDREL_AGENT; a regular, executable file named
// tandrel in this program's own directory; otherwise the bare name, which Spawn looks up on PATH.
std::string FindAgent() {
  if (const char* env = std::getenv("TANDREL_AGENT"); env && *env) return env;
  char self[4096];
  // readlink does not add a terminating byte, so only its n bytes are used. Passing a size one
  // smaller keeps the buffer's last byte unused.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, n);
    // Keeps the directory up to and including its last slash, so the name can be appended
    // directly.
    dir = dir.substr(0, dir.rfind('/') + 1);
    std::string beside = dir + "tandrel";
    struct stat st {};
    // Any execute bit (owner, group or other) is enough here.
    if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
      return beside;
    }
  }
  return "tandrel";
}

}  // namespace tandrel::term
