// The front end's picture of the agent, rebuilt from the messages the agent writes on its
// standard output: this device, the other devices, the transfers. Owned and used by the
// session's one thread.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tandrel::term {

struct DeviceView {
  std::string did;
  std::string name;  // empty until the device has described itself
  std::string owner;
  bool connected = false;
};

struct EntryView {
  std::string path;
  int64_t size = 0;
};

// What a transfer looks like to the user; see TransferView::State.
enum class TransferState {
  kOffered,    // not accepted yet
  kAccepted,   // accepted, no data moving yet
  kRunning,    // data moving (progress seen since the last stream ended)
  kFinishing,  // finished without error; the last stream's end not seen yet
  kDone,       // every byte arrived
  kDeclined,   // finished before it was accepted
  kCancelled,  // finished without error before every byte arrived
  kFailed,     // finished with an error
};

struct TransferView {
  int num = 0;  // 1, 2, 3… in the order the transfers were created; what commands name
  std::string tid;
  bool out = false;  // this device sends
  std::string peer;  // the other device
  std::vector<EntryView> manifest;
  int64_t total = 0;  // sum of the sizes
  bool accepted = false;
  bool finished = false;
  bool removed = false;
  std::string finished_by;  // "" this device, else the device id that ended it
  std::string err, err_details;
  int64_t offset = 0;
  std::optional<double> speed;  // bytes per second while moving
  bool streaming = false;       // a status came after the last stream's end
  bool stream_ended_after_finish = false;
  int64_t finished_at_ms = 0;  // session clock when the finish arrived
  std::string dst_dir;
  std::map<std::string, std::string> dst_top_names;
  std::vector<std::string> deleted, delete_failed;

  // Top-level names of the manifest, in first-seen order.
  std::vector<std::string> Tops() const;
  // A finished transfer whose stream end has not come within `grace_ms` of its finish counts
  // as cancelled then (no stream was running).
  TransferState State(int64_t now_ms, int64_t grace_ms = 3000) const;
  bool Settled(int64_t now_ms) const {
    return State(now_ms) != TransferState::kFinishing && finished;
  }
  bool Succeeded() const { return finished && err.empty() && accepted && offset >= total; }
};

// What a message changed, for announcing it.
struct Event {
  enum Kind {
    kReady,   // the replay ended
    kDevice,  // a device described itself or was found
    kConnected,
    kDisconnected,
    kCreated,  // a transfer appeared (offer in or out)
    kAccepted,
    kProgress,
    kStreamEnded,
    kFinished,
    kRemoved,
    kDeleted,
    kStaged,  // staging:set
    kEcho,    // anything else (app:reset, staging:add, …)
  };
  Kind kind;
  std::string type;  // the message's type id
  std::string key;   // the device id or the transfer id it concerns
};

class View {
 public:
  // Applies one envelope the agent wrote. Unknown types change nothing and give a kEcho;
  // a malformed known message is ignored (empty result).
  std::vector<Event> Apply(const nlohmann::json& env, int64_t now_ms);

  bool ready() const { return ready_; }
  bool setup_seen() const { return setup_seen_; }
  const std::string& me() const { return me_; }
  const DeviceView& me_info() const { return me_info_; }
  // This device's description as the agent last wrote it (name, owner, variant, color).
  const nlohmann::json& me_info_raw() const { return me_info_raw_; }
  const std::vector<std::string>& dirs() const { return dirs_; }
  const std::map<std::string, DeviceView>& devices() const { return devices_; }
  const std::vector<TransferView>& transfers() const { return transfers_; }
  const TransferView* Transfer(const std::string& tid) const;
  const TransferView* TransferByNum(int num) const;
  // The device's name for people: its name, else the start of its id.
  std::string DeviceName(const std::string& did) const;
  // Staging as last reported: local paths by top-level name, and the entries.
  const std::map<std::string, std::string>& staged_src_paths() const { return staged_src_; }
  size_t staged_entries() const { return staged_entries_; }

 private:
  TransferView* Find(const std::string& tid);

  bool ready_ = false;
  bool setup_seen_ = false;
  std::string me_;
  DeviceView me_info_;
  nlohmann::json me_info_raw_ = nlohmann::json::object();
  std::vector<std::string> dirs_;
  std::map<std::string, DeviceView> devices_;
  std::vector<TransferView> transfers_;
  std::map<std::string, size_t> by_tid_;
  std::map<std::string, std::string> staged_src_;
  size_t staged_entries_ = 0;
};

}  // namespace tandrel::term
