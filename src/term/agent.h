// The agent as a child process: started with three pipes, written to in JSON lines, read
// without blocking from the session's poll loop. Used by the session's one thread.
#pragma once

#include <sys/types.h>

#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::term {

class AgentProc {
 public:
  AgentProc() = default;
  AgentProc(const AgentProc&) = delete;
  AgentProc& operator=(const AgentProc&) = delete;
  ~AgentProc();

  // Starts `binary` with `args` in a process group of its own (so that the terminal's
  // Ctrl-C reaches only the front end, which stops the agent in order) and with NO_COLOR
  // set, so that its log lines carry no terminal codes. Returns an error text on failure.
  std::optional<std::string> Start(const std::string& binary, const std::vector<std::string>& args);

  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }

  // Writes one envelope line; false when the agent no longer reads.
  bool Send(const std::string& type, const nlohmann::json& data = nlohmann::json::object());
  void CloseStdin();

  // Moves what standard output holds now into complete lines; false once it has ended.
  bool ReadOut(std::vector<std::string>& lines);
  // Keeps the last log lines; false once standard error has ended.
  bool ReadErr();
  const std::deque<std::string>& log_tail() const { return tail_; }
  // The last log line that contains `needle`, or empty.
  std::string LastLogWith(const std::string& needle) const;

  // Waits up to `ms` for the process to end; its wait status when it did.
  std::optional<int> Wait(int ms);
  void Kill();
  // "exited with status 1", "killed by signal 9".
  static std::string DescribeStatus(int status);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<int> status_;
  std::string out_buf_, err_buf_;
  std::deque<std::string> tail_;
};

// Runs `binary info` and returns its "label: value" lines as a map from label to value,
// or an error text.
std::optional<std::string> AgentInfo(const std::string& binary,
                                     std::map<std::string, std::string>& info);

// Finds the agent: $TANDREL_AGENT, else `tandrel` beside this program, else `tandrel` on PATH.
std::string FindAgent();

}  // namespace tandrel::term
