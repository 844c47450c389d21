// The browsing side of mDNS: a small record cache fed by received responses, the schedule of
// our queries, and the instances that become resolvable. No sockets; the time is given by the
// caller. Used by one thread at a time (the session's thread).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/context.h"
#include "net/mdns_packet.h"

namespace tandrel::net {

// One instance found by browsing: its instance label, port and addresses in text form.
struct BrowseEntry {
  std::string instance;
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
  friend bool operator==(const BrowseEntry&, const BrowseEntry&) = default;
};

class MdnsBrowser {
 public:
  // Browses "<service>.<domain>.", e.g. "_tandrel._udp" in "local"; the first query is due at
  // `now`.
  MdnsBrowser(std::string_view service, std::string_view domain, core::Deadline now);

  // Feeds one received datagram: answers, authority and additional records of a response are
  // cached (queries and malformed packets are ignored). Returns each instance that became
  // resolvable, or whose port or addresses changed, since it was last returned.
  std::vector<BrowseEntry> HandlePacket(std::span<const uint8_t> data, core::Deadline now);
  std::vector<BrowseEntry> Handle(const DnsMessage& m, core::Deadline now);

  // Drops expired records; an instance that loses its records is returned again once it is
  // resolvable again.
  void Expire(core::Deadline now);

  // When the next query is due: the back-off schedule 1, 2, 4 ... 60 seconds, or earlier when
  // records of a found instance reach 80 % or 90 % of their life.
  core::Deadline NextQuery() const;
  // The query to send now, with the records we still hold for long as known answers; moves the
  // schedule on.
  DnsMessage TakeQuery(core::Deadline now);

  const DnsName& ServiceName() const { return service_; }

 private:
  struct Cached {
    DnsRecord rec;
    core::Deadline received;
    core::Deadline expires;
    int refreshes = 0;  // refresh queries sent for it: at 80 % and 90 % of its life
  };
  core::Deadline RefreshAt(const Cached& c) const;
  void Store(const DnsRecord& r, core::Deadline now);
  bool Relevant(const DnsRecord& r) const;
  std::vector<BrowseEntry> Resolve();

  DnsName service_;
  std::vector<Cached> cache_;
  std::vector<BrowseEntry> reported_;
  core::Deadline next_periodic_;
  core::Duration interval_;
};

}  // namespace tandrel::net
