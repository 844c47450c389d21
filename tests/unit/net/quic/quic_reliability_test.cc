// QUIC under stress, each in a network namespace the test makes: a long stream across a
// loopback that drops packets at random, many dials at once, and a peer that vanishes mid-stream.
#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "net/messages.h"
#include "net/quic_transport.h"
#include "quic_fixture.h"

namespace tandrel::net {
namespace {

using namespace std::chrono_literals;
using testing::Agent;
using testing::Loopback;
using testing::NewIdentity;

// Agents on QUIC transports.
struct QuicAgent : Agent {
  // Hands Agent a factory that builds a QUIC transport for the agent's own identity, turning a
  // failed build into core::Fail so the result has the type MakeTransport needs.
  QuicAgent()
      : Agent([](const identity::DeviceIdentity& me) -> core::Result<std::unique_ptr<Transport>> {
          auto t = NewQuicTransport(me);
          if (!t) return core::Fail(t.error());
          // Converts the created transport to the base Transport pointer that Agent stores.
          return std::unique_ptr<Transport>(std::move(*t));
        }) {}
};

// A dialled Conn and its accepted other end, with the opening's deadlines lifted.
std::pair<ConnPtr, ConnPtr> Connect(QuicAgent& a, QuicAgent& b) {
  // Dials b with topic "data"; b's accept loop then posts the accepted Conn on b's bus, where
  // NextLobby picks it up.
  auto c = a.t->Dial(core::Context(), b.me.Id(), "data", Loopback(b.t->Port()));
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Text());
  if (!c) return {};
  // Waits up to 30 s rather than NextLobby's default 10 s.
  ConnPtr in = b.NextLobby(30s);
  EXPECT_TRUE(in);
  if (!in) return {};
  (*c)->SetDeadline(core::kNoDeadline);
  in->SetDeadline(core::kNoDeadline);
  return {*c, in};
}

// Deterministic bytes, different in every block.
void Fill(std::vector<uint8_t>& buf, uint64_t& state) {
  for (auto& b : buf) {
    // One 64-bit linear congruential step per byte, keeping the top byte. The state carries across
    // calls, so each block continues the sequence instead of repeating the last one.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<uint8_t>(state >> 56);
  }
}

// Lower-case hex, high nibble first: byte 0x3c becomes "3c". The digests are compared as strings
// so a mismatch prints readably.
std::string Hex(const uint8_t* d, size_t n) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += k[d[i] >> 4];
    s += k[d[i] & 15];
  }
  return s;
}

TEST(QuicReliability, LongStreamArrivesIntactDespiteRandomLoss) {
  // Agents are made after the scope is entered, so their sockets are in the private namespace and
  // the loss rule touches nothing else.
  testing::NetnsScope ns;
  ASSERT_TRUE(ns.ok());
  // Drops about 5 in 100 outgoing UDP datagrams at random. On loopback every datagram passes the
  // output hook, so both data and acknowledgements are lost.
  ASSERT_TRUE(
      ns.Nft("add table inet loss; add chain inet loss out { type filter hook output priority 0; };"
             " add rule inet loss out meta l4proto udp numgen random mod 100 < 5 drop"));
  QuicAgent a, b;
  auto [out, in] = Connect(a, b);
  ASSERT_TRUE(out && in);
  // 64 MiB, written as 256 writes of 256 KiB.
  constexpr size_t kTotal = 64 << 20;
  std::string sent_hash;
  std::thread writer([&, out = out] {
    gnutls_hash_hd_t h;
    gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
    std::vector<uint8_t> buf(256 << 10);
    uint64_t state = 42;
    out->SetWriteDeadline(core::StreamClock::now() + 300s);
    for (size_t done = 0; done < kTotal; done += buf.size()) {
      Fill(buf, state);
      gnutls_hash(h, buf.data(), buf.size());
      // A non-empty error ends the writing early; the reader's count and hash then show the
      // shortfall.
      if (out->Write(buf.data(), buf.size())) break;
    }
    (void)out->Flush();
    uint8_t d[32];
    gnutls_hash_deinit(h, d);
    sent_hash = Hex(d, 32);
  });
  gnutls_hash_hd_t h;
  gnutls_hash_init(&h, GNUTLS_DIG_SHA256);
  // 200 KiB, unlike the writer's 256 KiB, so reads never line up with writes.
  std::vector<uint8_t> buf(200 << 10);
  size_t got = 0;
  in->SetReadDeadline(core::StreamClock::now() + 300s);  // a generous bound, not a measure
  core::Error err;
  while (got < kTotal) {
    // Never asks for more than what is still owed, so the loop stops at exactly kTotal.
    auto n = in->Read(buf.data(), std::min(buf.size(), kTotal - got));
    if (!n) {
      err = n.error();
      break;
    }
    gnutls_hash(h, buf.data(), *n);
    got += *n;
  }
  // Joined before the comparison because sent_hash is only set at the writer's end.
  writer.join();
  uint8_t d[32];
  gnutls_hash_deinit(h, d);
  ASSERT_FALSE(err) << err.Text() << " after " << got << " bytes";
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(Hex(d, 32), sent_hash);
}

// No namespace and no loss: 50 concurrent dials from 5 agents, 10 each, with distinct topics "t0"
// to "t49".
TEST(QuicReliability, FiftySimultaneousDialsAreAllServed) {
  QuicAgent b;
  constexpr int kDials = 50;
  std::vector<std::unique_ptr<QuicAgent>> dialers;
  for (int i = 0; i < 5; ++i) dialers.push_back(std::make_unique<QuicAgent>());
  std::vector<ConnPtr> outs(kDials);
  std::vector<std::string> errs(kDials);
  std::vector<std::thread> ts;
  for (int i = 0; i < kDials; ++i) {
    ts.emplace_back([&, i] {
      auto c = dialers[i % 5]->t->Dial(core::Context(), b.me.Id(), "t" + std::to_string(i),
                                       Loopback(b.t->Port()));
      if (c) {
        outs[i] = *c;
      } else {
        errs[i] = c.error().Text();
      }
    });
  }
  for (auto& t : ts) t.join();
  // Every dial must succeed; a failure prints its index and error text.
  for (int i = 0; i < kDials; ++i) EXPECT_TRUE(outs[i]) << i << ": " << errs[i];
  std::set<std::string> topics;
  for (int i = 0; i < kDials; ++i) {
    // Fifty distinct topics among the accepted ends show that every dial reached b's lobby.
    ConnPtr in = b.NextLobby(30s);
    if (!in) break;
    topics.insert(in->Topic());
  }
  EXPECT_EQ(topics.size(), static_cast<size_t>(kDials));
}

TEST(QuicReliability, ReaderFailsWhenPeerVanishesAndNoThreadStays) {
  { auto warm = core::Context().WithTimeout(1ms); }  // the shared timer thread, if any
  int threads_before = testing::CountThreads();
  {
    testing::NetnsScope ns;
    ASSERT_TRUE(ns.ok());
    QuicAgent a, b;
    auto [out, in] = Connect(a, b);
    ASSERT_TRUE(out && in);
    std::atomic<bool> stop{false};
    std::thread writer([&, out = out] {
      std::vector<uint8_t> buf(64 << 10, 7);
      out->SetWriteDeadline(core::StreamClock::now() + 60s);
      // Keeps the stream full until stop is set or Write or Flush returns an error.
      while (!stop && !out->Write(buf.data(), buf.size()) && !out->Flush()) {
      }
    });
    std::vector<uint8_t> buf(64 << 10);
    size_t got = 0;
    // 8 MiB are read first, so the connection is busy when the peer vanishes.
    while (got < (8u << 20)) {
      auto n = in->Read(buf.data(), buf.size());
      ASSERT_TRUE(n.has_value());
      got += *n;
    }
    // The peer vanishes: from now on no datagram gets through either way.
    ASSERT_TRUE(
        ns.Nft("add table inet gone; add chain inet gone out { type filter hook output"
               " priority 0; }; add rule inet gone out meta l4proto udp drop"));
    in->SetReadDeadline(core::StreamClock::now() + 60s);  // only so that a fault cannot hang
    core::Error err;
    for (;;) {
      // Reads until an error ends the stream; data still in flight may be read first.
      auto n = in->Read(buf.data(), buf.size());
      if (!n) {
        err = n.error();
        break;
      }
    }
    // The error must come from the connection's own idle end, not from the 60 s read deadline.
    EXPECT_FALSE(err.Is(core::ErrTimeout)) << err.Text();
    EXPECT_NE(err.Text().find("no recent network activity"), std::string::npos) << err.Text();
    // Setting stop and closing release the writer, which may be blocked in Write.
    stop = true;
    (void)out->Close();
    writer.join();
  }
  // Namespace, agents and their loops are gone by now, so the thread count must be back where it
  // started.
  EXPECT_EQ(testing::CountThreads(), threads_before);
}

}  // namespace
}  // namespace tandrel::net
