// The mDNS session: socket set-up (errno adapter), the announcement schedule, answering and
// browsing on the session's thread, and the goodbye.
#include "net/mdns_session.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace tandrel::net {
namespace {

// Used for the bind, as every multicast destination, and in Receive to tell a one-shot query (any
// other source port) from a multicast one.
constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroup = "224.0.0.251";
// Loop sends the announcement this many times, kAnnounceGap apart; after that the session only
// answers queries and sends browse queries.
constexpr int kAnnouncements = 2;
constexpr core::Duration kAnnounceGap = std::chrono::seconds(1);
// The thread looks at the cache at least this often, to drop expired records.
constexpr core::Duration kMaxSleep = std::chrono::milliseconds(500);
// Cap on found_: Receive drops the oldest entry once this many wait for Browse.
constexpr size_t kMaxFound = 256;

// errno is read before anything else runs.
core::Error Errno(std::string_view what) {
  int err = errno;
  return core::ErrnoError(fmt::format("mdns: {}", what), err);
}

// Parses the group text into the in_addr used for both the memberships in Open and the destination
// in SendMulticast.
in_addr Group() {
  in_addr a{};
  inet_pton(AF_INET, kMdnsGroup, &a);
  return a;
}

}  // namespace

const core::Error& ErrNoHostAddrs = core::Error::Fixed("could not determine host IP addresses");

// getifaddrs gives one entry per address, so entries are merged into one MdnsInterface per name;
// an entry of another family (such as link-layer) still creates the interface but adds no address.
core::Result<std::vector<MdnsInterface>> ListMdnsInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return core::Fail(Errno("getifaddrs"));
  std::vector<MdnsInterface> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    unsigned flags = a->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_MULTICAST) || (flags & IFF_LOOPBACK)) continue;
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const MdnsInterface& i) { return i.name == a->ifa_name; });
    if (it == out.end()) {
      // The index comes from the first entry seen for that name; if_nametoindex gives 0 when it
      // fails.
      out.push_back(
          MdnsInterface{a->ifa_name, static_cast<int>(if_nametoindex(a->ifa_name)), {}, {}});
      it = out.end() - 1;
    }
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      it->v4.push_back(b);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      it->v6.push_back(b);
    }
  }
  // Names were copied into std::string, so nothing in `out` points into the freed list.
  freeifaddrs(list);
  // An index is needed for the membership and IP_MULTICAST_IF, and answers need an IPv4 address;
  // an interface with only IPv6 addresses is dropped here.
  std::erase_if(out, [](const MdnsInterface& i) { return i.v4.empty() || i.index == 0; });
  return out;
}

std::string MdnsHostLabel(std::string_view instance, std::string_view service) {
  char buf[256] = {};
  std::string host;
  // buf is zeroed and gethostname may fill at most 255 bytes, so the last byte stays 0 and buf is
  // terminated even when the name is cut.
  if (gethostname(buf, sizeof buf - 1) == 0) host = buf;
  // Keeps the first label: "box.lan" becomes "box"; with no dot find gives npos and substr keeps
  // the whole name.
  host = host.substr(0, host.find('.'));
  if (host.empty()) host = "tandrel";
  // The 32-bit FNV-1a hash runs over the instance, one zero byte, then the service; the zero byte
  // keeps ("ab", "c") and ("a", "bc") from hashing alike.
  uint32_t h = 2166136261u;  // FNV-1a
  for (std::string_view part : {instance, std::string_view("\0", 1), service}) {
    for (unsigned char c : part) {
      h ^= c;
      h *= 16777619u;
    }
  }
  // At most 40 characters of host name, a hyphen and eight lowercase hex digits, so at most 49
  // characters in all.
  return fmt::format("{}-{:08x}", host.substr(0, 40), h);
}

// service_ is declared before responder_, so it copies `service` before responder_ moves from it.
MdnsSession::MdnsSession(MdnsService service, std::vector<MdnsInterface> ifaces)
    : service_(service), responder_(std::move(service)), ifaces_(std::move(ifaces)) {}

MdnsSession::~MdnsSession() { Shutdown(); }

core::Result<std::unique_ptr<MdnsSession>> MdnsSession::Register(MdnsService service,
                                                                 const MdnsOptions& opts) {
  auto ifaces = opts.interfaces ? opts.interfaces() : ListMdnsInterfaces();
  if (!ifaces) return core::Fail(ifaces.error());
  if (ifaces->empty()) return core::Fail(ErrNoHostAddrs);
  if (service.host.empty()) {
    service.host = opts.host.empty() ? MdnsHostLabel(service.instance, service.service) : opts.host;
  }
  // The constructor is private, hence new instead of make_unique.
  std::unique_ptr<MdnsSession> s(new MdnsSession(std::move(service), std::move(*ifaces)));
  // On failure `s` is destroyed; its Shutdown finds no thread to join and closes whichever
  // descriptors Open had made.
  if (auto e = s->Open()) return core::Fail(e);
  // The thread starts only after Open succeeded and holds a raw pointer; Shutdown in the
  // destructor joins it before any member is destroyed.
  s->thread_ = std::jthread([p = s.get()](std::stop_token st) { p->Loop(st); });
  return s;
}

core::Error MdnsSession::Open() {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Errno("eventfd");
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Errno("socket");
  int one = 1;
  int zero = 0;
  int ttl = 255;
  // Address and port reuse let another responder share 5353; IP_PKTINFO gives Receive the arriving
  // interface; IP_MULTICAST_ALL at 0 limits multicast delivery to groups joined on this socket.
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 ||
      setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(fd_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof one) != 0 ||
      setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero) != 0) {
    return Errno("setsockopt");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kMdnsPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Errno("bind");
  for (const auto& i : ifaces_) {
    ip_mreqn mreq{};
    mreq.imr_multiaddr = Group();
    mreq.imr_ifindex = i.index;
    // EADDRINUSE means the group is already joined on that interface, which is tolerated.
    if (setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0 &&
        errno != EADDRINUSE) {
      return Errno("join " + i.name);
    }
  }
  return {};
}

// The thread is stopped and joined before the goodbye, so this thread is the only one using fd_
// when it sends; the goodbye goes out only if the thread ran. A second call finds no thread and
// both descriptors at -1.
void MdnsSession::Shutdown() {
  if (thread_.joinable()) {
    thread_.request_stop();
    Wake();
    thread_.join();
    for (const auto& i : ifaces_) SendMulticast(responder_.Announcement(i, 0), i);
  }
  if (fd_ >= 0) close(fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  fd_ = wake_fd_ = -1;
}

void MdnsSession::Wake() {
  uint64_t one = 1;
  // Adds to the eventfd counter; Loop reads it back to zero after poll returns.
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
}

void MdnsSession::SendMulticast(const DnsMessage& m, const MdnsInterface& iface) {
  auto pkt = BuildDnsMessage(m);
  ip_mreqn mreq{};
  mreq.imr_ifindex = iface.index;
  // Picks the outgoing interface by index; if that fails the message is not sent on that
  // interface.
  if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq) != 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kMdnsPort);
  to.sin_addr = Group();
  // A lost datagram is repaired by the next announcement or query; nothing to report.
  (void)sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

core::Error MdnsSession::Browse(const core::Context& ctx, core::Chan<BrowseEntry>& out) {
  // Send waits for a taker until ctx's token fires; its result is ignored, and out is closed after
  // the loop so the reader sees the end.
  core::Error err = Browse(ctx, [&](BrowseEntry e) { (void)out.Send(std::move(e), ctx.Token()); });
  out.Close();
  return err;
}

core::Error MdnsSession::Browse(const core::Context& ctx,
                                const std::function<void(BrowseEntry)>& found) {
  {
    std::lock_guard l(mu_);
    // A new browser replaces any earlier one and old reports are dropped; Wake makes the loop send
    // the first query now rather than after up to kMaxSleep.
    browser_ = std::make_unique<MdnsBrowser>(service_.service, service_.domain, core::Clock::now());
    found_.clear();
  }
  Wake();
  core::Error err;
  for (;;) {
    std::unique_lock l(mu_);
    cv_.wait(l, ctx.Token(), [&] { return !found_.empty() || loop_err_; });
    // A finished ctx takes precedence over queued entries and over a loop error.
    if (ctx.Done()) break;
    if (loop_err_) {
      err = loop_err_;
      break;
    }
    BrowseEntry e = std::move(found_.front());
    found_.pop_front();
    // Unlocked before the callback, so Receive can keep queuing while `found` or a channel send
    // blocks.
    l.unlock();
    found(std::move(e));
  }
  {
    std::lock_guard l(mu_);
    // Without a browser the loop stops sending queries and Receive ignores responses.
    browser_.reset();
  }
  return err;
}

void MdnsSession::Loop(std::stop_token st) {
  int announced = 0;
  core::Deadline next_announce = core::Clock::now();
  while (!st.stop_requested()) {
    core::Deadline now = core::Clock::now();
    // next_announce starts at now, so the first announcement goes out on the first pass and the
    // second kAnnounceGap later: at 0 s and 1 s.
    if (announced < kAnnouncements && now >= next_announce) {
      for (const auto& i : ifaces_) SendMulticast(responder_.Announcement(i, service_.ttl), i);
      ++announced;
      next_announce = now + kAnnounceGap;
    }
    // The wait ends at the earliest of kMaxSleep, the next announcement and the browser's next
    // query.
    core::Deadline wake = now + kMaxSleep;
    if (announced < kAnnouncements) wake = std::min(wake, next_announce);
    {
      std::lock_guard l(mu_);
      if (browser_) {
        browser_->Expire(now);
        if (browser_->NextQuery() <= now) {
          DnsMessage q = browser_->TakeQuery(now);
          for (const auto& i : ifaces_) SendMulticast(q, i);
        }
        wake = std::min(wake, browser_->NextQuery());
      }
    }
    // Rounded up so poll does not return a fraction early and spin; a time already past clamps to
    // 0, which polls without waiting.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(wake - core::Clock::now()).count();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = poll(fds, 2, static_cast<int>(std::clamp<int64_t>(ms, 0, 1000)));
    // Any poll error but EINTR is stored in loop_err_ for Browse and ends the thread, so answers
    // and announcements stop too.
    if (n < 0 && errno != EINTR) {
      std::lock_guard l(mu_);
      loop_err_ = Errno("poll");
      cv_.notify_all();
      return;
    }
    // Timeout or EINTR: back to the top, where the timers are checked.
    if (n <= 0) continue;
    if (fds[1].revents & POLLIN) {
      // Draining the eventfd keeps the next poll from returning at once.
      uint64_t v;
      (void)!read(wake_fd_, &v, sizeof v);
    }
    if (fds[0].revents & POLLIN) Receive(core::Clock::now());
  }
}

void MdnsSession::Receive(core::Deadline now) {
  // A bounded batch per wake-up, so a flood cannot starve the timers.
  for (int batch = 0; batch < 64; ++batch) {
    std::array<uint8_t, kMaxDnsPacket> buf;
    sockaddr_in from{};
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(in_pktinfo))];
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctrl;
    mh.msg_controllen = sizeof ctrl;
    ssize_t n = recvmsg(fd_, &mh, 0);
    if (n < 0) return;  // EAGAIN, or an error the next poll reports again
    // A datagram larger than kMaxDnsPacket is skipped rather than parsed cut short.
    if (mh.msg_flags & MSG_TRUNC) continue;
    // Stays 0 without IP_PKTINFO data; no listed interface has index 0, so such a datagram is
    // dropped below.
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        in_pktinfo pi;
        std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
        ifindex = pi.ipi_ifindex;
      }
    }
    auto iface = std::find_if(ifaces_.begin(), ifaces_.end(),
                              [&](const MdnsInterface& i) { return i.index == ifindex; });
    if (iface == ifaces_.end()) continue;  // not one of ours
    auto msg = ParseDnsMessage(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!msg) continue;
    // Queries go to the responder; responses feed the browser.
    if (!msg->IsResponse()) {
      auto ans = responder_.Answer(*msg, *iface);
      if (!ans) continue;
      if (ntohs(from.sin_port) != kMdnsPort) {
        // A one-shot query from an ordinary resolver: answer it directly, as unicast DNS.
        ans->id = msg->id;
        // The resolver matches the reply by id and question, so both are copied from the query
        // before replying to its source address.
        ans->questions = msg->questions;
        auto pkt = BuildDnsMessage(*ans);
        (void)sendto(fd_, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     sizeof from);
      } else {
        // The multicast answer goes out on the interface the query arrived on.
        SendMulticast(*ans, *iface);
      }
      continue;
    }
    // browser_ and found_ are shared with Browse, so they are used under mu_.
    std::lock_guard l(mu_);
    if (!browser_) continue;
    for (auto& e : browser_->Handle(*msg, now)) {
      // Bounded: when the taker falls far behind, the oldest reports go; a later change of
      // the same instance is reported anew.
      if (found_.size() >= kMaxFound) found_.pop_front();
      found_.push_back(std::move(e));
    }
    // Browse is woken only when this batch queued something.
    if (!found_.empty()) cv_.notify_all();
  }
}

}  // namespace tandrel::net
