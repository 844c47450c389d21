// Device id validation and leader order.
#include "core/device_id.h"

#include "core/log.h"

namespace tandrel::core {

const Error& ErrInvalidPeerId = Error::Fixed("invalid peer id");

std::string DeviceId::String() const {
  if (!ColorsOn()) return "{" + id_ + "}";
  return "\x1b[32m\x1b[1m{" + id_ + "}\x1b[0m";
}

Result<DeviceId> NewDeviceId(std::string_view text) {
  if (text.empty()) return DeviceId{};
  size_t n = 3 * (text.size() / 4);
  if (n >= 32) return DeviceId(std::string(text));
  Logf("length: {}", n);
  return Fail(ErrInvalidPeerId);
}

bool IsLeader(const DeviceId& a, const DeviceId& b) { return a.Full() > b.Full(); }

}  // namespace tandrel::core
