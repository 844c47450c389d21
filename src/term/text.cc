// Text helpers of the terminal front end.
#include "term/text.h"

#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "util/bytefmt.h"

namespace tandrel::term {
namespace {

// A value above the highest Unicode code point, so it can never equal a decoded character; Unsafe
// always rejects it and Width counts it as one column.
constexpr char32_t kBad = 0xFFFFFFFF;

// One UTF-8 character at s[i]; kBad with len 1 for an invalid or overlong sequence.
char32_t Decode(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  len = 1;
  // The lead byte gives the sequence length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and
  // 11110xxx is 4. A stray continuation byte or 0xF8 and above gives 0. For example, 0xC3 >> 5 is
  // 0x6, so the length is 2.
  int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) return kBad;
  // The mask keeps only the payload bits of the lead byte. For n = 2 it is 0x7f >> 2 = 0x1f, so 5
  // bits are kept; n = 3 keeps 4 bits and n = 4 keeps 3.
  char32_t r = n == 1 ? c : c & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return kBad;
    r = (r << 6) | (cc & 0x3f);
  }
  // These are the smallest code points each length may encode. C0 80 decodes to 0, which is below
  // kMin[2] = 0x80, so it is rejected as overlong. Surrogates and values past 0x10FFFF are
  // rejected as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kBad;
  // len becomes n only on success. Callers therefore step over a bad sequence one byte at a time
  // and resynchronise on the next byte.
  len = n;
  return r;
}

// Tab and newline count as unsafe too, as does everything below 0x20. The later ranges are the
// bidirectional embeddings, overrides and isolates, the left-to-right and right-to-left marks, and
// the Arabic letter mark.
bool Unsafe(char32_t r) {
  return r == kBad || r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) || r == 0x200E ||
         r == 0x200F || r == 0x061C;
}

// This is an approximate table. Combining diacritics, zero-width space and joiners, and variation
// selector 16 take no column. The Hangul Jamo, CJK, fullwidth and some emoji blocks take two.
int CharWidth(char32_t r) {
  if ((r >= 0x300 && r <= 0x36F) || (r >= 0x200B && r <= 0x200D) || r == 0xFE0F) return 0;
  if ((r >= 0x1100 && r <= 0x115F) || (r >= 0x2E80 && r <= 0xA4CF) ||
      (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0xF900 && r <= 0xFAFF) ||
      (r >= 0xFE30 && r <= 0xFE4F) || (r >= 0xFF00 && r <= 0xFF60) ||
      (r >= 0xFFE0 && r <= 0xFFE6) || (r >= 0x1F300 && r <= 0x1F64F) ||
      (r >= 0x1F900 && r <= 0x1F9FF) || (r >= 0x20000 && r <= 0x3FFFD)) {
    return 2;
  }
  return 1;
}

}  // namespace

// An invalid sequence is replaced one '?' per byte, because Decode reports length 1. A valid but
// unsafe multi-byte character, such as the 3-byte U+202E, becomes a single '?'.
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = Decode(s, i, len);
    if (Unsafe(r)) {
      out += '?';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// "\x1b[1;31mred" becomes "red". ESC [ followed by any final byte other than 'm' is kept whole, so
// Sanitize later turns its ESC into '?'.
std::string StripSgr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) {
        ++j;
      }
      if (j < s.size() && s[j] == 'm') {
        // The loop's ++i then steps past the 'm'.
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

size_t Width(std::string_view s) {
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = Decode(s, i, len);
    // An unsafe character is counted as one column, the width of the '?' that Sanitize puts in its
    // place.
    w += Unsafe(r) ? 1 : CharWidth(r);
    i += len;
  }
  return w;
}

std::string Fit(std::string_view raw, size_t width) {
  std::string s = Sanitize(raw);
  if (Width(s) <= width) return s;
  // Zero columns cannot hold even the ellipsis, and width - 1 below would wrap around as a size_t.
  if (width == 0) return "";
  std::string out;
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t r = Decode(s, i, len);
    int cw = CharWidth(r);
    // One column is kept back for the ellipsis. With width 5, "abcdefg" becomes "abcd…". A wide
    // character that would cross the limit ends the text one column short.
    if (w + cw > width - 1) break;
    out.append(s.substr(i, len));
    w += cw;
    i += len;
  }
  return out + "…";
}

// Fit can return fewer columns than asked. With width 4, "ab漢字" (6 columns) fits as "ab…" (3
// columns), so one space is added.
std::string Pad(std::string_view s, size_t width) {
  std::string out = Fit(s, width);
  size_t w = Width(out);
  if (w < width) out.append(width - w, ' ');
  return out;
}

// A negative size is shown as zero.
std::string Size(int64_t n) { return util::ByteSize(n < 0 ? 0 : static_cast<uint64_t>(n)); }

std::string Duration(double seconds) {
  // The check !(seconds >= 0) also catches NaN. The cap is 9,900 hours. Rounding up shows 4.2 s as
  // "0:05"; 3723 s is shown as "1:02:03".
  if (!(seconds >= 0) || seconds > 360000 * 99) return "--:--";
  auto t = static_cast<int64_t>(std::ceil(seconds));
  int64_t h = t / 3600, m = t / 60 % 60, s = t % 60;
  char buf[32];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", static_cast<long long>(m),
                  static_cast<long long>(s));
  }
  return buf;
}

std::string Bar(double fraction, int width) {
  if (width < 1) width = 1;
  if (!(fraction >= 0)) fraction = 0;
  if (fraction > 1) fraction = 1;
  // This rounds down: fraction 0.5 with width 15 gives 7 '#' and 8 '-'. A NaN fraction was already
  // made 0.
  int done = static_cast<int>(fraction * width);
  std::string bar = "[";
  bar.append(done, '#').append(width - done, '-').append("]");
  return bar;
}

bool SplitWords(std::string_view line, std::vector<std::string>& words, std::string* err) {
  words.clear();
  std::string cur;
  bool in_word = false;
  char quote = 0;
  // Expansion happens only when no word has begun, so the tilde must be the unquoted first
  // character. "~user" and "a~/b" are kept as typed, and an unset HOME leaves "~".
  auto expand = [&](size_t i) {
    // "~" alone or "~/": only unquoted at the start of a word.
    if (!in_word && line[i] == '~' &&
        (i + 1 == line.size() || line[i + 1] == '/' || line[i + 1] == ' ' || line[i + 1] == '\t')) {
      const char* home = std::getenv("HOME");
      cur += home ? home : "~";
      return true;
    }
    return false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Single quotes keep every character as typed. In double quotes a backslash escapes only '"'
    // and '\'; before anything else it is kept, so "a\nb" keeps its backslash.
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size() &&
                 (line[i + 1] == '"' || line[i + 1] == '\\')) {
        cur += line[++i];
      } else {
        cur += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t') {
      // in_word is what separates a real word from nothing. A quoted empty word like '' is still
      // pushed.
      if (in_word) words.push_back(std::move(cur));
      cur.clear();
      in_word = false;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
      continue;
    }
    // A backslash at the very end of the line has no next character, so it falls through and is
    // kept as typed.
    if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      in_word = true;
      continue;
    }
    if (expand(i)) {
      in_word = true;
      continue;
    }
    cur += c;
    in_word = true;
  }
  if (quote) {
    // For example, an unclosed double quote gives "unterminated \"".
    if (err) *err = std::string("unterminated ") + quote;
    return false;
  }
  if (in_word) words.push_back(std::move(cur));
  return true;
}

// An empty path, an absolute path, or a working directory that cannot be read all return the path
// unchanged.
std::string Absolute(const std::string& path) {
  if (path.empty() || path.front() == '/') return path;
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  if (ec) return path;
  // lexically_normal folds "." and "..", but it keeps a trailing slash ("dir/" stays "/cwd/dir/").
  // The loop trims it, and size > 1 spares "/".
  std::string out = (cwd / path).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace tandrel::term
