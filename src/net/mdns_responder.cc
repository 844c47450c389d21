// Records of our service and the rules for answering queries (RFC 6762 section 6 subset:
// shared PTR records, unique SRV/TXT/A/AAAA records with the cache-flush bit, known-answer
// suppression, additional records for what the asker will want next).
#include "net/mdns_responder.h"

#include <algorithm>

namespace tandrel::net {
namespace {

// A question matches when its class is IN or 255, its type is the wanted type or ANY, and its name
// is equal without regard to case.
bool Asks(const DnsQuestion& q, const DnsName& name, uint16_t type) {
  return (q.cls == kDnsClassIn || q.cls == kDnsTypeAny) &&
         (q.type == type || q.type == kDnsTypeAny) && DnsNameEqual(q.name, name);
}

// Keeps the first of any duplicates, so several questions that ask for the same record yield it
// once.
void AddOnce(std::vector<DnsRecord>& list, DnsRecord r) {
  for (const auto& x : list) {
    if (SameRecordData(x, r)) return;
  }
  list.push_back(std::move(r));
}

}  // namespace

// For example, service "_tandrel._udp" in "local" gives the service name {_tandrel,_udp,local},
// and the instance name is the instance label followed by those.
MdnsResponder::MdnsResponder(MdnsService s) : s_(std::move(s)) {
  service_name_ = DnsNameFromText(s_.service);
  for (const auto& l : DnsNameFromText(s_.domain)) service_name_.push_back(l);
  // The instance stays one label even when it holds dots.
  instance_name_.push_back(s_.instance);
  instance_name_.insert(instance_name_.end(), service_name_.begin(), service_name_.end());
  host_name_.push_back(s_.host);
  for (const auto& l : DnsNameFromText(s_.domain)) host_name_.push_back(l);
  enum_name_ = {"_services", "_dns-sd", "_udp"};
  for (const auto& l : DnsNameFromText(s_.domain)) enum_name_.push_back(l);
}

// A shared record, so no cache-flush bit: other devices answer the same name with their own
// instances.
DnsRecord MdnsResponder::Ptr(uint32_t ttl) const {
  DnsRecord r;
  r.name = service_name_;
  r.type = kDnsTypePtr;
  r.ttl = ttl;
  r.target = instance_name_;
  return r;
}

DnsRecord MdnsResponder::EnumPtr(uint32_t ttl) const {
  DnsRecord r;
  r.name = enum_name_;
  r.type = kDnsTypePtr;
  r.ttl = ttl;
  r.target = service_name_;
  return r;
}

DnsRecord MdnsResponder::Srv(uint32_t ttl) const {
  DnsRecord r;
  r.name = instance_name_;
  r.type = kDnsTypeSrv;
  r.flush = true;
  r.ttl = ttl;
  r.port = s_.port;
  r.target = host_name_;
  return r;
}

DnsRecord MdnsResponder::Txt(uint32_t ttl) const {
  DnsRecord r;
  r.name = instance_name_;
  r.type = kDnsTypeTxt;
  r.flush = true;
  r.ttl = ttl;
  r.rdata = {0};  // a TXT record without entries holds one empty string
  return r;
}

// Gives one record per address of the interface. An A record fills only the first 4 bytes of addr.
std::vector<DnsRecord> MdnsResponder::Addrs(const MdnsInterface& iface, uint32_t ttl, bool v4,
                                            bool v6) const {
  std::vector<DnsRecord> out;
  if (v4) {
    for (const auto& a : iface.v4) {
      DnsRecord r;
      r.name = host_name_;
      r.type = kDnsTypeA;
      r.flush = true;
      r.ttl = ttl;
      std::copy(a.begin(), a.end(), r.addr.begin());
      out.push_back(std::move(r));
    }
  }
  if (v6) {
    for (const auto& a : iface.v6) {
      DnsRecord r;
      r.name = host_name_;
      r.type = kDnsTypeAaaa;
      r.flush = true;
      r.ttl = ttl;
      r.addr = a;
      out.push_back(std::move(r));
    }
  }
  return out;
}

// An unsolicited response with id 0. Every record goes into answers, the address records included.
DnsMessage MdnsResponder::Announcement(const MdnsInterface& iface, uint32_t ttl) const {
  DnsMessage m;
  m.flags = kDnsFlagResponse | kDnsFlagAuthoritative;
  m.answers.push_back(Ptr(ttl));
  m.answers.push_back(Srv(ttl));
  m.answers.push_back(Txt(ttl));
  for (auto& r : Addrs(iface, ttl, true, true)) m.answers.push_back(std::move(r));
  m.answers.push_back(EnumPtr(ttl));
  return m;
}

std::optional<DnsMessage> MdnsResponder::Answer(const DnsMessage& query,
                                                const MdnsInterface& iface) const {
  // Responses from other devices are never answered here.
  if (query.IsResponse()) return std::nullopt;
  std::vector<DnsRecord> answers;
  std::vector<DnsRecord> extra;
  uint32_t ttl = s_.ttl;
  for (const auto& q : query.questions) {
    // A PTR asker will want SRV, TXT and the addresses next, so these are sent as additional
    // records.
    if (Asks(q, service_name_, kDnsTypePtr)) {
      AddOnce(answers, Ptr(ttl));
      AddOnce(extra, Srv(ttl));
      AddOnce(extra, Txt(ttl));
      for (auto& r : Addrs(iface, ttl, true, true)) AddOnce(extra, std::move(r));
    }
    if (Asks(q, enum_name_, kDnsTypePtr)) AddOnce(answers, EnumPtr(ttl));
    bool srv = Asks(q, instance_name_, kDnsTypeSrv);
    if (srv) AddOnce(answers, Srv(ttl));
    if (Asks(q, instance_name_, kDnsTypeTxt)) AddOnce(answers, Txt(ttl));
    // An SRV asker will want the host's addresses next.
    if (srv) {
      for (auto& r : Addrs(iface, ttl, true, true)) AddOnce(extra, std::move(r));
    }
    bool a = Asks(q, host_name_, kDnsTypeA);
    bool aaaa = Asks(q, host_name_, kDnsTypeAaaa);
    // When the question asks for neither A nor AAAA, Addrs returns nothing.
    for (auto& r : Addrs(iface, ttl, a, aaaa)) AddOnce(answers, std::move(r));
  }
  // Known-answer suppression: the asker already holds these with at least half their life.
  auto known = [&](const DnsRecord& r) {
    return std::any_of(query.answers.begin(), query.answers.end(), [&](const DnsRecord& k) {
      // With our TTL of 10, a known answer with TTL 5 or more suppresses the record, while TTL 4
      // does not (10 / 2 = 5).
      return SameRecordData(k, r) && k.ttl >= r.ttl / 2;
    });
  };
  std::erase_if(answers, known);
  // With no answers left, nothing is sent, even when additional records remain.
  if (answers.empty()) return std::nullopt;
  // Additional records are dropped when the asker knows them or when they already appear in
  // answers.
  std::erase_if(extra, [&](const DnsRecord& r) {
    return known(r) || std::any_of(answers.begin(), answers.end(),
                                   [&](const DnsRecord& x) { return SameRecordData(x, r); });
  });
  DnsMessage m;
  m.flags = kDnsFlagResponse | kDnsFlagAuthoritative;
  m.answers = std::move(answers);
  m.additionals = std::move(extra);
  return m;
}

}  // namespace tandrel::net
