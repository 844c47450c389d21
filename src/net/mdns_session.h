// One mDNS registration with its browser on a UDP socket bound to port 5353 (shared with any
// system responder by address and port reuse). Register and Shutdown are called by the task
// that owns the session; Browse blocks that task; the session's own thread does the I/O.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/chan.h"
#include "core/context.h"
#include "net/mdns_browser.h"
#include "net/mdns_responder.h"

namespace tandrel::net {

using InterfaceLister = std::function<core::Result<std::vector<MdnsInterface>>()>;

// The interfaces that are up, multicast-capable, not loopback and have an IPv4 address, with
// all their addresses. Sees the network namespace of the calling thread.
core::Result<std::vector<MdnsInterface>> ListMdnsInterfaces();

// How a session finds its interfaces and names its host. Tests inject both.
struct MdnsOptions {
  InterfaceLister interfaces;  // empty: ListMdnsInterfaces
  std::string host;            // empty: MdnsHostLabel of the instance and service
};

// The system's host name (first label) followed by a short hash of the instance and service
// type. Two agents on one machine (in two network namespaces, say) never claim the same host
// records, and the goodbye of one service never withdraws the addresses of another.
std::string MdnsHostLabel(std::string_view instance, std::string_view service);

// "could not determine host IP addresses": no usable interface.
extern const core::Error& ErrNoHostAddrs;

class MdnsSession {
 public:
  // Opens the socket, joins 224.0.0.251 on every interface, starts answering queries and sends
  // the announcement (twice, one second apart).
  static core::Result<std::unique_ptr<MdnsSession>> Register(MdnsService service,
                                                             const MdnsOptions& opts);
  ~MdnsSession();
  MdnsSession(const MdnsSession&) = delete;
  MdnsSession& operator=(const MdnsSession&) = delete;

  // Browses for the registered service type until ctx ends, handing each found instance to
  // `out` (waiting for a taker); closes `out` on return. Returns an I/O error of the session,
  // or success when ctx ends.
  core::Error Browse(const core::Context& ctx, core::Chan<BrowseEntry>& out);
  // The same, calling `found` for each instance on the calling thread.
  core::Error Browse(const core::Context& ctx, const std::function<void(BrowseEntry)>& found);

  // Stops the session's thread, sends the goodbye (every record with time to live 0) and
  // closes the socket. Idempotent.
  void Shutdown();

 private:
  MdnsSession(MdnsService service, std::vector<MdnsInterface> ifaces);
  core::Error Open();
  void Loop(std::stop_token st);
  void Receive(core::Deadline now);
  void SendMulticast(const DnsMessage& m, const MdnsInterface& iface);
  void Wake();

  MdnsService service_;
  MdnsResponder responder_;
  std::vector<MdnsInterface> ifaces_;
  int fd_ = -1;
  int wake_fd_ = -1;

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::unique_ptr<MdnsBrowser> browser_;  // while Browse runs
  std::deque<BrowseEntry> found_;
  core::Error loop_err_;

  std::jthread thread_;
};

}  // namespace tandrel::net
