// The messages of peer control: the hello that opens a control stream, heartbeats, chat, and
// the two bus messages that report a control stream's registration and loss.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/device_id.h"
#include "core/msg.h"
#include "model/device.h"

namespace tandrel::local {

// The version of the control-stream protocol.
inline constexpr int kProtocolVersion = 1;

extern const core::Error& ErrInvalidVersion;  // "invalid protocol version"

// "local:hello": the first line in each direction of a control stream, with the stamp id of the
// last persistent message this device has from the other one.
struct LocalHello : core::MsgOf<LocalHello, "local:hello">, core::Public {
  uint64_t last_id = 0;
  int version = 0;
  TANDREL_JSON_FIELDS(core::json::Field("last_id", &LocalHello::last_id),
                      core::json::Field("version", &LocalHello::version))
  TANDREL_PUBLIC_SELF
};

// "local:heartbeat": keeps a control stream alive; without a source it is the local tick.
struct HeartBeat : core::MsgOf<HeartBeat, "local:heartbeat">, core::PeerMsgBase, core::Public {
  TANDREL_JSON_FIELDS(core::json::Embed<core::PeerMsgBase>())
  TANDREL_PUBLIC_SELF
};

// "local:chat": a text from a peer, shown to the front end; never sent to a peer.
struct ChatMsg : core::MsgOf<ChatMsg, "local:chat">, core::PeerMsgBase, core::Public {
  std::string text;
  TANDREL_JSON_FIELDS(core::json::Embed<core::PeerMsgBase>(),
                      core::json::Field("text", &ChatMsg::text))
  TANDREL_PUBLIC_SELF
};

// "local:connected": a control stream has passed its hellos. Bus and front end only; it carries
// the stream, so it cannot be decoded from a text.
struct DeviceConnected : core::MsgOf<DeviceConnected, "local:connected"> {
  core::DeviceId did;
  uint64_t last_id = 0;
  std::shared_ptr<model::CtlStream> ctl;

  core::AddrPort Addr() const { return ctl->Addr(); }
  core::Error Close() { return ctl->Close(); }
  core::Error Send(const core::Msg& m) { return ctl->Send(m); }
  void SetDeadline(core::StreamDeadline t) { ctl->SetDeadline(t); }

  TANDREL_JSON_FIELDS(core::json::Field("did", &DeviceConnected::did),
                      core::json::Field("last_id", &DeviceConnected::last_id))
  core::Error ReadJson(const core::json::Value& j) override;
};

// "local:disconnected": the reading of a control stream has ended. `ctl` (not in the JSON) is
// the stream that ended; only the registered stream's end disconnects the device.
struct DeviceDisconnected : core::MsgOf<DeviceDisconnected, "local:disconnected"> {
  core::DeviceId did;
  std::shared_ptr<model::CtlStream> ctl;
  TANDREL_JSON_FIELDS(core::json::Field("did", &DeviceDisconnected::did))
};

// Registers the five messages.
void RegisterMessages();

}  // namespace tandrel::local
