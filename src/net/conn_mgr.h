// ConnMgr, the responder "net" and a runner of the application: it owns both transports, the
// discovery listeners and the network monitor, starts them once the journal has replayed and
// the device is set up, dials peers on request, and turns the candidate connections that arise
// for one (peer, topic) into exactly one established connection per side, handed on in
// "net:conn".
//
// Respond, Dial and everything touching the topic handlers run on the main loop; dial and
// establishment tasks run in the manager's task group and share with the main loop only the
// handlers' tickets (atomic) and the bus.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/device_id.h"
#include "core/msg.h"
#include "core/responder.h"
#include "core/tasks.h"
#include "identity/identity.h"
#include "net/conn.h"
#include "net/mdns_listener.h"
#include "net/net_monitor.h"
#include "net/transport.h"

namespace tandrel::net {

// The unit of the dial schedule.
inline constexpr core::Duration kOffsetTarget = std::chrono::milliseconds(100);

extern const core::Error& ErrTaken;  // "ticket already taken"

// One 32-bit word, 0 free and 1 taken, changed only atomically. Shared by a topic handler and
// the tasks of its candidates.
class Ticket {
 public:
  // True when this call changed free to taken.
  bool Take() {
    uint32_t free = 0;
    return state_.compare_exchange_strong(free, 1);
  }
  bool IsTaken() const { return state_.load() == 1; }
  void Reset() { state_.store(0); }

 private:
  std::atomic<uint32_t> state_{0};
};

// "net:lead" and "net:follow": the leader and follower exchange on a new connection. Public as
// a whole; data {}.
struct LeadMsg : core::MsgOf<LeadMsg, "net:lead">, core::Public {
  TANDREL_JSON_FIELDS()
  TANDREL_PUBLIC_SELF
};
struct FollowMsg : core::MsgOf<FollowMsg, "net:follow">, core::Public {
  TANDREL_JSON_FIELDS()
  TANDREL_PUBLIC_SELF
};

// "net:conn": an established connection, handed on to the manager that owns its topic. Bus
// only; written as its Conn's JSON; cannot be decoded (a text has no stream behind it).
//
// A receiver that keeps the stream calls Claim() while handling the message and from then on
// owns it (closes it when done). A stream that no responder claimed is closed by the
// connection manager once the message has passed the whole chain.
struct ConnMsg : core::MsgOf<ConnMsg, "net:conn"> {
  ConnPtr conn;
  explicit ConnMsg(ConnPtr c = nullptr) : conn(std::move(c)) {}
  // Takes the stream over; returns it.
  ConnPtr Claim() {
    claimed = true;
    return conn;
  }
  bool claimed = false;
  TANDREL_JSON_FIELDS()
  void WriteJson(core::json::Writer& w) const override;
  core::Error ReadJson(const core::json::Value& j) override;
};

// The exchange on a candidate, run by an establishment task. The leader takes the ticket,
// sends "net:lead" and expects "net:follow", releasing the ticket on any failure. The follower
// expects "net:lead", takes the ticket (ErrTaken and a "SERIOUS:" line when it is taken) and
// sends "net:follow"; when that send fails it releases the ticket again and returns ErrTaken.
core::Error EstablishAsLeader(Ticket& ticket, Conn& conn);
core::Error EstablishAsFollower(Ticket& ticket, Conn& conn);

// When each address of a Dial is tried, after the call: the future leader (greater id) starts
// at 0, the other at one offset; each later address 4 offsets on; QUIC ("udp") 2 offsets
// after TCP.
core::Duration DialDelay(bool leader, size_t position, const core::AddrPort& addr);

// Asks for a connection to a peer for a topic; what comes of it arrives as "net:conn". Main
// loop only.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual void Dial(const core::DeviceId& did, const std::string& topic,
                    const std::vector<core::AddrPort>& addrs) = 0;
};

// What the manager runs; NewConnMgr makes the real ones, tests their own.
struct ConnMgrParts {
  std::unique_ptr<Transport> quic;
  std::unique_ptr<Transport> tcp;
  std::unique_ptr<MdnsListener> quic_discover;
  std::unique_ptr<MdnsListener> tcp_discover;
  std::unique_ptr<NetMonitor> monitor;
};

class ConnMgr final : public core::RespondRunner, public Dialer {
 public:
  ConnMgr(const core::Context& ctx, core::DeviceId me, ConnMgrParts parts);
  ~ConnMgr() override;

  core::Error Respond(const core::MsgPtr& m) override;
  // Waits for both start conditions ("db:finished" and "app:setup", in either order), then
  // runs the task group, both listeners, both transports and the monitor until the first ends.
  core::Error Run(const core::Context& ctx) override;

  // Starts one dial task per address, on the schedule of DialDelay, with the transport of the
  // address's network. The peer's last discovered addresses not in `addrs` are tried after
  // them, so that a redial to an address on which nobody listens (the outgoing port of an
  // accepted TCP connection) still reaches the peer. Must be called after the start.
  void Dial(const core::DeviceId& did, const std::string& topic,
            const std::vector<core::AddrPort>& addrs) override;

  // For tests: the number of open topic handlers.
  size_t TopicCount() const { return topics_.size(); }
  uint16_t QuicPort() const { return parts_.quic->Port(); }
  uint16_t TcpPort() const { return parts_.tcp->Port(); }

  struct Handler;
  struct Key {
    core::DeviceId did;
    std::string topic;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };

 private:
  std::shared_ptr<Handler> EnsureTopic(const Key& key);
  core::Error Lobby(const ConnPtr& conn);
  core::Error Conn(ConnMsg& m);
  core::Error Discovered(const net::Discovered& m);
  void MaybeStart();

  core::Context ctx_;
  core::Context::CancelFunc cancel_;
  core::TaskGroup tg_;
  core::DeviceId me_;
  ConnMgrParts parts_;
  std::unordered_map<Key, std::shared_ptr<Handler>, KeyHash> topics_;
  // The last discovered addresses of each peer, per network.
  std::unordered_map<core::DeviceId, std::vector<core::AddrPort>> seen_;
  int start_criteria_ = 2;
  std::mutex start_mu_;
  std::condition_variable start_cv_;
  bool started_ = false;
};

// The manager with both transports (sockets bound now), both discovery listeners and the
// monitor. A transport's error is returned.
core::Result<std::unique_ptr<ConnMgr>> NewConnMgr(const core::Context& ctx,
                                                  const identity::DeviceIdentity& me);

// Registers "net:lead", "net:follow" and "net:conn".
void RegisterConnMgrMessages();

}  // namespace tandrel::net
