// Browse results into "local:discovered" messages, their JSON form, and the listener's
// restart loop when registration fails.
#include "net/mdns_listener.h"

#include <gtest/gtest.h>

#include <future>

#include "core/coder.h"
#include "net/net_monitor.h"

namespace tandrel::net {
namespace {

// A device id in its full 44-character form, ending in "=", as did.Full() gives it back; the
// table's 43-character case is this same id with its last character cut off.
const std::string kId = "q3+/Vx9aLm0PqRsTuVwXyZaBcDeFgHiJkLmNoPqRsT0=";

// Only IPv4 addresses are kept, each with the entry's port and the given network; IPv6 ones are
// dropped and unparsable ones skipped, so an entry left with no address fails with ErrNoAddrs.
TEST(ToMsg, Table) {
  struct Case {
    const char* name;
    std::string network;
    // The fields in order: instance name, host, port, IPv4 addresses, IPv6 addresses.
    BrowseEntry entry;
    core::Error err;
    std::vector<core::AddrPort> addrs;
  } cases[] = {
      {"udp instance",
       "udp",
       {kId, "h.local.", 4242, {"10.0.0.2", "192.168.1.30"}, {"fe80::5"}},
       {},
       {{"10.0.0.2", 4242, "", "udp"}, {"192.168.1.30", 4242, "", "udp"}}},
      {"tcp instance",
       "tcp",
       {kId, "h.local.", 5000, {"192.168.1.30"}, {}},
       {},
       {{"192.168.1.30", 5000, "", "tcp"}}},
      {"unparsable address skipped",
       "udp",
       {kId, "h.local.", 1, {"300.1.1.1", "10.0.0.1"}, {}},
       {},
       {{"10.0.0.1", 1, "", "udp"}}},
      {"only IPv6", "udp", {kId, "h.local.", 1, {}, {"fe80::5"}}, ErrNoAddrs, {}},
      {"no address resolves", "tcp", {kId, "h.local.", 1, {"nonsense"}, {}}, ErrNoAddrs, {}},
      {"instance of 20 characters",
       "udp",
       {"abcdefghijABCDEFGHIJ", "h.local.", 1, {"10.0.0.1"}, {}},
       core::ErrInvalidPeerId,
       {}},
      {"instance of 43 characters",
       "udp",
       {kId.substr(0, 43), "h.local.", 1, {"10.0.0.1"}, {}},
       core::ErrInvalidPeerId,
       {}},
  };
  for (const auto& c : cases) {
    auto m = ToMsg(c.network, c.entry);
    // Error cases are compared by identity and skip the address checks.
    if (c.err) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().Text();
    EXPECT_EQ((*m)->did.Full(), kId) << c.name;
    EXPECT_EQ((*m)->addrs, c.addrs) << c.name;
  }
}

TEST(ToMsg, EmptyNameGivesNoDevice) {
  // An empty instance name is not an error, unlike the 20- and 43-character names, and gives an
  // empty device id.
  auto m = ToMsg("udp", BrowseEntry{"", "h.local.", 1, {"10.0.0.1"}, {}});
  ASSERT_TRUE(m);
  EXPECT_TRUE((*m)->did.Empty());
}

TEST(Discovered, JsonForm) {
  RegisterDiscoveryMessages();
  auto m = ToMsg("udp", BrowseEntry{kId, "h.local.", 4242, {"192.168.1.30"}, {}});
  ASSERT_TRUE(m);
  auto line = core::DefaultCoder.Encode(**m);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"local:discovered","data":{"did":")" + kId +
                       R"(","addrs":[{"IP":"192.168.1.30","Port":4242,"Zone":""}]}})");
  // The encoded line ends without a newline, so one is added before it is decoded.
  auto back = core::DefaultCoder.Decode(*line + "\n");
  ASSERT_TRUE(back) << back.error().Text();
  auto d = core::As<Discovered>(*back);
  ASSERT_TRUE(d);
  // The network is not part of the line: a decoded address has none.
  auto want = (*m)->addrs;
  // The line carries no network field, so the network is cleared from the expected addresses
  // before comparing.
  for (auto& a : want) a.net.clear();
  EXPECT_EQ(d->addrs, want);
  EXPECT_EQ(core::DefaultCoder.Encode(NetChange{}).value(), R"({"type":"net:change","data":{}})");
}

// Registration fails while there is no usable interface; Run reports it only at the next
// restart request, and ends there.
TEST(MdnsListener, RegistrationErrorEndsRunAtRestart) {
  core::Error no_net = core::Error::New("no network here");
  MdnsOptions opts;
  opts.interfaces = [&]() -> core::Result<std::vector<MdnsInterface>> {
    return core::Fail(no_net);
  };
  auto l = NewMdnsListener(*core::NewDeviceId(kId), "udp", 4242, opts);
  core::Context root = core::Context::NewContext(core::Context(), 16);
  auto [ctx, cancel] = root.WithCancel();
  auto done = std::async(std::launch::async, [&, ctx = ctx] { return l.Run(ctx); });
  // A failing registration does not end Run at once: after 300 ms it is still running.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  l.Restart();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(done.get(), no_net);
  cancel();
}

TEST(MdnsListener, NoInterfacesIsARegistrationError) {
  MdnsOptions opts;
  // An empty list is a success as a result, yet RunInner still ends with ErrNoHostAddrs.
  opts.interfaces = [] { return core::Result<std::vector<MdnsInterface>>{}; };
  auto l = NewMdnsListener(*core::NewDeviceId(kId), "tcp", 1, opts);
  core::Context root = core::Context::NewContext(core::Context(), 16);
  EXPECT_EQ(l.RunInner(root), ErrNoHostAddrs);
  EXPECT_EQ(ErrNoHostAddrs.Text(), "could not determine host IP addresses");
}

}  // namespace
}  // namespace tandrel::net
