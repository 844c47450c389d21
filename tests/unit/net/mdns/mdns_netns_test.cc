// Discovery on a real link: two network namespaces made by the test, joined by a veth pair with
// 10.77.0.0/24 addresses. Our listeners find each other, restart, say goodbye, and agree with
// python-zeroconf both ways. Nothing here touches the host's own interfaces.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "net/mdns/netns.h"
#include "net/mdns_listener.h"
#include "net/net_monitor.h"

namespace tandrel::net {
namespace {

using std::chrono::seconds;
using testing::Link;
using testing::NetNs;
using testing::Sh;

const core::Duration kWait = seconds(15);

core::DeviceId Id(char c) { return *core::NewDeviceId(std::string(43, c) + "="); }

// Only the veth end the test made, whatever else the namespace holds.
MdnsOptions VethOnly() {
  MdnsOptions o;
  o.interfaces = []() -> core::Result<std::vector<MdnsInterface>> {
    auto l = ListMdnsInterfaces();
    if (l) std::erase_if(*l, [](const MdnsInterface& i) { return i.name != "veth0"; });
    return l;
  };
  return o;
}

// One discovery listener running inside a namespace, with its own bus.
class Node {
 public:
  Node(const NetNs& ns, core::DeviceId id, std::string network, uint16_t port)
      : root_(core::Context::NewContext(core::Context(), 1024)),
        listener_(NewMdnsListener(std::move(id), std::move(network), port, VethOnly())) {
    std::tie(ctx_, cancel_) = root_.WithCancel();
    thread_ = ns.Start([this] { result_ = listener_.Run(ctx_); });
  }
  ~Node() { Stop(); }

  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  void Restart() { listener_.Restart(); }
  const core::Error& result() const { return result_; }

  // The first "local:discovered" for `did` not yet taken, waiting for it on the bus; others
  // are kept for later calls.
  std::shared_ptr<Discovered> WaitFor(const core::DeviceId& did) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if ((*it)->did == did) {
        auto d = *it;
        kept_.erase(it);
        return d;
      }
    }
    auto until = core::Clock::now() + kWait;
    while (auto m = root_.bus().RecvUntil(until)) {
      auto d = core::As<Discovered>(*m);
      if (!d) continue;
      seen_.insert(d->did.Full());
      if (d->did == did) return d;
      kept_.push_back(d);
    }
    return nullptr;
  }
  // Forgets what was reported so far, after taking in what comes for a while.
  void Drain(core::Duration d) {
    auto until = core::Clock::now() + d;
    while (auto m = root_.bus().RecvUntil(until)) {
      if (auto disc = core::As<Discovered>(*m)) seen_.insert(disc->did.Full());
    }
    kept_.clear();
  }
  const std::set<std::string>& seen() const { return seen_; }

 private:
  core::Context root_;
  core::Context ctx_;
  core::Context::CancelFunc cancel_;
  MdnsListener listener_;
  core::Error result_;
  std::set<std::string> seen_;
  std::vector<std::shared_ptr<Discovered>> kept_;
  std::jthread thread_;
};

class MdnsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    a_ = std::make_unique<NetNs>("a");
    b_ = std::make_unique<NetNs>("b");
    ASSERT_TRUE(a_->ok() && b_->ok());
    ASSERT_TRUE(Link(*a_, "10.77.0.1/24", *b_, "10.77.0.2/24"));
  }
  std::unique_ptr<NetNs> a_, b_;
};

void ExpectAddrs(const std::shared_ptr<Discovered>& d, const std::string& ip, uint16_t port,
                 const std::string& network) {
  ASSERT_TRUE(d);
  EXPECT_EQ(d->addrs, (std::vector<core::AddrPort>{{ip, port, "", network}}));
}

TEST_F(MdnsNetns, ListenersFindEachOtherAndThemselves) {
  Node a(*a_, Id('a'), "udp", 4001);
  Node a_tcp(*a_, Id('a'), "tcp", 5001);
  Node b(*b_, Id('b'), "udp", 4002);
  ExpectAddrs(a.WaitFor(Id('b')), "10.77.0.2", 4002, "udp");
  ExpectAddrs(a.WaitFor(Id('a')), "10.77.0.1", 4001, "udp");
  ExpectAddrs(b.WaitFor(Id('a')), "10.77.0.1", 4001, "udp");
  ExpectAddrs(b.WaitFor(Id('b')), "10.77.0.2", 4002, "udp");
  // The TCP listener sees the TCP service only: its own.
  ExpectAddrs(a_tcp.WaitFor(Id('a')), "10.77.0.1", 5001, "tcp");
  a_tcp.Drain(seconds(1));
  EXPECT_EQ(a_tcp.seen(), std::set<std::string>{Id('a').Full()});
}

TEST_F(MdnsNetns, InstanceNameOf20CharactersIsDropped) {
  // A responder of the same service whose instance name is no device id.
  std::unique_ptr<MdnsSession> odd;
  b_->Run([&] {
    auto s = MdnsSession::Register(
        MdnsService{"abcdefghijABCDEFGHIJ", "_tandrel._udp", "local", 4003, "odd-host", 10},
        VethOnly());
    ASSERT_TRUE(s) << s.error().Text();
    odd = std::move(*s);
  });
  Node a(*a_, Id('a'), "udp", 4001);
  Node b(*b_, Id('b'), "udp", 4002);
  ASSERT_TRUE(a.WaitFor(Id('b')));
  a.Drain(seconds(2));
  for (const auto& id : a.seen()) {
    EXPECT_TRUE(id == Id('a').Full() || id == Id('b').Full()) << id;
  }
  if (odd) odd->Shutdown();
}

TEST_F(MdnsNetns, RestartReportsPeersAgain) {
  Node a(*a_, Id('a'), "udp", 4001);
  Node b(*b_, Id('b'), "udp", 4002);
  ASSERT_TRUE(a.WaitFor(Id('b')));
  ASSERT_TRUE(b.WaitFor(Id('a')));
  a.Drain(seconds(1));
  b.Drain(seconds(1));
  a.Restart();
  // A's new browse finds everyone again; B sees A withdraw and come back.
  {
    SCOPED_TRACE("A finds B again");
    ExpectAddrs(a.WaitFor(Id('b')), "10.77.0.2", 4002, "udp");
  }
  {
    SCOPED_TRACE("A finds itself again");
    ExpectAddrs(a.WaitFor(Id('a')), "10.77.0.1", 4001, "udp");
  }
  {
    SCOPED_TRACE("B finds A again");
    ExpectAddrs(b.WaitFor(Id('a')), "10.77.0.1", 4001, "udp");
  }
  a.Stop();
  EXPECT_EQ(a.result(), core::ErrCanceled);
}

// A plain socket on port 5353 in a namespace that keeps every mDNS datagram it sees.
class Capture {
 public:
  explicit Capture(const NetNs& ns) {
    ns.Run([&] {
      fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(5353);
      ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ip_mreqn mreq{};
      inet_pton(AF_INET, "224.0.0.251", &mreq.imr_multiaddr);
      mreq.imr_ifindex = static_cast<int>(if_nametoindex("veth0"));
      ASSERT_EQ(setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq), 0);
    });
  }
  ~Capture() {
    if (fd_ >= 0) close(fd_);
  }
  // Waits for a response holding an SRV record of `instance` with time to live `ttl`.
  bool WaitForSrv(const std::string& instance, uint32_t ttl) {
    auto until = core::Clock::now() + kWait;
    while (core::Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      uint8_t buf[kMaxDnsPacket];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) continue;
      auto m = ParseDnsMessage(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (!m || !m->IsResponse()) continue;
      for (const auto& r : m->answers) {
        if (r.type == kDnsTypeSrv && r.name[0] == instance && r.ttl == ttl) return true;
      }
    }
    return false;
  }

 private:
  int fd_ = -1;
};

TEST_F(MdnsNetns, ShutdownSendsGoodbye) {
  Capture cap(*a_);
  Node b(*b_, Id('b'), "udp", 4002);
  ASSERT_TRUE(cap.WaitForSrv(Id('b').Full(), 10));
  b.Stop();
  EXPECT_TRUE(cap.WaitForSrv(Id('b').Full(), 0));
}

// ---- python-zeroconf in the neighbouring namespace ----------------------------------------

const char* kZeroconfBrowse = R"(
import json, sys, time
from zeroconf import IPVersion, ServiceBrowser, ServiceListener, Zeroconf
name, typ = sys.argv[1], "_tandrel._udp.local."
zc = Zeroconf(interfaces=[sys.argv[2]], ip_version=IPVersion.V4Only)
found = []
removed = []
class L(ServiceListener):
    def add_service(self, zc, t, n): found.append(n)
    def update_service(self, zc, t, n): pass
    def remove_service(self, zc, t, n): removed.append(n)
browser = ServiceBrowser(zc, typ, L())
end = time.time() + 15
while time.time() < end and name + "." + typ not in found:
    time.sleep(0.1)
info = zc.get_service_info(typ, name + "." + typ, timeout=5000)
out = {"found": name + "." + typ in found, "port": info.port if info else None,
       "addrs": info.parsed_addresses() if info else []}
print(json.dumps(out), flush=True)
# The test now stops our side: its goodbye must remove the instance well before the records'
# 10 seconds of life run out.
end = time.time() + 4
while time.time() < end and name + "." + typ not in removed:
    time.sleep(0.1)
print(json.dumps({"removed": name + "." + typ in removed}), flush=True)
browser.cancel()
zc.close()
)";

const char* kZeroconfRegister = R"(
import socket, sys
from zeroconf import IPVersion, ServiceInfo, Zeroconf
name, typ = sys.argv[1], "_tandrel._udp.local."
zc = Zeroconf(interfaces=[sys.argv[2]], ip_version=IPVersion.V4Only)
info = ServiceInfo(typ, name + "." + typ, port=4555, properties={}, server="zc-peer.local.",
                   addresses=[socket.inet_aton(sys.argv[2])])
zc.register_service(info)
sys.stdin.read()  # until the test is done
zc.unregister_service(info)
zc.close()
)";

std::string WriteScript(const char* name, const char* text) {
  std::string path = fmt::format("/tmp/tandrel-mdns-{}-{}.py", getpid(), name);
  std::ofstream(path) << text;
  return path;
}

bool HaveZeroconf() { return Sh("/usr/bin/python3 -c 'import zeroconf'"); }

TEST_F(MdnsNetns, ZeroconfResolvesOurInstance) {
  if (!HaveZeroconf()) GTEST_SKIP() << "python3-zeroconf missing";
  Node a(*a_, Id('a'), "udp", 4001);
  std::string script = WriteScript("browse", kZeroconfBrowse);
  std::string cmd = fmt::format("timeout 40 ip netns exec {} /usr/bin/python3 {} '{}' 10.77.0.2",
                                b_->name(), script, Id('a').Full());
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  auto line = [&] {
    char buf[512];
    return fgets(buf, sizeof buf, p) != nullptr ? std::string(buf) : std::string();
  };
  std::string out = line();
  auto j = core::json::Parse(out);
  if (j) {
    EXPECT_EQ((*j)["found"], true) << out;
    EXPECT_EQ((*j)["port"], 4001) << out;
    // The IPv4 address of the link, and the link-local IPv6 address we announce beside it.
    EXPECT_TRUE((*j)["addrs"].is_array()) << out;
    std::set<std::string> v4;
    for (const auto& a : (*j)["addrs"]) {
      std::string s = a.get<std::string>();
      if (s.find(':') == std::string::npos) {
        v4.insert(s);
      } else {
        EXPECT_EQ(s.substr(0, 5), "fe80:") << out;
      }
    }
    EXPECT_EQ(v4, std::set<std::string>{"10.77.0.1"}) << out;
  }
  a.Stop();
  std::string bye = line();
  pclose(p);
  std::remove(script.c_str());
  ASSERT_TRUE(j) << "zeroconf said: " << out;
  EXPECT_EQ(bye, "{\"removed\": true}\n");
}

TEST_F(MdnsNetns, WeFindZeroconfInstance) {
  if (!HaveZeroconf()) GTEST_SKIP() << "python3-zeroconf missing";
  core::DeviceId peer = Id('z');
  std::string script = WriteScript("register", kZeroconfRegister);
  std::string cmd = fmt::format("timeout 60 ip netns exec {} /usr/bin/python3 {} '{}' 10.77.0.2",
                                b_->name(), script, peer.Full());
  FILE* p = popen(cmd.c_str(), "w");  // its standard input ends when we close it
  ASSERT_TRUE(p);
  {
    Node a(*a_, Id('a'), "udp", 4001);
    ExpectAddrs(a.WaitFor(peer), "10.77.0.2", 4555, "udp");
  }
  pclose(p);
  std::remove(script.c_str());
}

// ---- the network monitor inside a namespace ------------------------------------------------

// Ticks on demand; runs an action on the monitor's thread before a tick is handed out.
class ActionClock : public MonitorClock {
 public:
  ActionClock(std::vector<std::function<void()>> before, const core::Context& ctx,
              std::vector<size_t>& counts)
      : before_(std::move(before)), ctx_(ctx), counts_(counts) {}
  std::chrono::system_clock::time_point Now() override { return start_; }
  std::optional<std::chrono::system_clock::time_point> NextTick(const core::Context&) override {
    if (next_ > 0) counts_.push_back(ctx_.bus().Size());
    if (next_ == before_.size()) return std::nullopt;
    if (before_[next_]) before_[next_]();
    ++next_;
    return start_ + seconds(5 * next_);
  }

 private:
  std::chrono::system_clock::time_point start_ = std::chrono::system_clock::now();
  std::vector<std::function<void()>> before_;
  size_t next_ = 0;
  core::Context ctx_;
  std::vector<size_t>& counts_;  // bus size before each tick but the first, and at the end
};

TEST_F(MdnsNetns, AddedAddressIsANetChange) {
  core::Context ctx = core::Context::NewContext(core::Context(), 16);
  bool added = false;
  auto add = [&] { added = a_->Ip("addr add 10.77.0.9/24 dev veth0"); };
  std::vector<size_t> counts;
  auto clock = std::make_unique<ActionClock>(
      std::vector<std::function<void()>>{nullptr, add, nullptr, nullptr}, ctx, counts);
  core::Error err = core::ErrFinite;
  a_->Run([&] {
    NetMonitor m(std::move(clock), ListInterfaceAddrs);
    err = m.Run(ctx);
  });
  EXPECT_TRUE(added);
  EXPECT_FALSE(err);
  // Seen at the second tick, reported at the third.
  EXPECT_EQ(counts, (std::vector<size_t>{0, 0, 1, 1}));
}

}  // namespace
}  // namespace tandrel::net
