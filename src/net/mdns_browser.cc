// Record cache, query schedule and instance resolution of the browser.
#include "net/mdns_browser.h"

#include <arpa/inet.h>

#include <algorithm>

namespace tandrel::net {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// When the cache is full, Store evicts the record received earliest to make room for a new one.
constexpr size_t kMaxCached = 256;
// Questions per found instance and known answers in one query, so that it fits one datagram.
constexpr size_t kMaxPerQuery = 16;
// The periodic query interval starts at 1 s and doubles at each periodic query, capped here: 1, 2,
// 4, 8, 16, 32, 60, 60 s.
constexpr core::Duration kMaxInterval = seconds(60);
// A record newer than this is not flushed by another cache-flush record of the same set: both
// are parts of one announcement (RFC 6762 section 10.2).
constexpr core::Duration kFlushGrace = seconds(1);

// True when `name` is "<one label>.<service>".
bool IsInstanceOf(const DnsName& name, const DnsName& service) {
  // Only the first label may differ: with a service of three labels, a four-label name matches
  // when its last three labels equal the service.
  if (name.size() != service.size() + 1) return false;
  return DnsNameEqual(DnsName(name.begin() + 1, name.end()), service);
}

std::string AddrText(const DnsRecord& r) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(r.type == kDnsTypeA ? AF_INET : AF_INET6, r.addr.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

// The browsed name is the service's labels followed by the domain's, and the first periodic query
// is due at once.
MdnsBrowser::MdnsBrowser(std::string_view service, std::string_view domain, core::Deadline now)
    : service_(DnsNameFromText(service)), next_periodic_(now), interval_(seconds(1)) {
  for (auto& l : DnsNameFromText(domain)) service_.push_back(std::move(l));
}

bool MdnsBrowser::Relevant(const DnsRecord& r) const {
  if (r.cls != kDnsClassIn) return false;
  switch (r.type) {
    case kDnsTypePtr:
      return DnsNameEqual(r.name, service_) && IsInstanceOf(r.target, service_);
    case kDnsTypeSrv:
      return IsInstanceOf(r.name, service_);
    case kDnsTypeA:
    case kDnsTypeAaaa:
      return true;  // any host may be the target of an instance's SRV record
    default:
      return false;
  }
}

void MdnsBrowser::Store(const DnsRecord& r, core::Deadline now) {
  if (!Relevant(r)) return;
  // A TTL of 0 is a goodbye: the matching record leaves the cache, and nothing is stored.
  if (r.ttl == 0) {
    std::erase_if(cache_, [&](const Cached& c) { return SameRecordData(c.rec, r); });
    return;
  }
  // A cache-flush record removes same-name, same-type records with other data, but spares those
  // received within kFlushGrace.
  if (r.flush) {
    std::erase_if(cache_, [&](const Cached& c) {
      return c.rec.type == r.type && DnsNameEqual(c.rec.name, r.name) &&
             c.received + kFlushGrace < now && !SameRecordData(c.rec, r);
    });
  }
  core::Deadline expires = now + seconds(r.ttl);
  // Known data only has its TTL and expiry renewed, and its refresh count restarted.
  for (auto& c : cache_) {
    if (SameRecordData(c.rec, r)) {
      c.rec.ttl = r.ttl;
      c.received = now;
      c.expires = expires;
      c.refreshes = 0;
      return;
    }
  }
  if (cache_.size() >= kMaxCached) {
    auto oldest = std::min_element(cache_.begin(), cache_.end(), [](const auto& a, const auto& b) {
      return a.received < b.received;
    });
    cache_.erase(oldest);
  }
  cache_.push_back(Cached{r, now, expires, 0});
}

// The first PTR record for an instance label wins, and the most recently received SRV for it gives
// the port and host (on a tie the later one in the cache). Hosts without any A or AAAA record are
// left out. The result holds only entries not equal to one already reported, so an instance whose
// address or port changed is reported again.
std::vector<BrowseEntry> MdnsBrowser::Resolve() {
  std::vector<BrowseEntry> current;
  for (const auto& p : cache_) {
    if (p.rec.type != kDnsTypePtr) continue;
    const DnsName& inst = p.rec.target;
    if (std::any_of(current.begin(), current.end(),
                    [&](const BrowseEntry& e) { return e.instance == inst[0]; })) {
      continue;
    }
    const Cached* srv = nullptr;
    for (const auto& c : cache_) {
      if (c.rec.type == kDnsTypeSrv && DnsNameEqual(c.rec.name, inst) &&
          (srv == nullptr || c.received >= srv->received)) {
        srv = &c;
      }
    }
    if (srv == nullptr) continue;
    BrowseEntry e;
    e.instance = inst[0];
    e.port = srv->rec.port;
    e.host = DnsNameText(srv->rec.target);
    for (const auto& c : cache_) {
      if (!DnsNameEqual(c.rec.name, srv->rec.target)) continue;
      if (c.rec.type == kDnsTypeA) e.ipv4.push_back(AddrText(c.rec));
      if (c.rec.type == kDnsTypeAaaa) e.ipv6.push_back(AddrText(c.rec));
    }
    if (e.ipv4.empty() && e.ipv6.empty()) continue;
    current.push_back(std::move(e));
  }
  std::vector<BrowseEntry> fresh;
  for (const auto& e : current) {
    if (std::find(reported_.begin(), reported_.end(), e) == reported_.end()) fresh.push_back(e);
  }
  reported_ = std::move(current);
  return fresh;
}

std::vector<BrowseEntry> MdnsBrowser::HandlePacket(std::span<const uint8_t> data,
                                                   core::Deadline now) {
  auto m = ParseDnsMessage(data);
  if (!m) return {};
  return Handle(*m, now);
}

std::vector<BrowseEntry> MdnsBrowser::Handle(const DnsMessage& m, core::Deadline now) {
  // Queries are ignored; all three sections are stored before a single Resolve, so an SRV and its
  // addresses in one packet resolve together.
  if (!m.IsResponse()) return {};
  for (const auto* list : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *list) Store(r, now);
  }
  return Resolve();
}

void MdnsBrowser::Expire(core::Deadline now) {
  size_t before = cache_.size();
  std::erase_if(cache_, [&](const Cached& c) { return c.expires <= now; });
  // Only removals happen here: instances that are gone are forgotten, so that they are
  // reported again when they come back; one that merely lost an address is no news.
  if (cache_.size() != before) Resolve();
}

// Refreshes fall at 80% and then 90% of the TTL after receipt; after two, none. With a TTL of 120
// s: 96 s, then 108 s.
core::Deadline MdnsBrowser::RefreshAt(const Cached& c) const {
  if (c.refreshes >= 2) return core::Deadline::max();
  auto life = duration_cast<milliseconds>(seconds(c.rec.ttl));
  return c.received + life * (8 + c.refreshes) / 10;
}

// Only records backing a reported entry schedule refreshes; others simply expire.
core::Deadline MdnsBrowser::NextQuery() const {
  core::Deadline next = next_periodic_;
  for (const auto& c : cache_) {
    bool in_use = false;
    for (const auto& e : reported_) {
      if ((c.rec.type == kDnsTypePtr && c.rec.target[0] == e.instance) ||
          (c.rec.type == kDnsTypeSrv && c.rec.name[0] == e.instance) ||
          ((c.rec.type == kDnsTypeA || c.rec.type == kDnsTypeAaaa) &&
           DnsNameText(c.rec.name) == e.host)) {
        in_use = true;
        break;
      }
    }
    if (in_use) next = std::min(next, RefreshAt(c));
  }
  return next;
}

DnsMessage MdnsBrowser::TakeQuery(core::Deadline now) {
  // The periodic schedule advances only when due; refresh-driven queries leave it alone.
  if (now >= next_periodic_) {
    next_periodic_ = now + interval_;
    interval_ = std::min(interval_ * 2, kMaxInterval);
  }
  for (auto& c : cache_) {
    while (RefreshAt(c) <= now) ++c.refreshes;
  }
  DnsMessage q;
  q.questions.push_back(DnsQuestion{service_, kDnsTypePtr, kDnsClassIn, false});
  for (const auto& e : reported_) {
    // Each instance adds two questions after the PTR one, so at most 16 instances are asked about:
    // after 16 the count is 33.
    if (q.questions.size() > 2 * kMaxPerQuery) break;
    DnsName inst{e.instance};
    inst.insert(inst.end(), service_.begin(), service_.end());
    q.questions.push_back(DnsQuestion{inst, kDnsTypeSrv, kDnsClassIn, false});
    q.questions.push_back(DnsQuestion{DnsNameFromText(e.host), kDnsTypeA, kDnsClassIn, false});
  }
  // Known answers: PTR records with more than half of their life left.
  for (const auto& c : cache_) {
    if (c.rec.type != kDnsTypePtr || q.answers.size() >= kMaxPerQuery) continue;
    auto left = duration_cast<seconds>(c.expires - now).count();
    // The TTL is rewritten to the seconds left: with a TTL of 120, 70 s left is sent (140 > 120),
    // while 50 s left is not.
    if (left > 0 && static_cast<uint64_t>(left) * 2 > c.rec.ttl) {
      DnsRecord k = c.rec;
      k.ttl = static_cast<uint32_t>(left);
      q.answers.push_back(std::move(k));
    }
  }
  return q;
}

}  // namespace tandrel::net
