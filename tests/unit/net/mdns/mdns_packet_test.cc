// DNS wire format: round trips of our own messages, refusal of malformed datagrams, and a
// fuzz-style run of random and mutated packets through the parser, browser and responder.
#include "net/mdns_packet.h"

#include <gtest/gtest.h>

#include <random>

#include "net/mdns_browser.h"
#include "net/mdns_responder.h"

namespace tandrel::net {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kId = "q3+/Vx9=Lm0PqRsTuVwXyZaBcDeFgHiJkLmNoPqRsT0=";  // 44 characters

MdnsService Service() {
  return MdnsService{kId, "_tandrel._udp", "local", 4242, "box-1a2b3c4d", 10};
}

MdnsInterface Iface() {
  return MdnsInterface{
      "veth0", 2, {{10, 77, 0, 1}}, {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}}};
}

// A header with the given counts, followed by `body`.
Bytes Packet(uint16_t qd, uint16_t an, const Bytes& body, uint16_t flags = 0) {
  Bytes b = {0,
             0,
             static_cast<uint8_t>(flags >> 8),
             static_cast<uint8_t>(flags),
             0,
             static_cast<uint8_t>(qd),
             0,
             static_cast<uint8_t>(an),
             0,
             0,
             0,
             0};
  b.insert(b.end(), body.begin(), body.end());
  return b;
}

TEST(MdnsPacket, AnnouncementRoundTrip) {
  MdnsResponder r(Service());
  auto bytes = BuildDnsMessage(r.Announcement(Iface(), 10));
  auto m = ParseDnsMessage(bytes);
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->IsResponse());
  ASSERT_EQ(m->answers.size(), 6u);  // PTR, SRV, TXT, A, AAAA, service enumeration
  for (const auto& rec : m->answers) EXPECT_EQ(rec.ttl, 10u) << rec.type;
  const auto& ptr = m->answers[0];
  EXPECT_EQ(ptr.type, kDnsTypePtr);
  EXPECT_FALSE(ptr.flush);
  EXPECT_EQ(DnsNameText(ptr.name), "_tandrel._udp.local.");
  ASSERT_EQ(ptr.target.size(), 4u);
  EXPECT_EQ(ptr.target[0], kId);  // one label, "+", "/" and "=" kept
  const auto& srv = m->answers[1];
  EXPECT_EQ(srv.type, kDnsTypeSrv);
  EXPECT_TRUE(srv.flush);
  EXPECT_EQ(srv.port, 4242);
  EXPECT_EQ(DnsNameText(srv.target), "box-1a2b3c4d.local.");
  EXPECT_EQ(m->answers[2].rdata, Bytes{0});  // empty TXT
  EXPECT_EQ(m->answers[3].type, kDnsTypeA);
  EXPECT_EQ(Bytes(m->answers[3].addr.begin(), m->answers[3].addr.begin() + 4),
            (Bytes{10, 77, 0, 1}));
  EXPECT_EQ(m->answers[4].type, kDnsTypeAaaa);
  EXPECT_EQ(m->answers[4].addr, Iface().v6[0]);

  // Repeated suffixes are compressed: far shorter than the names written out.
  EXPECT_LT(bytes.size(), 250u);

  auto bye = ParseDnsMessage(BuildDnsMessage(r.Announcement(Iface(), 0)));
  ASSERT_TRUE(bye);
  for (const auto& rec : bye->answers) EXPECT_EQ(rec.ttl, 0u);
}

TEST(MdnsPacket, CompressionKeepsCase) {
  // Two device ids that differ only in case are two instances; writing must not merge them.
  DnsMessage m;
  m.flags = kDnsFlagResponse;
  for (std::string id : {std::string(43, 'A') + "=", std::string(43, 'a') + "="}) {
    DnsRecord r;
    r.name = DnsNameFromText("_tandrel._udp.local.");
    r.type = kDnsTypePtr;
    r.ttl = 10;
    r.target = {id, "_tandrel", "_udp", "local"};
    m.answers.push_back(r);
  }
  auto back = ParseDnsMessage(BuildDnsMessage(m));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->answers.size(), 2u);
  EXPECT_EQ(back->answers[0].target[0], m.answers[0].target[0]);
  EXPECT_EQ(back->answers[1].target[0], m.answers[1].target[0]);
}

TEST(MdnsPacket, FollowsBackwardPointer) {
  // Question 1 "_x.local" at offset 12; question 2 is "a" + pointer to it.
  Bytes body = {2,  '_', 'x', 5, 'l', 'o',  'c', 'a', 'l', 0,    0,
                12, 0,   1,   1, 'a', 0xC0, 12,  0,   1,   0x80, 1};
  auto m = ParseDnsMessage(Packet(2, 0, body));
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->questions.size(), 2u);
  EXPECT_EQ(DnsNameText(m->questions[1].name), "a._x.local.");
  EXPECT_TRUE(m->questions[1].unicast);
  EXPECT_EQ(m->questions[1].cls, kDnsClassIn);
}

TEST(MdnsPacket, RefusesMalformed) {
  Bytes long_name;
  for (int i = 0; i < 5; ++i) {
    long_name.push_back(63);
    long_name.insert(long_name.end(), 63, 'x');
  }
  long_name.insert(long_name.end(), {0, 0, 1, 0, 1});
  struct Case {
    const char* name;
    Bytes packet;
  } cases[] = {
      {"zero length", {}},
      {"short header", {0, 0, 0, 0, 0}},
      {"question count larger than packet", Packet(5, 0, {1, 'a', 0, 0, 1, 0, 1})},
      {"answer count larger than packet", Packet(0, 200, {})},
      {"label past the end", Packet(1, 0, {10, 'a', 'b', 'c'})},
      {"missing root label", Packet(1, 0, {1, 'a'})},
      {"question without type", Packet(1, 0, {1, 'a', 0, 0})},
      {"pointer to itself", Packet(1, 0, {0xC0, 12, 0, 1, 0, 1})},
      {"pointer loop through a label", Packet(1, 0, {1, 'a', 0xC0, 12, 0, 1, 0, 1})},
      {"forward pointer", Packet(1, 0, {0xC0, 20, 0, 1, 0, 1, 0, 0, 1, 'a', 0})},
      {"pointer cut in half", Packet(1, 0, {0xC0})},
      {"pointer into the header", Packet(1, 0, {0xC0, 2, 0, 1, 0, 1})},
      {"reserved label type", Packet(1, 0, {0x41, 'a', 0, 0, 1, 0, 1})},
      {"name longer than 255 bytes", Packet(1, 0, long_name)},
      {"record data past the end", Packet(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 10, 1, 2})},
      {"A record of three bytes",
       Packet(0, 1, {0, 0, 1, 0, 1, 0, 0, 0, 10, 0, 3, 1, 2, 3}, 0x8400)},
      {"SRV target outside its data",
       Packet(0, 1, {0, 0, 33, 0, 1, 0, 0, 0, 10, 0, 7, 0, 0, 0, 0, 0, 1, 1, 'a', 0})},
      {"PTR pointer loop in data", Packet(0, 1, {0, 0, 12, 0, 1, 0, 0, 0, 10, 0, 2, 0xC0, 23})},
  };
  for (const auto& c : cases) {
    auto m = ParseDnsMessage(c.packet);
    EXPECT_FALSE(m) << c.name;
  }
}

// Random and mutated datagrams: the parser never reads outside the buffer (the sanitizers
// watch), never loops, and whatever it accepts can be written and read back the same.
TEST(MdnsPacket, FuzzNeverCrashes) {
  std::mt19937 rng(20261215);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  MdnsResponder responder(Service());
  std::vector<Bytes> seeds = {
      BuildDnsMessage(responder.Announcement(Iface(), 10)),
      BuildDnsMessage(
          MdnsBrowser("_tandrel._udp", "local", core::Clock::now()).TakeQuery(core::Clock::now())),
  };
  MdnsBrowser browser("_tandrel._udp", "local", core::Clock::now());
  int accepted = 0;
  for (int i = 0; i < 30000; ++i) {
    Bytes p;
    if (i % 3 == 0) {
      p.resize(rng() % 300);
      for (auto& b : p) b = byte();
    } else {
      p = seeds[rng() % seeds.size()];
      int edits = 1 + rng() % 6;
      for (int e = 0; e < edits && !p.empty(); ++e) {
        size_t at = rng() % p.size();
        switch (rng() % 5) {
          case 0:
            p[at] = byte();
            break;
          case 1:  // a compression pointer anywhere, often a loop or forward
            p[at] = 0xC0 | (byte() & 0x3F);
            if (at + 1 < p.size()) p[at + 1] = byte();
            break;
          case 2:
            p.resize(at);
            break;
          case 3:  // counts larger than the packet
            if (p.size() >= 12) p[4 + 2 * (rng() % 4)] = byte();
            break;
          case 4:  // a label longer than what is left
            p[at] = static_cast<uint8_t>(rng() % 64);
            break;
        }
      }
    }
    auto m = ParseDnsMessage(p);
    if (i % 1000 == 0) browser = MdnsBrowser("_tandrel._udp", "local", core::Clock::now());
    browser.HandlePacket(p, core::Clock::now());
    if (!m) continue;
    ++accepted;
    (void)responder.Answer(*m, Iface());
    auto again = ParseDnsMessage(BuildDnsMessage(*m));
    ASSERT_TRUE(again) << "iteration " << i << ": " << again.error().Text();
    ASSERT_EQ(again->questions.size(), m->questions.size());
    ASSERT_EQ(again->answers.size(), m->answers.size());
    ASSERT_EQ(again->additionals.size(), m->additionals.size());
    for (size_t k = 0; k < m->answers.size(); ++k) {
      ASSERT_TRUE(DnsNameEqual(again->answers[k].name, m->answers[k].name));
    }
  }
  // The mutations leave enough packets intact that the write-back check means something.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace tandrel::net
