// DeviceId: the base64 text of a device's Ed25519 public key. Immutable value; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tandrel::core {

class DeviceId {
 public:
  DeviceId() = default;  // NoDeviceId

  const std::string& Full() const { return id_; }
  // Display form for log lines: the text in braces, green and bold unless colours are off.
  std::string String() const;
  bool Empty() const { return id_.empty(); }

  friend bool operator==(const DeviceId&, const DeviceId&) = default;
  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;

 private:
  friend Result<DeviceId> NewDeviceId(std::string_view text);
  explicit DeviceId(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

inline const DeviceId NoDeviceId{};

extern const Error& ErrInvalidPeerId;  // "invalid peer id"

// Wraps a text form. Empty gives NoDeviceId; a text shorter than 44 characters (one that
// decodes to fewer than 32 bytes) is refused with ErrInvalidPeerId and a "length:" log line;
// any other text that is not the padded base64 of a 32-byte key is refused with
// ErrInvalidPeerId alone (a peer's id reaches logs, file names and the front end).
Result<DeviceId> NewDeviceId(std::string_view text);

// True when a's text is greater than b's, byte by byte.
bool IsLeader(const DeviceId& a, const DeviceId& b);

namespace json {
template <>
struct Codec<DeviceId> {
  static void Write(Writer& w, const DeviceId& v) { w.String(v.Full()); }
  static Error Read(const Value& j, DeviceId& v, std::string_view path) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError(j, "string", path);
    auto id = NewDeviceId(j.get_ref<const std::string&>());
    if (!id) return id.error();
    v = std::move(*id);
    return {};
  }
  static bool Empty(const DeviceId&) { return false; }  // a device id is a record
};
}  // namespace json

}  // namespace tandrel::core

template <>
struct std::hash<tandrel::core::DeviceId> {
  size_t operator()(const tandrel::core::DeviceId& d) const noexcept {
    return std::hash<std::string>{}(d.Full());
  }
};
