// The responder's answers and the browser's cache and schedule, driven by messages and a
// given time, without sockets.
#include <gtest/gtest.h>

#include "net/mdns_browser.h"
#include "net/mdns_responder.h"
#include "net/mdns_session.h"

namespace tandrel::net {
namespace {

using std::chrono::seconds;

const std::string kId = "q3+/Vx9=Lm0PqRsTuVwXyZaBcDeFgHiJkLmNoPqRsT0=";

MdnsService Service(std::string service = "_tandrel._udp", uint16_t port = 4242) {
  return MdnsService{kId, std::move(service), "local", port, "box-1a2b3c4d", 10};
}

MdnsInterface Iface(uint8_t last = 1) {
  return MdnsInterface{
      "veth0", 2, {{10, 77, 0, last}}, {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}};
}

DnsMessage Query(std::string name, uint16_t type) {
  DnsMessage q;
  q.questions.push_back(DnsQuestion{DnsNameFromText(name), type, kDnsClassIn, false});
  return q;
}

std::vector<uint16_t> Types(const std::vector<DnsRecord>& rs) {
  std::vector<uint16_t> t;
  for (const auto& r : rs) t.push_back(r.type);
  return t;
}

TEST(MdnsResponder, Answers) {
  MdnsResponder r(Service());
  // Full instance name: the 44-character id as one label in front of the service type and domain,
  // as a query for that instance's own SRV, TXT or ANY records would name it.
  const std::string inst = kId + "._tandrel._udp.local.";
  // A browse that already lists the responder's own PTR record at its full TTL of 10 s, so the
  // "known answer" case expects no response.
  DnsMessage known = Query("_tandrel._udp.local.", kDnsTypePtr);
  known.answers.push_back(r.Announcement(Iface(), 10).answers[0]);
  DnsMessage stale = known;
  // A TTL of 4 s is below half of the record's 10 s, so the known answer no longer suppresses the
  // PTR and the full answer comes back.
  stale.answers[0].ttl = 4;
  // An announcement carries the response flag; fed back in as a query, it must draw no answer.
  DnsMessage response = r.Announcement(Iface(), 10);
  struct Case {
    const char* name;
    DnsMessage query;
    // Record types in the order the answer section must list them.
    std::vector<uint16_t> answers;  // empty: no response at all
    std::vector<uint16_t> extra;
  } cases[] = {
      {"browse",
       Query("_tandrel._udp.local.", kDnsTypePtr),
       {kDnsTypePtr},
       {kDnsTypeSrv, kDnsTypeTxt, kDnsTypeA, kDnsTypeAaaa}},
      {"browse in other case",
       Query("_TANDREL._Udp.LOCAL.", kDnsTypePtr),
       {kDnsTypePtr},
       {kDnsTypeSrv, kDnsTypeTxt, kDnsTypeA, kDnsTypeAaaa}},
      {"other service", Query("_tandrel._tcp.local.", kDnsTypePtr), {}, {}},
      {"resolve", Query(inst, kDnsTypeSrv), {kDnsTypeSrv}, {kDnsTypeA, kDnsTypeAaaa}},
      {"txt", Query(inst, kDnsTypeTxt), {kDnsTypeTxt}, {}},
      {"any of instance",
       Query(inst, kDnsTypeAny),
       {kDnsTypeSrv, kDnsTypeTxt},
       {kDnsTypeA, kDnsTypeAaaa}},
      {"host address", Query("box-1a2b3c4d.local.", kDnsTypeA), {kDnsTypeA}, {}},
      {"host v6 address", Query("box-1a2b3c4d.local.", kDnsTypeAaaa), {kDnsTypeAaaa}, {}},
      {"other host", Query("other.local.", kDnsTypeA), {}, {}},
      {"service enumeration",
       Query("_services._dns-sd._udp.local.", kDnsTypePtr),
       {kDnsTypePtr},
       {}},
      {"known answer", known, {}, {}},
      {"known answer past half its life",
       stale,
       {kDnsTypePtr},
       {kDnsTypeSrv, kDnsTypeTxt, kDnsTypeA, kDnsTypeAaaa}},
      {"a response is no query", response, {}, {}},
  };
  for (const auto& c : cases) {
    // The answer is optional: no value means the responder stays silent for that query.
    auto a = r.Answer(c.query, Iface());
    if (c.answers.empty()) {
      EXPECT_FALSE(a) << c.name;
      continue;
    }
    ASSERT_TRUE(a) << c.name;
    EXPECT_TRUE(a->IsResponse()) << c.name;
    EXPECT_EQ(Types(a->answers), c.answers) << c.name;
    EXPECT_EQ(Types(a->additionals), c.extra) << c.name;
    // Every record in the answer section carries the 10 s TTL, whatever TTL a known answer in the
    // query had.
    for (const auto& rec : a->answers) EXPECT_EQ(rec.ttl, 10u) << c.name;
  }
}

// Each test gets a browser started at t0 and a peer announcing the default service, so all times
// below are offsets from t0.
class MdnsBrowserTest : public ::testing::Test {
 protected:
  core::Deadline t0 = core::Clock::now();
  MdnsBrowser browser{"_tandrel._udp", "local", t0};
  MdnsResponder peer{Service()};

  // Goes through BuildDnsMessage so the browser sees wire bytes, as from a socket; the result
  // holds only instances that are new or changed at that moment.
  std::vector<BrowseEntry> Feed(const DnsMessage& m, core::Duration at) {
    return browser.HandlePacket(BuildDnsMessage(m), t0 + at);
  }
};

// A second identical announcement one second later is no news, and a service of another type is
// filtered out even though it has the same instance and host.
TEST_F(MdnsBrowserTest, ReportsAnnouncedInstanceOnce) {
  auto found = Feed(peer.Announcement(Iface(), 10), seconds(0));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].instance, kId);
  EXPECT_EQ(found[0].port, 4242);
  // Addresses come back as text, the IPv6 one in its shortened form.
  EXPECT_EQ(found[0].ipv4, std::vector<std::string>{"10.77.0.1"});
  EXPECT_EQ(found[0].ipv6, std::vector<std::string>{"fe80::5"});
  EXPECT_TRUE(Feed(peer.Announcement(Iface(), 10), seconds(1)).empty());
  // The other transport's service is not ours.
  MdnsResponder tcp(Service("_tandrel._tcp", 5000));
  EXPECT_TRUE(Feed(tcp.Announcement(Iface(), 10), seconds(1)).empty());
}

// A TTL of 0 is a goodbye: the instance is dropped without a report, so the next announcement
// reports it again.
TEST_F(MdnsBrowserTest, GoodbyeThenReturnReportsAgain) {
  ASSERT_EQ(Feed(peer.Announcement(Iface(), 10), seconds(0)).size(), 1u);
  EXPECT_TRUE(Feed(peer.Announcement(Iface(), 0), seconds(1)).empty());
  EXPECT_EQ(Feed(peer.Announcement(Iface(), 10), seconds(2)).size(), 1u);
}

// The label is stable for the same inputs, differs when either the instance or the service
// differs, and stays one DNS label within the 63-byte label limit.
TEST(MdnsHostLabel, OnePerInstanceAndService) {
  std::string udp = MdnsHostLabel(kId, "_tandrel._udp");
  EXPECT_EQ(udp, MdnsHostLabel(kId, "_tandrel._udp"));
  EXPECT_NE(udp, MdnsHostLabel(kId, "_tandrel._tcp"));
  EXPECT_NE(udp, MdnsHostLabel(std::string(43, 'b') + "=", "_tandrel._udp"));
  EXPECT_EQ(udp.find('.'), std::string::npos);  // one label
  EXPECT_LE(udp.size(), 63u);
}

// Because each service has its own host label, the tcp goodbye's zero-TTL address records name
// another host and must not remove the udp instance's addresses.
TEST_F(MdnsBrowserTest, GoodbyeOfOtherServiceKeepsOurs) {
  // The same device's two services, each under its own host label.
  MdnsService udp = Service();
  udp.host = MdnsHostLabel(kId, udp.service);
  MdnsService tcp = Service("_tandrel._tcp", 5000);
  tcp.host = MdnsHostLabel(kId, tcp.service);
  MdnsResponder u(udp), t(tcp);
  ASSERT_EQ(Feed(u.Announcement(Iface(), 10), seconds(0)).size(), 1u);
  Feed(t.Announcement(Iface(), 10), seconds(0));
  Feed(t.Announcement(Iface(), 0), seconds(1));
  // Still known with its addresses: a repeat is no news.
  EXPECT_TRUE(Feed(u.Announcement(Iface(), 10), seconds(2)).empty());
}

TEST_F(MdnsBrowserTest, ResolvesAcrossPackets) {
  // Answer to a browse without address records; the addresses come in a later packet.
  DnsMessage q = Query("_tandrel._udp.local.", kDnsTypePtr);
  auto ans = peer.Answer(q, Iface());
  ASSERT_TRUE(ans);
  DnsMessage no_addr = *ans;
  // Strips both address types from the additional section, leaving PTR, SRV and TXT, which are not
  // enough for a report.
  std::erase_if(no_addr.additionals,
                [](const DnsRecord& r) { return r.type == kDnsTypeA || r.type == kDnsTypeAaaa; });
  EXPECT_TRUE(Feed(no_addr, seconds(0)).empty());
  auto addr = peer.Answer(Query("box-1a2b3c4d.local.", kDnsTypeA), Iface());
  ASSERT_TRUE(addr);
  // The A answer for the host named in the earlier SRV completes the instance, which is reported
  // now with that address.
  auto found = Feed(*addr, seconds(0));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ipv4, std::vector<std::string>{"10.77.0.1"});
}

TEST_F(MdnsBrowserTest, NewAddressFlushesOldAndReportsAgain) {
  ASSERT_EQ(Feed(peer.Announcement(Iface(1), 10), seconds(0)).size(), 1u);
  auto found = Feed(peer.Announcement(Iface(9), 10), seconds(3));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ipv4, std::vector<std::string>{"10.77.0.9"});
}

// With a 10 s TTL, expiring at 5 s keeps the instance, and the announcement at 6 s only refreshes
// it; at 17 s, 11 s after that refresh, it is gone, so the next announcement is reported again.
TEST_F(MdnsBrowserTest, ExpiredInstanceIsReportedWhenItReturns) {
  ASSERT_EQ(Feed(peer.Announcement(Iface(), 10), seconds(0)).size(), 1u);
  browser.Expire(t0 + seconds(5));
  EXPECT_TRUE(Feed(peer.Announcement(Iface(), 10), seconds(6)).empty());  // refreshed
  browser.Expire(t0 + seconds(17));
  EXPECT_EQ(Feed(peer.Announcement(Iface(), 10), seconds(18)).size(), 1u);
}

// Each query is taken exactly when it falls due; the gaps double from 1 s and are capped at 60 s.
TEST_F(MdnsBrowserTest, QueryScheduleBacksOff) {
  core::Deadline now = t0;
  std::vector<int64_t> gaps;
  for (int i = 0; i < 9; ++i) {
    ASSERT_LE(browser.NextQuery(), now);
    DnsMessage q = browser.TakeQuery(now);
    ASSERT_EQ(q.questions.size(), 1u);
    EXPECT_EQ(DnsNameText(q.questions[0].name), "_tandrel._udp.local.");
    EXPECT_EQ(q.questions[0].type, kDnsTypePtr);
    gaps.push_back(std::chrono::duration_cast<seconds>(browser.NextQuery() - now).count());
    now = browser.NextQuery();
  }
  EXPECT_EQ(gaps, (std::vector<int64_t>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
}

// Sixty cached instances each have a 44-character label, over 2600 bytes of labels alone, so the
// query carries some known answers but not all and still fits one 1500-byte datagram.
TEST_F(MdnsBrowserTest, QueryFitsOneDatagramWithManyPeers) {
  for (int i = 0; i < 60; ++i) {
    MdnsService s = Service();
    // Zero-padded to 43 characters plus "=", for example i = 7 gives 42 zeros, then "7=", the same
    // length as kId.
    s.instance = fmt::format("{:0>43}=", i);
    s.host = fmt::format("peer{}", i);
    Feed(MdnsResponder(s).Announcement(Iface(static_cast<uint8_t>(i)), 10), seconds(0));
  }
  DnsMessage q = browser.TakeQuery(t0 + seconds(1));
  EXPECT_FALSE(q.answers.empty());
  EXPECT_LT(BuildDnsMessage(q).size(), 1500u);
}

// Whatever the periodic gap, a record with a 10 s TTL found at 6 s must be asked for again within
// 8 s.
TEST_F(MdnsBrowserTest, RefreshesFoundInstanceBeforeItExpires) {
  for (int i = 0; i < 6; ++i) browser.TakeQuery(t0 + seconds(i));  // periodic gap now 60 s
  core::Deadline at = t0 + seconds(6);
  ASSERT_EQ(browser.HandlePacket(BuildDnsMessage(peer.Announcement(Iface(), 10)), at).size(), 1u);
  EXPECT_LE(browser.NextQuery(), at + seconds(8));
  DnsMessage q = browser.TakeQuery(at + seconds(8));
  // Asks again for the instance's own records, and lists no known answer it would suppress.
  EXPECT_EQ(q.questions.size(), 3u);
  // At 14 s the PTR received at 6 s has 2 of its 10 s left, under half, so it is not offered as a
  // known answer.
  EXPECT_TRUE(q.answers.empty());
  // Further refresh queries follow within a second rather than waiting for the periodic schedule.
  EXPECT_LE(browser.NextQuery(), at + seconds(9));
  // Once refreshed, the PTR record has most of its life left and goes out as a known answer.
  browser.HandlePacket(BuildDnsMessage(peer.Announcement(Iface(), 10)), at + seconds(10));
  DnsMessage with_known = browser.TakeQuery(at + seconds(11));
  ASSERT_EQ(with_known.answers.size(), 1u);
  EXPECT_EQ(with_known.answers[0].type, kDnsTypePtr);
}

}  // namespace
}  // namespace tandrel::net
