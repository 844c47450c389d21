// Registration and JSON forms of the networking messages. Registration runs once at start,
// before any task.
#include "net/messages.h"

#include "net/conn_mgr.h"
#include "net/mdns_listener.h"

namespace tandrel::net {

void LobbyMsg::WriteJson(core::json::Writer& w) const {
  if (conn) {
    core::json::Codec<Conn>::Write(w, *conn);
  } else {
    w.Raw("{}");
  }
}

core::Error LobbyMsg::ReadJson(const core::json::Value&) {
  static const core::Error& kNoDecode = core::Error::Fixed("net:lobby cannot be decoded");
  return kNoDecode;
}

// Each file of the module that declares messages adds its registrations here.
void RegisterMessages() {
  core::Reg<OpenMsg>();
  core::Reg<LobbyMsg>();
  RegisterDiscoveryMessages();
  RegisterConnMgrMessages();
}

}  // namespace tandrel::net
