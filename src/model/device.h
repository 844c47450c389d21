// Devices: how a device presents itself (DeviceInfo) and what this agent knows of one (Device).
// Device records live in the shared State and are touched only on the main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/device_id.h"
#include "core/error.h"
#include "core/json.h"
#include "core/msg.h"
#include "core/stream.h"

namespace tandrel::model {

struct DeviceInfo {
  std::string name;
  std::string owner;
  std::string variant;
  std::string color;

  // All four fields empty: the device has not identified itself yet.
  bool Empty() const { return name.empty() && owner.empty() && variant.empty() && color.empty(); }
  // Display form for log lines.
  std::string String() const;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;

  TANDREL_JSON_FIELDS(core::json::Field("name", &DeviceInfo::name),
                      core::json::Field("owner", &DeviceInfo::owner),
                      core::json::Field("variant", &DeviceInfo::variant),
                      core::json::Field("color", &DeviceInfo::color))
};

// A device's open control stream, implemented by the networking layer. Called on the main loop.
class CtlStream {
 public:
  virtual ~CtlStream() = default;
  virtual core::AddrPort Addr() const = 0;
  virtual core::Error Close() = 0;
  virtual core::Error Send(const core::Msg& m) = 0;
  virtual void SetDeadline(core::StreamDeadline t) = 0;
};

struct Device {
  core::DeviceId did;
  DeviceInfo info;
  std::shared_ptr<CtlStream> local_ctl;  // present only while connected
  uint64_t last_id = 0;                  // stamp id of the last persistent message received

  bool Connected() const { return local_ctl != nullptr; }
};

}  // namespace tandrel::model
