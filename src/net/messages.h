// The messages of the networking module and their registration. Records are made by one task
// and handed on by shared pointer.
#pragma once

#include <memory>
#include <string>

#include "core/msg.h"
#include "net/conn.h"

namespace tandrel::net {

// "net:open": the first line of a dialled stream, naming its topic. Public as a whole.
struct OpenMsg : core::MsgOf<OpenMsg, "net:open">, core::Public {
  std::string topic;
  TANDREL_JSON_FIELDS(core::json::Field("topic", &OpenMsg::topic))
  TANDREL_PUBLIC_SELF
};

// "net:lobby": a candidate connection that passed the opening handshake, on its way to the
// connection manager. Travels only on the bus; written as its Conn's JSON. It cannot be decoded,
// since the connection it stands for cannot come from a text.
struct LobbyMsg : core::MsgOf<LobbyMsg, "net:lobby"> {
  ConnPtr conn;
  explicit LobbyMsg(ConnPtr c = nullptr) : conn(std::move(c)) {}
  TANDREL_JSON_FIELDS()
  void WriteJson(core::json::Writer& w) const override;
  core::Error ReadJson(const core::json::Value& j) override;
};

// Registers every message type of the networking module.
void RegisterMessages();

}  // namespace tandrel::net
