// The log line: date prefix, one line per call whatever the text holds, colour codes only
// from the styles.
#include "core/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace tandrel::core {
namespace {

// Capture and Logged both take g_mu before they touch g_lines.
std::mutex g_mu;
std::vector<std::string> g_lines;
void Capture(std::string_view line) {
  std::lock_guard l(g_mu);
  g_lines.emplace_back(line);
}

// Runs one LogLine with colours on or off through NO_COLOR and returns every line the sink got.
// Afterwards it puts back the previous sink and the default colour styles, so later tests start
// with colours on.
std::vector<std::string> Logged(std::string_view text, bool colors) {
  if (colors) {
    ::unsetenv("NO_COLOR");
  } else {
    ::setenv("NO_COLOR", "", 1);
  }
  // Styles are read again after NO_COLOR changes, so the colours setting for this call takes
  // effect before the line is written.
  InitStyles();
  g_lines.clear();
  // SetLogSink returns the sink it replaces. That sink is restored right after the single LogLine
  // call.
  LogSink prev = SetLogSink(&Capture);
  LogLine(text);
  SetLogSink(prev);
  ::unsetenv("NO_COLOR");
  InitStyles();
  std::lock_guard l(g_mu);
  return g_lines;
}

TEST(LogLine, ValuesCannotSplitTheLineOrSteerTheTerminal) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string text;
    bool colors;
    std::string want;  // after the date prefix
  } cases[] = {
      {"plain", "failed adding /tmp/a b", true, "failed adding /tmp/a b\n"},
      {"final newline kept once", "x\n", false, "x\n"},
      {"newline inside", "failed adding /tmp/a\n2026/01/01 00:00:00 forged", false,
       "failed adding /tmp/a\\n2026/01/01 00:00:00 forged\n"},
      {"carriage return and tab", "a\rb\tc", false, "a\\rb\\tc\n"},
      {"NUL and DEL", "a\0b\x7f"s, false, "a\\x00b\\x7f\n"},
      {"title-setting escape", "\x1b]0;owned\x07", true, "\\x1b]0;owned\\x07\n"},
      {"cursor movement", "\x1b[2J\x1b[H", true, "\\x1b[2J\\x1b[H\n"},
      {"colour code with colours on", "\x1b[31mred\x1b[0m", true, "\x1b[31mred\x1b[0m\n"},
      {"colour code with colours off", "\x1b[31mred\x1b[0m", false, "\\x1b[31mred\\x1b[0m\n"},
      {"unfinished colour code", "\x1b[31", true, "\\x1b[31\n"},
      {"UTF-8 untouched", "caf\xc3\xa9 \xe2\x86\x92", false, "caf\xc3\xa9 \xe2\x86\x92\n"},
  };
  // The stamp is 19 characters plus a space, so the text under test starts at offset 20, where the
  // substr below cuts.
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lines = Logged(c.text, c.colors);
    // Exactly one line is expected even when the text holds newlines, since they come back escaped
    // as \n.
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(std::regex_search(lines[0], stamp)) << lines[0];
    EXPECT_EQ(lines[0].substr(20), c.want);
  }
}

TEST(Escaped, QuotesAValue) {
  EXPECT_EQ(Escaped("a\nb\x1b[0m"), "a\\nb\\x1b[0m");
  EXPECT_EQ(Escaped("plain"), "plain");
}

}  // namespace
}  // namespace tandrel::core
