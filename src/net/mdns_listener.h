// Discovery: one MdnsListener per transport announces this device's service and reports every
// instance it finds as a "local:discovered" message on the bus. Run/RunInner run in the
// listener's own task; Restart is called from the main loop.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "core/device_id.h"
#include "core/msg.h"
#include "core/stream.h"
#include "net/mdns_browser.h"
#include "net/mdns_session.h"

namespace tandrel::net {

// "local:discovered": a peer (or this device itself) announces its service at these
// addresses. Never sent to a peer.
struct Discovered : core::MsgOf<Discovered, "local:discovered"> {
  core::DeviceId did;
  // Each with its network: "udp" from the QUIC service, "tcp" from the TCP service.
  std::vector<core::AddrPort> addrs;
  TANDREL_JSON_FIELDS(core::json::Field("did", &Discovered::did),
                      core::json::Field("addrs", &Discovered::addrs))
};

extern const core::Error& ErrNoAddrs;  // "no addresses in mdns service"

// Turns one browse result into a message: the instance name must be a device id; the IPv4
// addresses, with the entry's port, in the entry's order. ErrNoAddrs when none is left.
core::Result<std::shared_ptr<Discovered>> ToMsg(std::string_view network, const BrowseEntry& entry);

// "_tandrel._udp" or "_tandrel._tcp".
std::string ServiceName(std::string_view network);

class MdnsListener {
 public:
  // `network` is "udp" or "tcp", `port` the transport's listening port.
  MdnsListener(core::DeviceId me, std::string network, uint16_t port, MdnsOptions opts = {});

  // Registers and browses until ctx ends, starting over on every restart request. Returns the
  // first error other than a context's cancellation (noticed at the next restart request or at
  // the end of ctx), else ctx's error.
  core::Error Run(const core::Context& ctx);
  // One registration and browse; blocks until ctx ends. Emits "local:discovered" onto ctx's bus.
  core::Error RunInner(const core::Context& ctx);
  // Asks Run to withdraw and renew the registration; waits while 16 requests are pending.
  void Restart();

 private:
  core::DeviceId me_;
  std::string network_;
  uint16_t port_;
  MdnsOptions opts_;
  std::unique_ptr<core::Chan<int>> restart_;
  // The running registration's cancel function, for Restart.
  struct Current {
    std::mutex mu;
    core::Context::CancelFunc cancel;
  };
  std::unique_ptr<Current> current_;
};

MdnsListener NewMdnsListener(core::DeviceId me, std::string network, uint16_t port,
                             MdnsOptions opts = {});

// Registers "local:discovered" and "net:change".
void RegisterDiscoveryMessages();

}  // namespace tandrel::net
