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
std::atomic<bool> g_color{true};

std::string Style(std::string_view codes, std::string_view s) {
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
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + text.size() + 1);
  line.append(stamp, n);
  line += text;
  if (line.back() != '\n') line += '\n';
  g_sink.load()(line);
}

LogSink SetLogSink(LogSink sink) { return g_sink.exchange(sink ? sink : &WriteStderr); }

void InitStyles() { g_color.store(std::getenv("NO_COLOR") == nullptr); }

std::string Yellow(std::string_view s) { return Style("33", s); }
std::string Red(std::string_view s) { return Style("31", s); }
std::string Green(std::string_view s) { return Style("32", s); }
std::string Faint(std::string_view s) { return Style("2", s); }
std::string Crossed(std::string_view s) { return Style("9;2", s); }

}  // namespace tandrel::core
