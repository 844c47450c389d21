// Log lines with a local date prefix, their escaping, the batched writer on standard error, and
// the five terminal styles.
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>

#include "core/fd_stream.h"

namespace tandrel::core {
namespace {

std::atomic<bool> g_color{std::getenv("NO_COLOR") == nullptr};

// Standard error. Lines of the thread that batches (the main loop) gather in `buf` until
// FlushLog or until `buf` passes kLogBound; any other thread's line goes out at once, with
// whatever was gathered before it, so the order of lines is the order of LogLine calls.
class StderrLog {
 public:
  void Append(std::string_view line, bool batch) {
    std::lock_guard l(mu_);
    buf_ += line;
    if (!batch || buf_.size() >= kLogBound) WriteOut();
  }

  void Flush() {
    std::lock_guard l(mu_);
    WriteOut();
  }

  void SetStallLimit(std::chrono::steady_clock::duration limit) {
    stall_limit_.store(limit.count());
    // Wakes a write that waits now (it holds mu_), so that the limit reaches it too.
    Stream().SetWriteDeadline(StreamClock::now() + limit);
  }

 private:
  static constexpr size_t kLogBound = 64 * 1024;

  FdStream& Stream() {
    // Made at first use and never destroyed: threads still running at exit may log.
    static FdStream* s = new FdStream(2, false);
    return *s;
  }

  // mu_ held.
  void WriteOut() {
    if (buf_.empty()) return;
    if (!dead_) {
      auto limit = stall_limit_.load();
      if (limit != 0)
        Stream().SetWriteDeadline(StreamClock::now() + std::chrono::steady_clock::duration(limit));
      if (Error e = Stream().Write(buf_.data(), buf_.size())) {
        // While the agent stops, a reader that has stopped reading is not waited for again;
        // a closed standard error is simply lost.
        if (e == ErrTimeout) dead_ = true;
      }
    }
    buf_.clear();
    if (buf_.capacity() > 4 * kLogBound) std::string().swap(buf_);
  }

  std::mutex mu_;
  std::string buf_;
  std::atomic<std::chrono::steady_clock::duration::rep> stall_limit_{0};
  bool dead_ = false;
};

StderrLog& Stderr() {
  static auto* log = new StderrLog();  // lives as long as the process
  return *log;
}

thread_local bool t_batch = false;

void WriteStderr(std::string_view line) { Stderr().Append(line, t_batch); }

std::atomic<LogSink> g_sink{&WriteStderr};

std::string Styled(std::string_view codes, std::string_view s) {
  if (!g_color.load(std::memory_order_relaxed)) return std::string(s);
  std::string out;
  out.reserve(s.size() + codes.size() + 7);
  out += "\x1b[";
  out += codes;
  out += 'm';
  out += s;
  out += "\x1b[0m";
  return out;
}

// The length of the colour code (ESC '[' digits and ';' 'm') at the start of s; 0 when s does
// not start with one.
size_t SgrLength(std::string_view s) {
  if (s.size() < 3 || s[0] != '\x1b' || s[1] != '[') return 0;
  for (size_t i = 2; i < s.size(); ++i) {
    char c = s[i];
    if (c == 'm') return i + 1;
    if ((c < '0' || c > '9') && c != ';') return 0;
  }
  return 0;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, bool keep_colors) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < text.size(); ++i) {
    // The run up to the next control character goes in whole.
    size_t run = i;
    while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 && text[i] != 0x7f) ++i;
    out.append(text.data() + run, i - run);
    if (i == text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (keep_colors) {
      if (size_t n = SgrLength(text.substr(i)); n > 0) {
        out.append(text.substr(i, n));
        i += n - 1;
        continue;
      }
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
}

std::string Escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscaped(out, text, false);
  return out;
}

void LogLine(std::string_view text) {
  // The date prefix changes once a second; each thread keeps the last one it made.
  thread_local std::time_t last = -1;
  thread_local char stamp[32];
  thread_local size_t n = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    localtime_r(&now, &tm);
    n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    last = now;
  }
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  thread_local std::string line;
  line.clear();
  line.append(stamp, n);
  // One call, one line: a value with a newline or a terminal control in it (a file name, a
  // peer's text) cannot split the log or steer the terminal. Only our own colour codes pass.
  AppendEscaped(line, text, g_color.load(std::memory_order_relaxed));
  line += '\n';
  g_sink.load()(line);
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

void SetLogBatching(bool on) { t_batch = on; }

void FlushLog() { Stderr().Flush(); }

void SetLogStallLimit(std::chrono::steady_clock::duration limit) { Stderr().SetStallLimit(limit); }

void AppendStyled(std::string& out, Style style, std::string_view s) {
  static constexpr std::string_view kCodes[] = {"33", "31", "32", "2", "9;2"};
  if (!g_color.load(std::memory_order_relaxed)) {
    out += s;
    return;
  }
  out += "\x1b[";
  out += kCodes[static_cast<int>(style)];
  out += 'm';
  out += s;
  out += "\x1b[0m";
}

LogSink SetLogSink(LogSink sink) { return g_sink.exchange(sink ? sink : &WriteStderr); }

void InitStyles() { g_color.store(std::getenv("NO_COLOR") == nullptr); }

bool ColorsOn() { return g_color.load(std::memory_order_relaxed); }

std::string Yellow(std::string_view s) { return Styled("33", s); }
std::string Red(std::string_view s) { return Styled("31", s); }
std::string Green(std::string_view s) { return Styled("32", s); }
std::string Faint(std::string_view s) { return Styled("2", s); }
std::string Crossed(std::string_view s) { return Styled("9;2", s); }

}  // namespace tandrel::core
