// The answering side of our mDNS service: which records we announce, withdraw and give in
// answer to a query. No sockets and no clock; the session's thread calls it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/mdns_packet.h"

namespace tandrel::net {

// One multicast-capable interface with its addresses (network byte order).
struct MdnsInterface {
  std::string name;
  int index = 0;
  std::vector<std::array<uint8_t, 4>> v4;
  std::vector<std::array<uint8_t, 16>> v6;
};

// What we announce: "<instance>.<service>.<domain>." on port `port`, served by
// "<host>.<domain>.", every record with time to live `ttl` seconds.
struct MdnsService {
  std::string instance;
  std::string service;  // "_tandrel._udp"
  std::string domain = "local";
  uint16_t port = 0;
  std::string host;
  uint32_t ttl = 10;
};

class MdnsResponder {
 public:
  explicit MdnsResponder(MdnsService s);

  // Every record of the service for interface `iface`, as an unsolicited response; ttl 0 makes
  // it the goodbye that withdraws them.
  DnsMessage Announcement(const MdnsInterface& iface, uint32_t ttl) const;

  // The response to `query` received on `iface`, or nothing when it asks for none of our
  // records (or lists all of them as known answers).
  std::optional<DnsMessage> Answer(const DnsMessage& query, const MdnsInterface& iface) const;

  const DnsName& ServiceName() const { return service_name_; }
  const DnsName& InstanceName() const { return instance_name_; }
  const DnsName& HostName() const { return host_name_; }

 private:
  DnsRecord Ptr(uint32_t ttl) const;
  DnsRecord EnumPtr(uint32_t ttl) const;
  DnsRecord Srv(uint32_t ttl) const;
  DnsRecord Txt(uint32_t ttl) const;
  std::vector<DnsRecord> Addrs(const MdnsInterface& iface, uint32_t ttl, bool v4, bool v6) const;

  MdnsService s_;
  DnsName service_name_;
  DnsName instance_name_;
  DnsName host_name_;
  DnsName enum_name_;
};

}  // namespace tandrel::net
