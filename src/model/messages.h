// The model's ten messages in their full form (front end, journal) and public form (peers).
// A record is made by one task and then handed along the chain by shared pointer on the main loop.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/device_id.h"
#include "core/json.h"
#include "core/msg.h"
#include "model/device.h"
#include "model/entry.h"
#include "model/src_paths.h"
#include "model/uuid.h"

namespace tandrel::model {

namespace json = core::json;

// The transfer id piece; JSON key "tid".
struct TransferMsgBase {
  Uuid tid;
  const Uuid& TransferId() const { return tid; }
  TANDREL_JSON_FIELDS(json::Field("tid", &TransferMsgBase::tid))
};

inline TransferMsgBase NewTB(const Uuid& tid) { return TransferMsgBase{tid}; }

// A peer message about a transfer: "transfer:create", "transfer:accept", "transfer:finish".
// Its source comes from core::PeerMsg, which every such message also is.
class TransferMsg {
 public:
  virtual ~TransferMsg() = default;
  virtual const Uuid& TransferId() const = 0;
  virtual core::PeerMsg& Peer() = 0;
};

inline TransferMsg* AsTransferMsg(core::Msg& m) { return dynamic_cast<TransferMsg*>(&m); }

// "app:init": produced once, on the first start.
struct Init : core::MsgOf<Init, "app:init">, core::PersistentBase {
  core::DeviceId did;
  std::optional<std::vector<std::string>> dirs;  // suggested destination directories
  TANDREL_JSON_FIELDS(json::Embed<core::PersistentBase>(), json::Field("did", &Init::did),
                      json::Field("dirs", &Init::dirs))
};

// "app:setup": sent once by the front end; lets networking start.
struct Setup : core::MsgOf<Setup, "app:setup">, core::PersistentBase {
  TANDREL_JSON_FIELDS(json::Embed<core::PersistentBase>())
};

// "device:identify": a device announces its description; without a source it is this device.
struct DeviceIdentifyMsg : core::MsgOf<DeviceIdentifyMsg, "device:identify">,
                           core::PersistentBase,
                           core::PeerMsgBase,
                           core::Public {
  DeviceInfo info;
  void Strip() {}
  TANDREL_JSON_FIELDS(json::Embed<core::PersistentBase>(), json::Embed<core::PeerMsgBase>(),
                      json::Field("info", &DeviceIdentifyMsg::info))
  TANDREL_PUBLIC_SELF
};

// What a peer sees of a "transfer:create": never the source paths.
struct TransferCreatePublic : TransferMsgBase, core::PersistentBase {
  core::DeviceId src_did;
  core::DeviceId dst_did;
  Manifest manifest;
  TANDREL_JSON_FIELDS(json::Embed<TransferMsgBase>(), json::Embed<core::PersistentBase>(),
                      json::Field("src_did", &TransferCreatePublic::src_did),
                      json::Field("dst_did", &TransferCreatePublic::dst_did),
                      json::Field("manifest", &TransferCreatePublic::manifest, json::kOmitEmpty))
};

// "transfer:create": the front end supplies dst_did; staging fills in the rest.
struct TransferCreateMsg : core::MsgOf<TransferCreateMsg, "transfer:create">,
                           TransferCreatePublic,
                           core::PeerMsgBase,
                           core::Public,
                           TransferMsg {
  std::optional<SrcPaths> src_paths;  // present only on the sending device
  const Uuid& TransferId() const override { return tid; }
  core::PeerMsg& Peer() override { return *this; }
  TANDREL_JSON_FIELDS(json::Embed<TransferCreatePublic>(), json::Embed<core::PeerMsgBase>(),
                      json::Field("src_paths", &TransferCreateMsg::src_paths, json::kOmitEmpty))
  void WritePublicJson(json::Writer& w) const override {
    json::Codec<TransferCreatePublic>::Write(w, *this);
  }
  core::Error ReadPublicJson(const json::Value& j) override {
    return json::Codec<TransferCreatePublic>::Read(j, *this, "");
  }
};

// What a peer sees of a "transfer:accept": the destination stays on the receiving device.
struct TransferAcceptPublic : core::PersistentBase, TransferMsgBase {
  TANDREL_JSON_FIELDS(json::Embed<core::PersistentBase>(), json::Embed<TransferMsgBase>())
};

// "transfer:accept": the front end supplies tid and dst_dir; staging adds dst_top_names.
struct TransferAcceptMsg : core::MsgOf<TransferAcceptMsg, "transfer:accept">,
                           TransferAcceptPublic,
                           core::PeerMsgBase,
                           core::Public,
                           TransferMsg {
  std::string dst_dir;
  std::optional<TopNameMap> dst_top_names;
  const Uuid& TransferId() const override { return tid; }
  core::PeerMsg& Peer() override { return *this; }
  // Drops the local destination.
  void Strip() {
    dst_dir.clear();
    dst_top_names.reset();
  }
  TANDREL_JSON_FIELDS(json::Embed<TransferAcceptPublic>(), json::Embed<core::PeerMsgBase>(),
                      json::Field("dst_dir", &TransferAcceptMsg::dst_dir, json::kOmitEmpty),
                      json::Field("dst_top_names", &TransferAcceptMsg::dst_top_names,
                                  json::kOmitEmpty))
  void WritePublicJson(json::Writer& w) const override {
    json::Codec<TransferAcceptPublic>::Write(w, *this);
  }
  core::Error ReadPublicJson(const json::Value& j) override {
    return json::Codec<TransferAcceptPublic>::Read(j, *this, "");
  }
};

// What a peer sees of a "transfer:finish": the error code but not its details.
struct TransferFinishMsgPublic : core::PersistentBase, TransferMsgBase {
  std::string err;  // empty on success
  TANDREL_JSON_FIELDS(json::Embed<core::PersistentBase>(), json::Embed<TransferMsgBase>(),
                      json::Field("err", &TransferFinishMsgPublic::err, json::kOmitEmpty))
};

// "transfer:finish": a transfer ends, successfully, declined, cancelled or failed.
struct TransferFinishMsg : core::MsgOf<TransferFinishMsg, "transfer:finish">,
                           core::PeerMsgBase,
                           TransferFinishMsgPublic,
                           core::Public,
                           TransferMsg {
  std::string err_details;
  const Uuid& TransferId() const override { return tid; }
  core::PeerMsg& Peer() override { return *this; }
  TANDREL_JSON_FIELDS(json::Embed<core::PeerMsgBase>(), json::Embed<TransferFinishMsgPublic>(),
                      json::Field("err_details", &TransferFinishMsg::err_details, json::kOmitEmpty))
  void WritePublicJson(json::Writer& w) const override {
    json::Codec<TransferFinishMsgPublic>::Write(w, *this);
  }
  core::Error ReadPublicJson(const json::Value& j) override {
    return json::Codec<TransferFinishMsgPublic>::Read(j, *this, "");
  }
};

// "transfer:status": progress of a running transmission; never journaled, never sent to peers.
struct TransferStatusMsg : core::MsgOf<TransferStatusMsg, "transfer:status">, TransferMsgBase {
  double speed = 0;  // bytes per second; 0 when not transferring
  int64_t offset = 0;
  // "total: 2K (1.5K/s)", or "not transferring, offset: 2048" without a speed.
  std::string String() const;
  TANDREL_JSON_FIELDS(json::Embed<TransferMsgBase>(),
                      json::Field("speed", &TransferStatusMsg::speed, json::kOmitEmpty),
                      json::Field("offset", &TransferStatusMsg::offset))
};

// "transmit:finish": a transmission task ended, having reached `offset`. With `checkpoint`
// the receiving task is still running: its destination files hold `offset` bytes on stable
// storage, which is where a restarted agent resumes; only the journal and the model take it.
struct TransmitFinished : core::MsgOf<TransmitFinished, "transmit:finish">, core::PersistentBase {
  Uuid tid;
  int64_t offset = 0;
  int64_t duration = 0;  // milliseconds
  bool checkpoint = false;
  TANDREL_JSON_FIELDS(json::Embed<core::PersistentBase>(),
                      json::Field("tid", &TransmitFinished::tid),
                      json::Field("offset", &TransmitFinished::offset),
                      json::Field("duration", &TransmitFinished::duration),
                      json::Field("checkpoint", &TransmitFinished::checkpoint, json::kOmitEmpty))
};

// "transfer:remove": drop a finished transfer from the user's list. Local only.
struct TransferRemoveMsg : core::MsgOf<TransferRemoveMsg, "transfer:remove">,
                           core::PersistentBase,
                           TransferMsgBase {
  TANDREL_JSON_FIELDS(json::Embed<core::PersistentBase>(), json::Embed<TransferMsgBase>())
};

// "transfer:delete_files": delete what a failed incoming transfer wrote; staging fills in the
// results. Local only.
struct TransferDeleteFilesMsg : core::MsgOf<TransferDeleteFilesMsg, "transfer:delete_files">,
                                core::PersistentBase,
                                TransferMsgBase {
  std::vector<std::string> succeeded;
  std::vector<std::string> failed;
  TANDREL_JSON_FIELDS(json::Embed<core::PersistentBase>(), json::Embed<TransferMsgBase>(),
                      json::Field("succeeded", &TransferDeleteFilesMsg::succeeded,
                                  json::kOmitEmpty),
                      json::Field("failed", &TransferDeleteFilesMsg::failed, json::kOmitEmpty))
};

// Registers the ten model messages. Call once at start-up, before any decode.
void RegisterMessages();

}  // namespace tandrel::model
