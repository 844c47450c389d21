// The process-wide log on standard error and the terminal styles. Any thread may log;
// each line is written with one call, so lines from different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

namespace tandrel::core {

// Writes one line: local "YYYY/MM/DD hh:mm:ss " then text, with a newline added when missing.
// Control characters in text (newlines but a final one, tabs, escapes...) are written escaped
// ("\n", "\t", "\x1b"), except the colour codes of the styles below while colours are on.
void LogLine(std::string_view text);

template <class... Args>
void Logf(fmt::format_string<Args...> fmt, Args&&... args) {
  LogLine(fmt::format(fmt, std::forward<Args>(args)...));
}

// Where log lines go; standard error unless a test swaps it. Returns the previous sink.
using LogSink = void (*)(std::string_view line);
LogSink SetLogSink(LogSink sink);

// Standard error is written in batches for the thread that turns batching on (the main loop,
// from Main): its lines wait until FlushLog or until 64 KiB have gathered. Other threads' lines
// are written at once, after what has gathered. Blocks while standard error does.
void SetLogBatching(bool on);
void FlushLog();
// From now on a write to standard error that makes no progress for `limit` is given up, and
// with it every later line: an agent that is stopping does not wait for ever on a reader
// that has stopped reading. Any thread.
void SetLogStallLimit(std::chrono::steady_clock::duration limit);

// text with its control characters escaped as LogLine does, for a value quoted inside a
// message.
std::string Escaped(std::string_view text);
void AppendEscaped(std::string& out, std::string_view text, bool keep_colors);

// Terminal styles. They add SGR codes unless NO_COLOR existed at start-up or when
// InitStyles last ran.
void InitStyles();
// Whether the styles add codes.
bool ColorsOn();
std::string Yellow(std::string_view s);
std::string Red(std::string_view s);
std::string Green(std::string_view s);
std::string Faint(std::string_view s);
std::string Crossed(std::string_view s);

// Appends s in a style to out, without a temporary; for lines built in a hot path.
enum class Style { kYellow, kRed, kGreen, kFaint, kCrossed };
void AppendStyled(std::string& out, Style style, std::string_view s);

}  // namespace tandrel::core
