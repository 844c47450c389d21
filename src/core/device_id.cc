// Device id validation and leader order.
#include "core/device_id.h"

#include "core/log.h"

namespace tandrel::core {

const Error& ErrInvalidPeerId = Error::Fixed("invalid peer id");

std::string DeviceId::String() const {
  if (!ColorsOn()) return "{" + id_ + "}";
  return "\x1b[32m\x1b[1m{" + id_ + "}\x1b[0m";
}

namespace {

constexpr size_t kIdChars = 44;  // base64 of 32 bytes: 43 digits and one "="

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// True when text is the padded standard base64 of exactly 32 bytes: 43 digits, then "=".
bool IsKeyText(std::string_view text) {
  if (text.size() != kIdChars || text.back() != '=') return false;
  for (size_t i = 0; i + 1 < kIdChars; ++i) {
    if (Base64Digit(text[i]) < 0) return false;
  }
  return true;
}

}  // namespace

Result<DeviceId> NewDeviceId(std::string_view text) {
  if (text.empty()) return DeviceId{};
  size_t n = 3 * (text.size() / 4);
  if (n < 32) {
    Logf("length: {}", n);
    return Fail(ErrInvalidPeerId);
  }
  if (!IsKeyText(text)) return Fail(ErrInvalidPeerId);
  return DeviceId(std::string(text));
}

bool IsLeader(const DeviceId& a, const DeviceId& b) { return a.Full() > b.Full(); }

}  // namespace tandrel::core
