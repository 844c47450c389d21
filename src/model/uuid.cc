// Transfer ids: parsing, printing and random version 4 ids. Any thread.
#include "model/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tandrel::model {

namespace {

// -1 marks a non-hex character, which Parse turns into "invalid UUID format".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Uuid Uuid::NewV4() {
  Uuid u;
  size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted; the loop keeps filling from
  // where it stopped, retries EINTR and treats any other failure as fatal.
  while (got < u.bytes_.size()) {
    ssize_t n = getrandom(u.bytes_.data() + got, u.bytes_.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      core::Fatal(core::ErrnoError("random source failed", errno).Text());
    }
    got += static_cast<size_t>(n);
  }
  // The high nibble of byte 6 becomes 4 and the top two bits of byte 8 become 10.
  u.bytes_[6] = (u.bytes_[6] & 0x0f) | 0x40;  // version 4
  u.bytes_[8] = (u.bytes_[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return u;
}

core::Result<Uuid> Uuid::Parse(std::string_view text) {
  // With the four dashes at fixed places, 32 hex digits remain, exactly 16 bytes, so b stays in
  // range and i + 1 never runs past the text.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return core::Fail(core::Errorf("invalid UUID length: {}", text.size()));
  }
  Uuid u;
  size_t b = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return core::Fail(core::Error::New("invalid UUID format"));
    u.bytes_[b++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

std::string Uuid::String() const {
  std::string s;
  s.reserve(36);
  AppendTo(s);
  return s;
}

void Uuid::AppendTo(std::string& out) const {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[36];
  size_t n = 0;
  for (size_t i = 0; i < bytes_.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 groups: 32 digits plus 4 dashes fill
    // all 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
    text[n++] = kHex[bytes_[i] >> 4];
    text[n++] = kHex[bytes_[i] & 0xf];
  }
  out.append(text, n);
}

}  // namespace tandrel::model
