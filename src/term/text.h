// Text helpers of the terminal front end: making outside text safe to show, measuring and
// fitting it to a column count, sizes, durations, progress bars and splitting command lines.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tandrel::term {

// s with every character that could steer a terminal replaced by '?': C0 and C1 controls,
// DEL, bidirectional overrides and isolates, and bytes that are not valid UTF-8. Names,
// paths and error texts from peers and from the agent pass through this before display.
std::string Sanitize(std::string_view s);

// s without its complete SGR sequences (ESC [ digits and semicolons m), for the agent's own
// log lines, which may carry colours; anything else stays for Sanitize to replace.
std::string StripSgr(std::string_view s);

// Columns that sanitized text takes: East Asian wide characters and emoji count 2,
// combining marks 0.
size_t Width(std::string_view s);

// Sanitized s cut to at most `width` columns, ending in "…" when cut.
std::string Fit(std::string_view s, size_t width);

// Sanitized s padded with spaces (or cut) to exactly `width` columns.
std::string Pad(std::string_view s, size_t width);

// "3B", "1.5K", "953.7M".
std::string Size(int64_t n);

// "0:05", "12:34", "1:02:03"; "--:--" for a negative or absurd duration.
std::string Duration(double seconds);

// "[#######-------]" with `width` columns inside the brackets.
std::string Bar(double fraction, int width);

// Splits a command line into words the way a shell does for the simple cases: blanks
// separate words; '…' and "…" quote; a backslash outside single quotes takes the next
// character literally; a word starting with "~/" (or "~" alone) starts with $HOME. Returns
// false with a reason in *err for an unterminated quote.
bool SplitWords(std::string_view line, std::vector<std::string>& words, std::string* err);

// The path made absolute against the working directory, without resolving links.
std::string Absolute(const std::string& path);

}  // namespace tandrel::term
