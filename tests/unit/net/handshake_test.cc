// The opening handshake, the address filter and Conn, over in-memory pipes that stand in for an
// authenticated stream of any transport.
#include "net/handshake.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "core/coder.h"
#include "core/pipe.h"
#include "identity/cert_maker.h"
#include "net/errors.h"
#include "net/messages.h"

namespace tandrel::net {
namespace {

using namespace std::chrono_literals;

// A pipe end whose peer "presented" the given certificates, from the given address.
class FakeConn final : public NetConn {
 public:
  FakeConn(std::unique_ptr<core::Stream> s, std::vector<identity::CertDer> certs,
           core::AddrPort remote = {"10.0.0.5", 4000, ""})
      : s_(std::move(s)), certs_(std::move(certs)), remote_(std::move(remote)) {}
  // Returns the same fixed list on every call, so DidFromConn sees exactly the chain given to the
  // constructor.
  core::Result<std::vector<identity::CertDer>> Certs() override { return certs_; }
  core::Result<size_t> Read(void* b, size_t n) override { return s_->Read(b, n); }
  core::Error Write(const void* b, size_t n) override { return s_->Write(b, n); }
  // Setting closed_ before closing the pipe lets a test check afterwards that the code under test
  // closed the stream itself.
  core::Error Close() override {
    closed_ = true;
    return s_->Close();
  }
  void SetReadDeadline(core::StreamDeadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(core::StreamDeadline t) override { s_->SetWriteDeadline(t); }
  // Feeds both the address filter in ListenerShake and the accepted Conn's Addr().
  core::AddrPort RemoteAddr() const override { return remote_; }
  // A plain bool: each test that reads it does so on the thread that ran the code which closed the
  // stream.
  bool closed_ = false;

 private:
  std::unique_ptr<core::Stream> s_;
  std::vector<identity::CertDer> certs_;
  core::AddrPort remote_;
};

// The device id of a test certificate, taken from the first certificate of its chain; it is the id
// that DidFromConn derives when a FakeConn presents that chain.
core::DeviceId IdOf(const testing::TestCert& c) { return *identity::DeviceIdFromCert(c.der[0]); }

// Reads one line from a raw stream end.
std::string ReadLine(core::Stream& s) {
  // Reads one byte at a time so nothing past the newline is taken from the stream; the newline is
  // dropped, and a failed read returns what was read so far.
  std::string line;
  char c;
  while (s.Read(&c, 1) && c != '\n') line += c;
  return line;
}

// ASSERT_FALSE in a void helper returns from the helper only; the calling test goes on with the
// failure recorded.
void WriteAll(core::Stream& s, const std::string& text) {
  ASSERT_FALSE(s.Write(text.data(), text.size()));
}

TEST(EnsurePrivateIP, Table) {
  struct Case {
    core::AddrPort addr;
    bool allowed;
  } cases[] = {
      {{"8.8.8.8", 1, ""}, false},
      {{"192.168.1.20", 1, ""}, true},
      {{"10.0.0.5", 1, ""}, true},
      {{"172.16.0.1", 1, ""}, true},
      {{"172.32.0.1", 1, ""}, false},
      {{"127.0.0.1", 1, ""}, true},
      {{"::1", 1, ""}, true},
      {{"fd00::1", 1, ""}, true},
      {{"fe80::1", 1, "en0"}, true},
      {{"fe80::1", 1, ""}, false},
      {{"169.254.3.4", 1, ""}, false},
      {{"2001:4860:4860::8888", 1, ""}, false},
      {{"::ffff:192.168.1.20", 1, ""}, true},
      {{"::ffff:8.8.8.8", 1, ""}, false},
      // Not an IP literal: what a socket whose peer could not be named gives, or junk.
      {{"", 0, ""}, false},
      {{"", 0, "eth0"}, false},
      {{"printer.local", 1, ""}, false},
      {{"10.0.0.5", 1, "eth0"}, false},
      {{"fe80::1%eth0", 1, ""}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr.String());
    // Every refusal is the single error ErrPublicIP, compared by identity, whatever the reason
    // was.
    core::Error e = EnsurePrivateIP(c.addr);
    if (c.allowed) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      EXPECT_EQ(e, ErrPublicIP);
    }
  }
}

TEST(DidFromConn, NeedsExactlyOneEd25519Certificate) {
  auto a = testing::MakeCert(), b = testing::MakeCert();
  auto ecdsa = testing::MakeCert({.pk = GNUTLS_PK_ECDSA});
  auto [x, y] = core::NewPipe();
  // The pipe only gives each FakeConn a stream; DidFromConn reads the certificates alone, so no
  // bytes ever flow here.
  FakeConn one(std::move(x), a.der), two(std::move(y), {a.der[0], b.der[0]});
  auto id = DidFromConn(one);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, IdOf(a));
  EXPECT_EQ(DidFromConn(two).error(), ErrCert);
  // The other pipe end is dropped at once; this test never touches the stream.
  FakeConn none(core::NewPipe().first, {});
  EXPECT_EQ(DidFromConn(none).error(), ErrCert);
  FakeConn other_key(core::NewPipe().first, ecdsa.der);
  EXPECT_EQ(DidFromConn(other_key).error().Text(), "public key is not ed25519");
}

// ListenerShake runs on a thread of its own because it waits on the pipe for the dialer's opening
// line.
TEST(Handshake, DialerAndListenerAgreeOnPeersAndTopic) {
  auto dialer_cert = testing::MakeCert(), listener_cert = testing::MakeCert();
  auto [x, y] = core::NewPipe();
  // Each side sees the other's certificate.
  auto dialer_side = std::make_shared<FakeConn>(std::move(x), listener_cert.der);
  auto listener_side = std::make_shared<FakeConn>(std::move(y), dialer_cert.der);

  core::Result<ConnPtr> accepted;
  std::thread t([&] { accepted = ListenerShake(listener_side); });
  // The dialer names the device it expects; its check against the certificate is tested below.
  auto dialed = DialerShake(dialer_side, IdOf(listener_cert), "transmit/1234");
  t.join();
  ASSERT_TRUE(dialed) << dialed.error().Text();
  ASSERT_TRUE(accepted) << accepted.error().Text();
  EXPECT_EQ((*dialed)->Did(), IdOf(listener_cert));
  EXPECT_EQ((*dialed)->Topic(), "transmit/1234");
  EXPECT_TRUE((*dialed)->Dialed());
  EXPECT_EQ((*accepted)->Did(), IdOf(dialer_cert));
  EXPECT_EQ((*accepted)->Topic(), "transmit/1234");
  EXPECT_FALSE((*accepted)->Dialed());
  EXPECT_EQ((*accepted)->Addr(), (core::AddrPort{"10.0.0.5", 4000, ""}));

  // Messages and raw bytes flow both ways after the opening.
  OpenMsg hello;
  hello.topic = "after";
  ASSERT_FALSE((*accepted)->Send(hello));
  OpenMsg got;
  ASSERT_FALSE((*dialed)->Expect(got));
  EXPECT_EQ(got.topic, "after");
  // Raw bytes are flushed before the other side reads them with ReadFull, which needs all 3 bytes.
  ASSERT_FALSE((*dialed)->Write("raw", 3));
  ASSERT_FALSE((*dialed)->Flush());
  char buf[3];
  ASSERT_FALSE((*accepted)->ReadFull(buf, 3));
  EXPECT_EQ(std::string(buf, 3), "raw");
}

TEST(Handshake, DialerWritesOpenLine) {
  auto peer = testing::MakeCert();
  auto [x, y] = core::NewPipe();
  // Nothing ever writes to y, yet DialerShake succeeds: the dialer sends its line into the pipe's
  // buffer and waits for no answer.
  auto conn =
      DialerShake(std::make_shared<FakeConn>(std::move(x), peer.der), IdOf(peer), "local_ctl");
  ASSERT_TRUE(conn);
  // The exact wire form: one JSON object carrying type and data, ended by a newline, which
  // ReadLine strips.
  EXPECT_EQ(ReadLine(*y), R"({"type":"net:open","data":{"topic":"local_ctl"}})");
}

TEST(Handshake, DialerRefusesAnotherDevice) {
  auto peer = testing::MakeCert(), expected = testing::MakeCert();
  auto [x, y] = core::NewPipe();
  // The certificate presented belongs to peer, while the dialer asked for expected, so the ids
  // differ.
  auto conn = DialerShake(std::make_shared<FakeConn>(std::move(x), peer.der), IdOf(expected), "t");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error(), ErrDidMismatch);
  EXPECT_EQ(conn.error().Text(), "device id mismatch");
}

TEST(Handshake, ListenerRefusesBadOpenings) {
  auto peer = testing::MakeCert();
  struct Case {
    const char* name;
    core::AddrPort from;
    // Written in full before ListenerShake starts, on the same thread; an empty string writes
    // nothing, so the listener waits until its deadline.
    std::string sent;  // what the dialer writes before going silent
    std::string want;  // the error's text
  } cases[] = {
      {"public address", {"8.8.8.8", 1, ""}, "", "public ip addresses are not allowed"},
      {"another message first",
       {"10.0.0.5", 1, ""},
       "{\"type\":\"net:lead\",\"data\":{}}\n",
       "expected msg type net:open, got net:lead"},
      {"nothing for 500 ms", {"10.0.0.5", 1, ""}, "", core::ErrTimeout.Text()},
      {"half a line, then nothing",
       {"10.0.0.5", 1, ""},
       "{\"type\":\"net:op",
       core::ErrTimeout.Text()},
      {"topic one byte over the longest real one",
       {"10.0.0.5", 1, ""},
       "{\"type\":\"net:open\",\"data\":{\"topic\":\"transmit/" + std::string(37, 'u') + "\"}}\n",
       "topic too long"},
      {"over-long line",
       {"10.0.0.5", 1, ""},
       "{\"type\":\"net:open\",\"data\":{\"topic\":\"" + std::string(kMaxPeerLine, 'x') + "\"}}\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Eight times the line limit fits even the over-long line, so WriteAll cannot block before the
    // shake begins reading.
    auto [x, y] = core::NewPipe(8 * kMaxPeerLine);
    auto stream = std::make_shared<FakeConn>(std::move(x), peer.der, c.from);
    if (!c.sent.empty()) WriteAll(*y, c.sent);
    auto conn = ListenerShake(stream);
    ASSERT_FALSE(conn);
    if (c.want.empty()) {
      // Matched with Is rather than by text; only this case also checks that the listener closed
      // the stream.
      EXPECT_TRUE(conn.error().Is(core::ErrLineTooLong)) << conn.error().Text();
      EXPECT_TRUE(stream->closed_);
    } else {
      EXPECT_EQ(conn.error().Text(), c.want);
    }
  }
}

TEST(Handshake, ListenerAcceptsLongButLegalLine) {
  auto peer = testing::MakeCert();
  // The pipe holds twice the line limit, so the whole line is written before the shake starts.
  auto [x, y] = core::NewPipe(2 * kMaxPeerLine);
  // The longest topic, in a line padded with JSON white space to just under the line limit.
  std::string topic = "transmit/0b3f6d1e-8d3c-4c3e-9f0e-2f8c1a7b9d10";
  ASSERT_EQ(topic.size(), kMaxTopic);
  // The prefix up to the topic's opening quote is 36 bytes; the 45-byte topic, its closing quote,
  // "}}" and the newline add 49, so the line is kMaxPeerLine − 100 + 85 = kMaxPeerLine − 15 bytes.
  std::string pad(kMaxPeerLine - 100, ' ');
  WriteAll(*y, "{\"type\":\"net:open\",\"data\":{\"topic\":\"" + topic + "\"" + pad + "}}\n");
  auto conn = ListenerShake(std::make_shared<FakeConn>(std::move(x), peer.der));
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ((*conn)->Topic(), topic);
}

TEST(Conn, SendGivesUpAfterItsDeadlineAndKeepsIt) {
  auto peer = testing::MakeCert();
  // With a 16-byte pipe and no reader, any line longer than 16 bytes blocks until the write
  // deadline.
  auto [x, y] = core::NewPipe(16);  // nobody reads y: a long line cannot be written
  auto stream = std::make_shared<FakeConn>(std::move(x), peer.der);
  Conn conn(stream, IdOf(peer), "t", true);

  OpenMsg small;
  small.topic = "a";
  auto [y2, z2] = core::NewPipe();
  auto ok_stream = std::make_shared<FakeConn>(std::move(y2), peer.der);
  Conn ok(ok_stream, IdOf(peer), "t", true);
  ASSERT_FALSE(ok.Send(small));
  // On success the write deadline is gone: a later write is not cut short.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(ok_stream->Write("x", 1));

  OpenMsg big;
  // A 1000-byte topic cannot fit in the 16-byte pipe, so Send can only end through its deadline.
  big.topic = std::string(1000, 'b');
  core::Error e = conn.Send(big);
  EXPECT_EQ(e, core::ErrTimeout);
  // The deadline stays: a raw write on the stream fails at once too.
  EXPECT_EQ(stream->Write("x", 1), core::ErrTimeout);
}

TEST(Conn, JsonHasExactlyDidTopicDialed) {
  auto peer = testing::MakeCert();
  auto conn = std::make_shared<Conn>(std::make_shared<FakeConn>(core::NewPipe().first, peer.der),
                                     IdOf(peer), "local_ctl", true);
  // Exactly three keys in this order; the id appears in its Full() form.
  std::string want = R"({"did":")" + IdOf(peer).Full() + R"(","topic":"local_ctl","dialed":true})";
  std::string out;
  core::json::Writer w(out);
  core::json::Codec<Conn>::Write(w, *conn);
  EXPECT_EQ(out, want);

  LobbyMsg lobby(conn);
  auto line = core::DefaultCoder.Encode(lobby);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"net:lobby","data":)" + want + "}");
  // A connection cannot come from a text.
  RegisterMessages();
  EXPECT_FALSE(core::DefaultCoder.Decode(*line));
  // "net:open" is public as a whole.
  OpenMsg open;
  open.topic = "x";
  // PublicCoder encodes the whole message, data included.
  EXPECT_EQ(*core::PublicCoder.Encode(open), R"({"type":"net:open","data":{"topic":"x"}})");
}

}  // namespace
}  // namespace tandrel::net
