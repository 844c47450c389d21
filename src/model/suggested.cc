// Suggested device description: account name, battery presence, random colour. Any thread.
#include "model/suggested.h"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>

#include "model/platform.h"

namespace tandrel::model {

namespace {

// Decodes one UTF-8 character at s[i]; invalid bytes come back as themselves with length 1.
char32_t DecodeUtf8(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Length from the lead byte: 0xxxxxxx is 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a continuation
  // byte or 0xF8 and up gives 0. For 0xC3, 0xC3 >> 5 is 6, so 2.
  int n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    // 0xFFFFFFFF lies outside Unicode and marks the byte as undecodable; a sequence cut off by the
    // end of s lands here too.
    return 0xFFFFFFFF;
  }
  // The mask keeps the lead byte's payload bits: for 0xC3 0xA9 it is 0x1f, giving 0x03 << 6 | 0x29
  // = 0xE9.
  char32_t r = n == 1 ? c : c & (0x7f >> n);
  for (int k = 1; k < n; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) {
      len = 1;
      return 0xFFFFFFFF;
    }
    r = (r << 6) | (cc & 0x3f);
  }
  len = n;
  return r;
}

void EncodeUtf8(char32_t r, std::string& out) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xc0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xe0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (r & 0x3f));
  }
}

locale_t Utf8Locale() {
  // Created once on first use and shared by all threads; null when the system has no C.UTF-8
  // locale, and then the callers below leave non-ASCII characters as they are.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

// ASCII letters, digits and '_' join words; other ASCII and non-ASCII spaces separate them.
bool IsSeparator(char32_t r) {
  if (r < 0x80) {
    return !((r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') ||
             r == '_');
  }
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return false;
  // A letter or digit never separates, even where the locale also calls it a space.
  if (iswalnum_l(static_cast<wint_t>(r), loc)) return false;
  return iswspace_l(static_cast<wint_t>(r), loc);
}

char32_t MapCase(char32_t r, bool upper) {
  if (r < 0x80) {
    if (upper && r >= 'a' && r <= 'z') return r - 'a' + 'A';
    if (!upper && r >= 'A' && r <= 'Z') return r - 'A' + 'a';
    return r;
  }
  locale_t loc = Utf8Locale();
  if (loc == static_cast<locale_t>(0)) return r;
  return upper ? towupper_l(static_cast<wint_t>(r), loc) : towlower_l(static_cast<wint_t>(r), loc);
}

std::string LowerTitle(std::string_view s) {
  std::string out;
  // Starting from a space capitalises the first character.
  char32_t prev = ' ';
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = DecodeUtf8(s, i, len);
    if (r == 0xFFFFFFFF) {
      // An undecodable byte is copied as it is, and U+FFFD as prev keeps the following character
      // lower-case.
      out += s[i];
      prev = 0xFFFD;
      i += len;
      continue;
    }
    r = MapCase(r, false);
    // Lower-case everything, then upper-case after a separator: "jOHN o'nEIL" becomes "John
    // O'Neil", since the apostrophe separates.
    if (IsSeparator(prev)) r = MapCase(r, true);
    EncodeUtf8(r, out);
    prev = r;
    i += len;
  }
  return out;
}

size_t RandomColor() {
  static std::mutex mu;
  // One generator seeded from the clock on first call; the mutex serialises callers from any
  // thread, and the index runs from 0 to 5 inclusive.
  static std::mt19937_64 rng(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<size_t>(0, std::size(kColors) - 1)(rng);
}

}  // namespace

std::string SuggestedOwner(std::string_view full_name, std::string_view login) {
  std::string_view name = full_name.empty() ? login : full_name;
  // The part before the first space, or all of name when it has none; it wins only when longer
  // than 2 bytes, so "Ann Lee" gives "Ann" but "Jo Smith" stays whole.
  std::string_view first = name.substr(0, name.find(' '));
  if (first.size() > 2) name = first;
  if (name.empty()) name = "Unknown";
  return LowerTitle(name);
}

DeviceInfo SuggestedFor(const Account& account, bool has_battery) {
  DeviceInfo info;
  info.owner = SuggestedOwner(account.full_name, account.login);
  if (has_battery) {
    info.name = "Macbook";
    info.variant = "macbook";
  } else {
    info.name = "Desktop";
    info.variant = "imac";
  }
  info.color = kColors[RandomColor()];
  return info;
}

core::Result<DeviceInfo> Suggested() {
  auto account = CurrentAccount();
  if (!account) return core::Fail(account.error());
  // A battery counts as present when reading battery 0 reports no error.
  return SuggestedFor(*account, !ReadBattery(0));
}

}  // namespace tandrel::model
