// The front end's picture of the agent.
#include "term/view.h"

#include <set>

namespace tandrel::term {
namespace {

using nlohmann::json;

// A missing or non-string field reads as "", so malformed fields look absent.
std::string Str(const json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing or non-number field reads as 0.
int64_t Int(const json& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// Elements that are not strings are dropped without notice.
std::vector<std::string> Strings(const json& d, const char* key) {
  std::vector<std::string> out;
  auto it = d.find(key);
  if (it == d.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

std::map<std::string, std::string> StringMap(const json& d, const char* key) {
  std::map<std::string, std::string> out;
  auto it = d.find(key);
  if (it == d.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

}  // namespace

std::vector<std::string> TransferView::Tops() const {
  std::vector<std::string> tops;
  std::set<std::string> seen;
  for (const auto& e : manifest) {
    // With no '/', find gives npos and the whole path is its own top. For example, "a/b", "a/c"
    // and "d" give "a" and "d".
    std::string top = e.path.substr(0, e.path.find('/'));
    if (seen.insert(top).second) tops.push_back(top);
  }
  return tops;
}

// The order makes an error outrank a decline, and a decline outrank completion. Take a send of
// 1000 bytes finished at offset 900: it reads kFinishing for up to grace_ms. It then turns kDone
// if a stream end raises the offset to 1000, and kCancelled otherwise.
TransferState TransferView::State(int64_t now_ms, int64_t grace_ms) const {
  if (!finished) {
    if (!accepted) return TransferState::kOffered;
    return streaming ? TransferState::kRunning : TransferState::kAccepted;
  }
  if (!err.empty()) return TransferState::kFailed;
  if (!accepted) return TransferState::kDeclined;
  if (offset >= total) return TransferState::kDone;
  // The sender learns of the end from the receiver's finish and of its own last bytes from
  // the end of its stream, which may come just after.
  if (!stream_ended_after_finish && now_ms - finished_at_ms < grace_ms) {
    return TransferState::kFinishing;
  }
  return TransferState::kCancelled;
}

// This returns a pointer into transfers_. A later transfer:create may reallocate the vector and
// leave earlier pointers dangling.
TransferView* View::Find(const std::string& tid) {
  auto it = by_tid_.find(tid);
  return it == by_tid_.end() ? nullptr : &transfers_[it->second];
}

const TransferView* View::Transfer(const std::string& tid) const {
  auto it = by_tid_.find(tid);
  return it == by_tid_.end() ? nullptr : &transfers_[it->second];
}

// Transfers are only ever appended; removal sets a flag. So number n is always at index n - 1.
const TransferView* View::TransferByNum(int num) const {
  if (num < 1 || static_cast<size_t>(num) > transfers_.size()) return nullptr;
  return &transfers_[num - 1];
}

std::string View::DeviceName(const std::string& did) const {
  auto it = devices_.find(did);
  if (it != devices_.end() && !it->second.name.empty()) return it->second.name;
  // An id shorter than eight characters is shown whole.
  return did.substr(0, 8);
}

std::vector<Event> View::Apply(const json& env, int64_t now_ms) {
  if (!env.is_object()) return {};
  std::string type = Str(env, "type");
  auto dit = env.find("data");
  static const json kEmpty = json::object();
  // A missing or non-object "data" is treated as an empty object, so each lookup below gets its
  // default.
  const json& d = dit != env.end() && dit->is_object() ? *dit : kEmpty;
  auto ev = [&](Event::Kind k, std::string key = {}) {
    return std::vector<Event>{Event{k, type, std::move(key)}};
  };

  if (type == "db:finished") {
    ready_ = true;
    return ev(Event::kReady);
  }
  if (type == "app:init") {
    me_ = Str(d, "did");
    dirs_ = Strings(d, "dirs");
    return ev(Event::kEcho);
  }
  if (type == "app:setup") {
    setup_seen_ = true;
    return ev(Event::kEcho);
  }
  if (type == "device:identify") {
    std::string src = Str(d, "src");
    auto info = d.find("info");
    // Without "src" the description is this device's own. With "src", that device's entry is
    // created if it is new.
    DeviceView* dev = &me_info_;
    if (!src.empty()) {
      dev = &devices_[src];
      dev->did = src;
    }
    if (info != d.end() && info->is_object()) {
      dev->name = Str(*info, "name");
      dev->owner = Str(*info, "owner");
      if (src.empty()) me_info_raw_ = *info;
    }
    return ev(src.empty() ? Event::kEcho : Event::kDevice, src);
  }
  if (type == "local:discovered" || type == "local:connected" || type == "local:disconnected") {
    std::string did = Str(d, "did");
    // Messages without an id, or about this device, are ignored. "discovered" only records the
    // device and leaves its connected flag as it was.
    if (did.empty() || did == me_) return {};
    DeviceView& dev = devices_[did];
    dev.did = did;
    if (type == "local:discovered") return ev(Event::kDevice, did);
    dev.connected = type == "local:connected";
    return ev(dev.connected ? Event::kConnected : Event::kDisconnected, did);
  }
  if (type == "staging:set") {
    staged_src_ = StringMap(d, "src_paths");
    auto it = d.find("entries");
    staged_entries_ = it != d.end() && it->is_array() ? it->size() : 0;
    return ev(Event::kStaged);
  }
  // The id is read once for every transfer message that follows.
  std::string tid = Str(d, "tid");
  if (type == "transfer:create") {
    // A second create for a known id is ignored, so a replayed create cannot add a duplicate. No
    // "src" means this device made the offer, so it sends.
    if (tid.empty() || Find(tid)) return {};
    TransferView t;
    t.num = static_cast<int>(transfers_.size()) + 1;
    t.tid = tid;
    t.out = Str(d, "src").empty();
    t.peer = t.out ? Str(d, "dst_did") : Str(d, "src_did");
    auto m = d.find("manifest");
    if (m != d.end() && m->is_array()) {
      for (const auto& e : *m) {
        if (!e.is_object()) continue;
        EntryView entry{Str(e, "path"), Int(e, "size")};
        t.total += entry.size;
        t.manifest.push_back(std::move(entry));
      }
    }
    // The peer gets an entry so DeviceName and the device list know it even if it was never
    // discovered. An existing entry is left untouched.
    if (!t.peer.empty() && t.peer != me_ && !devices_.count(t.peer)) devices_[t.peer].did = t.peer;
    by_tid_[tid] = transfers_.size();
    transfers_.push_back(std::move(t));
    return ev(Event::kCreated, tid);
  }
  TransferView* t = Find(tid);
  if (type == "transfer:accept") {
    if (!t) return {};
    t->accepted = true;
    t->dst_dir = Str(d, "dst_dir");
    t->dst_top_names = StringMap(d, "dst_top_names");
    return ev(Event::kAccepted, tid);
  }
  if (type == "transfer:status") {
    if (!t) return {};
    t->offset = Int(d, "offset");
    auto sp = d.find("speed");
    t->speed =
        sp != d.end() && sp->is_number() ? std::optional<double>(sp->get<double>()) : std::nullopt;
    // A status after the finish updates the numbers but does not set streaming again. This lets
    // State tell a late stream end apart.
    if (!t->finished) t->streaming = true;
    return ev(Event::kProgress, tid);
  }
  if (type == "transmit:finish") {
    if (!t) return {};
    t->offset = Int(d, "offset");
    t->speed.reset();
    t->streaming = false;
    // This is the late stream end that moves a finished transfer out of kFinishing.
    if (t->finished) t->stream_ended_after_finish = true;
    return ev(Event::kStreamEnded, tid);
  }
  if (type == "transfer:finish") {
    if (!t) return {};
    t->finished = true;
    t->finished_by = Str(d, "src");
    t->err = Str(d, "err");
    t->err_details = Str(d, "err_details");
    t->finished_at_ms = now_ms;
    t->speed.reset();
    return ev(Event::kFinished, tid);
  }
  if (type == "transfer:remove") {
    if (!t) return {};
    t->removed = true;
    return ev(Event::kRemoved, tid);
  }
  if (type == "transfer:delete_files") {
    if (!t) return {};
    t->deleted = Strings(d, "succeeded");
    t->delete_failed = Strings(d, "failed");
    return ev(Event::kDeleted, tid);
  }
  // Unknown types land here. Known transfer types with an unknown id returned an empty result
  // above.
  return ev(Event::kEcho, tid);
}

}  // namespace tandrel::term
