// Log lines with a local date prefix, and the five terminal styles.
#include "core/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace tandrel::core {
namespace {

void WriteStderr(std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::atomic<LogSink> g_sink{&WriteStderr};
std::atomic<bool> g_color{std::getenv("NO_COLOR") == nullptr};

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

}  // namespace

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
  thread_local std::string line;
  line.clear();
  line.append(stamp, n);
  line += text;
  if (line.back() != '\n') line += '\n';
  g_sink.load()(line);
  if (line.capacity() > 64 * 1024) std::string().swap(line);
}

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
