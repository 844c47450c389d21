// LocalMgr, the responder "local" and a runner of the application: one control stream per
// peer device ("local_ctl"), hellos with the replication mark, heartbeats, and replication of
// this device's persistent peer messages to the devices they concern, with catch-up on every
// new control stream. Respond and the handlers run on the main loop (the devices, their
// LocalCtl and LastId, and the replication queue need no lock); each control stream is read by
// a RunCtl task of the manager's task group.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "core/context.h"
#include "core/responder.h"
#include "core/tasks.h"
#include "local/messages.h"
#include "model/messages.h"
#include "model/state.h"
#include "net/conn.h"
#include "net/conn_mgr.h"
#include "net/mdns_listener.h"

namespace tandrel::local {

inline constexpr char kCtlTopic[] = "local_ctl";
// A heartbeat goes to every peer this often; a stream without one for kCtlTimeout dies.
inline constexpr auto kHeartbeatPeriod = std::chrono::seconds(8);
inline constexpr auto kCtlTimeout = std::chrono::seconds(10);

extern const core::Error& ErrDoubleCtl;  // "double ctl streams"

// Runs one control stream: hellos, then every peer message read from it goes onto the bus
// with its source set to the peer. "local:connected" once the peer's hello is in,
// "local:disconnected" when reading ends after that. The stream is closed on every exit once
// the hello was sent, and when ctx ends.
core::Error RunCtl(const core::Context& ctx, const net::ConnPtr& conn, uint64_t last_id);

// Emits a local "local:heartbeat" every kHeartbeatPeriod until ctx ends.
class HeartBeater : public core::Runner {
 public:
  core::Error Run(const core::Context& ctx) override;
};

class LocalMgr final : public core::RespondRunner {
 public:
  LocalMgr(net::Dialer& dialer, std::shared_ptr<model::State> state);

  core::Error Respond(const core::MsgPtr& m) override;
  // The task group of the control streams beside the heartbeat clock.
  core::Error Run(const core::Context& ctx) override;

  core::Error Discovered(const net::Discovered& m);
  core::Error Conn(net::ConnMsg& m);
  core::Error Connected(const DeviceConnected& m);
  core::Error Disconnected(const DeviceDisconnected& m);
  core::Error PeerMsg(const core::MsgPtr& m);
  core::Error HeartBeat(const local::HeartBeat& m);
  core::Error TransferMsg(core::Msg& m, model::TransferMsg& t);
  core::Error BroadcastMsg(core::Msg& m);

  // For tests: the clock of the deadlines.
  void SetClock(std::function<core::StreamDeadline()> now) { now_ = std::move(now); }
  size_t QueueSize() const { return queue_.size(); }

 private:
  core::TaskGroup tg_;
  HeartBeater heart_;
  net::Dialer& dialer_;
  std::shared_ptr<model::State> state_;
  std::vector<core::MsgPtr> queue_;  // this device's persistent peer messages, in order
  std::function<core::StreamDeadline()> now_ = [] { return core::StreamClock::now(); };
};

std::shared_ptr<LocalMgr> NewLocalMgr(net::Dialer& dialer, std::shared_ptr<model::State> state);

}  // namespace tandrel::local
