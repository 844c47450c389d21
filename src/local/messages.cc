// Registration of the peer-control messages.
#include "local/messages.h"

namespace tandrel::local {

const core::Error& ErrInvalidVersion = core::Error::Fixed("invalid protocol version");

// Always fails, whatever the JSON: the `ctl` stream cannot come from text, and Connected refuses a
// message without one, so a decoded copy could never register.
core::Error DeviceConnected::ReadJson(const core::json::Value&) {
  static const core::Error& kNoDecode = core::Error::Fixed("local:connected cannot be decoded");
  return kNoDecode;
}

void RegisterMessages() {
  core::Reg<LocalHello>();
  core::Reg<HeartBeat>();
  core::Reg<ChatMsg>();
  core::Reg<DeviceConnected>();
  core::Reg<DeviceDisconnected>();
}

}  // namespace tandrel::local
