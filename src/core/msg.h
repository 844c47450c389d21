// Messages: the Msg interface, its capabilities (public form, peer source, journal stamp), the
// two embedded bases, the type registry and the core messages. A message record is made by one
// task and then handed along by shared pointer; the registry is filled before any task starts.
//
// Declaring a message:
//
//   struct TransferStatusMsg : core::MsgOf<TransferStatusMsg, "transfer:status"> {
//     std::string tid;
//     TANDREL_JSON_FIELDS(json::Field("tid", &TransferStatusMsg::tid))
//   };
//
// A message with a public form also derives from core::Public and either says
// TANDREL_PUBLIC_SELF (the whole message is public) or TANDREL_PUBLIC_MEMBER(member).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "core/device_id.h"
#include "core/error.h"
#include "core/json.h"

namespace tandrel::core {

class Public;
class PeerMsg;
class Persistent;

class Msg {
 public:
  virtual ~Msg() = default;
  virtual std::string_view TypeId() const = 0;
  // The full form as a JSON object.
  virtual void WriteJson(json::Writer& w) const = 0;
  virtual Error ReadJson(const json::Value& j) = 0;

  // The capabilities this record has, or null; use AsPublic, AsPeer and AsPersistent. A record
  // made with MsgOf knows them from its type, which is far cheaper than a cross cast for
  // every responder and every message; any other record is cast.
  virtual Public* PublicPart();
  virtual PeerMsg* PeerPart();
  virtual Persistent* PersistentPart();
};

using MsgPtr = std::shared_ptr<Msg>;

// A message with a public form: the part of it that may be sent to a peer.
class Public {
 public:
  virtual ~Public() = default;
  virtual void WritePublicJson(json::Writer& w) const = 0;
  virtual Error ReadPublicJson(const json::Value& j) = 0;
};

// A message that may come from another device.
class PeerMsg {
 public:
  virtual ~PeerMsg() = default;
  virtual const DeviceId& Source() const = 0;
  virtual void SetSource(DeviceId d) = 0;
  bool HasSource() const { return !Source().Empty(); }
};

using TimePoint = std::chrono::system_clock::time_point;

// The widest stamp time, in milliseconds either side of the epoch, that a TimePoint holds.
inline constexpr int64_t kMaxStampMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::duration::max()).count();

struct PersistentBase;

// A message stored in the journal.
class Persistent {
 public:
  virtual ~Persistent() = default;
  virtual std::pair<uint64_t, TimePoint> GetStamp() const = 0;
  virtual void SetStamp(uint64_t id, TimePoint t) = 0;
  // The stamp's fields as stored, when the message embeds PersistentBase; else null. A virtual
  // call where a cast would search the class tree for every journaled message.
  virtual PersistentBase* StampFields() { return nullptr; }
  const PersistentBase* StampFields() const { return const_cast<Persistent*>(this)->StampFields(); }
};

// Embedded in every peer message; JSON key "src", always written.
struct PeerMsgBase : PeerMsg {
  DeviceId src;
  const DeviceId& Source() const override { return src; }
  void SetSource(DeviceId d) override { src = std::move(d); }
  TANDREL_JSON_FIELDS(json::Field("src", &PeerMsgBase::src))
};

// Embedded in every persistent message; JSON keys "id" and "time" (milliseconds since epoch).
struct PersistentBase : Persistent {
  uint64_t id = 0;
  int64_t time = 0;
  // A peer can write any time; one beyond what a TimePoint holds reads as its nearest end.
  std::pair<uint64_t, TimePoint> GetStamp() const override {
    return {id, TimePoint(std::chrono::milliseconds(std::clamp(time, -kMaxStampMs, kMaxStampMs)))};
  }
  void SetStamp(uint64_t stamp_id, TimePoint t) override {
    id = stamp_id;
    time = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  PersistentBase* StampFields() override { return this; }
  TANDREL_JSON_FIELDS(json::Field("id", &PersistentBase::id),
                      json::Field("time", &PersistentBase::time))
};

// A compile-time text usable as a template argument.
template <size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&s)[N]) {
    for (size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr operator std::string_view() const { return {text, N - 1}; }
};

// Base of every message record: its type id and its full JSON form from Self::JsonFields().
template <class Self, FixedString Type>
class MsgOf : public Msg {
 public:
  static constexpr std::string_view kTypeId = Type;
  std::string_view TypeId() const override { return kTypeId; }
  void WriteJson(json::Writer& w) const override {
    json::Codec<Self>::Write(w, static_cast<const Self&>(*this));
  }
  Error ReadJson(const json::Value& j) override {
    return json::Codec<Self>::Read(j, static_cast<Self&>(*this), "");
  }
  Public* PublicPart() override { return Part<Public>(); }
  PeerMsg* PeerPart() override { return Part<PeerMsg>(); }
  Persistent* PersistentPart() override { return Part<Persistent>(); }

 private:
  template <class Cap>
  Cap* Part() {
    if constexpr (std::is_base_of_v<Cap, Self>) {
      return static_cast<Self*>(this);
    } else {
      return nullptr;
    }
  }
};

#define TANDREL_PUBLIC_SELF                                                               \
  void WritePublicJson(::tandrel::core::json::Writer& w) const override { WriteJson(w); } \
  ::tandrel::core::Error ReadPublicJson(const ::tandrel::core::json::Value& j) override { \
    return ReadJson(j);                                                                   \
  }

#define TANDREL_PUBLIC_MEMBER(member)                                                     \
  void WritePublicJson(::tandrel::core::json::Writer& w) const override {                 \
    ::tandrel::core::json::Codec<decltype(member)>::Write(w, member);                     \
  }                                                                                       \
  ::tandrel::core::Error ReadPublicJson(const ::tandrel::core::json::Value& j) override { \
    return ::tandrel::core::json::Codec<decltype(member)>::Read(j, member, "");           \
  }

inline Public* Msg::PublicPart() { return dynamic_cast<Public*>(this); }
inline PeerMsg* Msg::PeerPart() { return dynamic_cast<PeerMsg*>(this); }
inline Persistent* Msg::PersistentPart() { return dynamic_cast<Persistent*>(this); }

// Capability lookups.
inline Public* AsPublic(Msg& m) { return m.PublicPart(); }
inline PeerMsg* AsPeer(Msg& m) { return m.PeerPart(); }
inline Persistent* AsPersistent(Msg& m) { return m.PersistentPart(); }
inline const Public* AsPublic(const Msg& m) { return const_cast<Msg&>(m).PublicPart(); }
inline const PeerMsg* AsPeer(const Msg& m) { return const_cast<Msg&>(m).PeerPart(); }
inline const Persistent* AsPersistent(const Msg& m) {
  return const_cast<Msg&>(m).PersistentPart();
}

// The record behind a message, when it is of type T.
template <class T>
T* As(Msg& m) {
  return m.TypeId() == T::kTypeId ? static_cast<T*>(&m) : nullptr;
}
template <class T>
std::shared_ptr<T> As(const MsgPtr& m) {
  return m && m->TypeId() == T::kTypeId ? std::static_pointer_cast<T>(m) : nullptr;
}

// ---- registry ------------------------------------------------------------------------------

using Factory = MsgPtr (*)();

// The process-wide map from type id to factory. Written only during start-up.
std::unordered_map<std::string_view, Factory>& TypeMap();

// Registers T under its type id; a second registration of the same id replaces the first.
template <class T>
void Reg() {
  TypeMap()[T::kTypeId] = []() -> MsgPtr { return std::make_shared<T>(); };
}

// A new zero record for a type id, or null when none is registered.
MsgPtr NewMsg(std::string_view type_id);

// ---- core messages -------------------------------------------------------------------------

// "app:exit": the front end asks the agent to stop.
struct Exit : MsgOf<Exit, "app:exit"> {
  TANDREL_JSON_FIELDS()
};

// "app:reset": decodes and passes the chain untouched.
struct Reset : MsgOf<Reset, "app:reset"> {
  TANDREL_JSON_FIELDS()
};

// Registers the core messages.
void RegisterMessages();

}  // namespace tandrel::core
