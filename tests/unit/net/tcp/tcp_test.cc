// The TCP transport on loopback: two agents dial each other; misbehaving peers are refused and
// the accept loop serves the next one; the TLS stream's deadlines and Close.
#include "net/tcp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "net/errors.h"
#include "net/handshake.h"
#include "net/handshake_tasks.h"
#include "net/tcp/tls_peer.h"

namespace tandrel::net {
namespace {

namespace certs = ::tandrel::testing;
using namespace std::chrono_literals;
using testing::Agent;
using testing::LogRecorder;
using testing::RawTls;

std::string OpenLine(const std::string& topic) {
  return R"({"type":"net:open","data":{"topic":")" + topic + "\"}}\n";
}

// Dials `to` from `from` and returns both ends of the new connection.
std::pair<ConnPtr, ConnPtr> Connect(Agent& from, Agent& to, const std::string& topic) {
  auto dialed = from.Transport().Dial(core::Context(), to.Id(), topic, to.Addr());
  EXPECT_TRUE(dialed) << dialed.error().Text();
  if (!dialed) return {};
  return {*dialed, to.NextLobby()};
}

TEST(TcpTransport, TwoAgentsDialEachOther) {
  Agent a, b;
  struct Case {
    Agent& from;
    Agent& to;
    std::string topic;
  } cases[] = {{a, b, "local_ctl"}, {b, a, "transmit/0b3f6d1e-8d3c-4c3e-9f0e-2f8c1a7b9d10"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.topic);
    auto [dialed, accepted] = Connect(c.from, c.to, c.topic);
    ASSERT_TRUE(dialed && accepted);
    EXPECT_EQ(dialed->Did(), c.to.Id());
    EXPECT_EQ(dialed->Topic(), c.topic);
    EXPECT_TRUE(dialed->Dialed());
    EXPECT_EQ(accepted->Did(), c.from.Id());
    EXPECT_EQ(accepted->Topic(), c.topic);
    EXPECT_FALSE(accepted->Dialed());
    // The accepted side sees the dialer's outgoing port, not its listening port.
    EXPECT_EQ(accepted->Addr(), dialed->stream().LocalAddr());
    EXPECT_NE(accepted->Addr().port, c.from.Transport().Port());
    EXPECT_EQ(dialed->Addr(), c.to.Addr());
    EXPECT_EQ(accepted->Addr().net, "tcp");

    // Messages then raw bytes, both ways, with the handshake's deadline removed.
    dialed->SetDeadline(core::kNoDeadline);
    accepted->SetDeadline(core::kNoDeadline);
    OpenMsg m;
    m.topic = "ping";
    ASSERT_FALSE(dialed->Send(m));
    OpenMsg got;
    ASSERT_FALSE(accepted->Expect(got));
    EXPECT_EQ(got.topic, "ping");
    std::string payload(300000, 'p');
    std::thread writer([&] {
      EXPECT_FALSE(accepted->Write(payload.data(), payload.size()));
      EXPECT_FALSE(accepted->Flush());
    });
    std::string back(payload.size(), '\0');
    ASSERT_FALSE(dialed->ReadFull(back.data(), back.size()));
    writer.join();
    EXPECT_EQ(back, payload);
  }
  EXPECT_EQ(a.Stop(), core::ErrCanceled);
}

TEST(TcpTransport, DialOfTheWrongDeviceFailsAndTheLoopGoesOn) {
  Agent a, b, c;
  LogRecorder log;
  auto dialed = a.Transport().Dial(core::Context(), c.Id(), "local_ctl", b.Addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), ErrDidMismatch);
  EXPECT_NE(log.WaitFor("tcp: refused"), "");
  auto [ok, accepted] = Connect(a, b, "local_ctl");
  ASSERT_TRUE(ok && accepted);
  EXPECT_EQ(accepted->Did(), a.Id());
}

// Misbehaving peers, each followed by a good one that must still be served.
TEST(TcpTransport, BadPeersAreRefusedAndTheLoopGoesOn) {
  Agent agent, good;
  LogRecorder log;
  time_t now = time(nullptr);
  struct Case {
    const char* name;
    std::optional<certs::CertParams> cert;  // none: no client certificate
    bool tls = true;                        // false: a TCP peer that never starts TLS
    std::string sent;                       // after the handshake
    std::string want;                       // in the refusal's log line; empty: accepted
  } cases[] = {
      {"ecdsa certificate", certs::CertParams{.pk = GNUTLS_PK_ECDSA}, true, OpenLine("t"),
       "expected public key algorithm ed25519, got ECDSA"},
      {"chain of two", certs::CertParams{.chain_of_two = true}, true, OpenLine("t"),
       "expected 1 cert, got 2"},
      {"no client certificate", std::nullopt, true, OpenLine("t"),
       "tls handshake: Certificate is required."},
      {"expired certificate",
       certs::CertParams{.not_before = now - 10 * 86400, .not_after = now - 86400}, true,
       OpenLine("t"), "certificate has expired or is not yet valid"},
      {"code signing only", certs::CertParams{.ekus = {GNUTLS_KP_CODE_SIGNING}}, true,
       OpenLine("t"), "certificate specifies an incompatible key usage"},
      {"no extended key usage", certs::CertParams{.ekus = {}}, true, OpenLine("t"), ""},
      {"first line not net:open", certs::CertParams{}, true,
       "{\"type\":\"net:lead\",\"data\":{}}\n", "expected msg type net:open, got net:lead"},
      {"nothing for 500 ms", certs::CertParams{}, true, "", "i/o timeout"},
      {"stalled before tls", certs::CertParams{}, false, "", "tls handshake: i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    std::optional<certs::TestCert> cert;
    if (c.cert) cert.emplace(certs::MakeCert(*c.cert));
    int fd = testing::ConnectLoopback(agent.Transport().Port());
    std::optional<RawTls> peer;
    if (c.tls) {
      peer.emplace(fd, cert ? &*cert : nullptr, false);
      // Over TLS 1.3 our handshake may end before the agent has judged our certificate.
      if (peer->Handshake() == 0 && !c.sent.empty()) peer->Send(c.sent);
    }
    if (c.want.empty()) {
      ConnPtr conn = agent.NextLobby();
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->Did(), *identity::DeviceIdFromCert(cert->der[0]));
      EXPECT_EQ(conn->Topic(), "t");
    } else {
      std::string line = log.WaitFor("tcp: refused");

      EXPECT_NE(line.find(c.want), std::string::npos) << line;
      EXPECT_TRUE(agent.LobbyEmpty());
    }
    if (!c.tls) ::close(fd);
    auto [dialed, accepted] = Connect(good, agent, "next");
    ASSERT_TRUE(dialed && accepted);
    EXPECT_EQ(accepted->Did(), good.Id());
  }
}

// What a raw peer hears from the agent after presenting its certificate: the fatal alert, or -1.
int AlertAfterHandshake(RawTls& peer) {
  int rc = peer.Handshake();
  if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) return gnutls_alert_get(peer.session());
  if (rc != 0) return -1;
  return peer.AlertReceived();
}

std::string AlertName(int alert) {
  if (alert < 0) return "none";
  const char* n = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
  return n ? n : std::to_string(alert);
}

TEST(TcpTransport, RefusedPeersHearWhyInATlsAlert) {
  Agent agent;
  time_t now = time(nullptr);
  struct Case {
    const char* name;
    certs::CertParams cert;
    gnutls_alert_description_t want;
  } cases[] = {
      {"ecdsa certificate", {.pk = GNUTLS_PK_ECDSA}, GNUTLS_A_UNSUPPORTED_CERTIFICATE},
      {"chain of two", {.chain_of_two = true}, GNUTLS_A_BAD_CERTIFICATE},
      {"expired",
       {.not_before = now - 10 * 86400, .not_after = now - 86400},
       GNUTLS_A_CERTIFICATE_EXPIRED},
      {"code signing only", {.ekus = {GNUTLS_KP_CODE_SIGNING}}, GNUTLS_A_BAD_CERTIFICATE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = certs::MakeCert(c.cert);
    RawTls peer(testing::ConnectLoopback(agent.Transport().Port()), &cert, false);
    EXPECT_EQ(AlertName(AlertAfterHandshake(peer)), AlertName(c.want));
  }
}

TEST(TcpTransport, DialOfTheWrongDeviceTellsItAccessDenied) {
  Agent a;
  auto cert = certs::MakeCert({});
  testing::RawServer server(cert);
  auto dialed = a.Transport().Dial(core::Context(), a.Id(), "t", server.Addr());
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), ErrDidMismatch);
  EXPECT_EQ(AlertName(server.Alert()), AlertName(GNUTLS_A_ACCESS_DENIED));
}

// Peers that connect and then say nothing, at the TCP or at the opening level, hold only their
// own handshake slots: a good peer is served while they all still wait.
TEST(TcpTransport, StalledPeersDoNotHoldUpTheNext) {
  Agent agent, good;
  LogRecorder log;
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) silent.push_back(testing::ConnectLoopback(agent.Transport().Port()));
  auto quiet_cert = certs::MakeCert({});
  std::vector<std::unique_ptr<RawTls>> quiet;  // TLS done, no "net:open"
  for (int i = 0; i < 2; ++i) {
    quiet.push_back(std::make_unique<RawTls>(testing::ConnectLoopback(agent.Transport().Port()),
                                             &quiet_cert, false));
    ASSERT_EQ(quiet.back()->Handshake(), 0);
  }
  auto [dialed, accepted] = Connect(good, agent, "next");
  ASSERT_TRUE(dialed && accepted);
  EXPECT_EQ(accepted->Did(), good.Id());
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.find("tcp: refused"), std::string::npos) << "served only after: " << line;
  }
  // Each stalled peer is refused on its own deadline.
  for (int i = 0; i < 100; ++i) {
    size_t refused = 0;
    for (const auto& line : log.Lines()) refused += line.find("tcp: refused") != std::string::npos;
    if (refused == silent.size() + quiet.size()) break;
    std::this_thread::sleep_for(50ms);
  }
  size_t refused = 0;
  for (const auto& line : log.Lines()) refused += line.find("tcp: refused") != std::string::npos;
  EXPECT_EQ(refused, silent.size() + quiet.size());
  for (int fd : silent) ::close(fd);
}

TEST(HandshakeTasks, RunsAtMostItsLimitAtOnce) {
  HandshakeTasks tasks(2);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0, most = 0;
  auto task = [&] {
    std::unique_lock l(mu);
    most = std::max(most, ++running);
    cv.wait(l, [&] { return release; });
    --running;
  };
  ASSERT_TRUE(tasks.Start(core::Context(), task));
  ASSERT_TRUE(tasks.Start(core::Context(), task));
  // A third waits for a slot; it gives up when its context ends first.
  auto [ctx, cancel] = core::Context().WithTimeout(100ms);
  EXPECT_FALSE(tasks.Start(ctx, task));
  cancel();
  std::thread third([&] { EXPECT_TRUE(tasks.Start(core::Context(), task)); });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(tasks.Running(), 2u);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  third.join();
  cv.notify_all();
  EXPECT_EQ(most, 2);
}

// Takes every free descriptor of the process under a lowered limit, but `spare`; gives them
// back (and the limit) when released or destroyed.
class DescriptorHog {
 public:
  explicit DescriptorHog(int spare) {
    Settle();
    getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(highest);
    low.rlim_cur = static_cast<rlim_t>(highest + 64);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~DescriptorHog() { Release(); }
  void Release() {
    for (int fd : fds_) ::close(fd);
    fds_.clear();
    setrlimit(RLIMIT_NOFILE, &old_);
  }

 private:
  // Waits (at most 5 s) until the process's descriptors stop changing: connections of an
  // earlier step are closed by their own threads, and one closed after the hog is full would
  // leave a spare descriptor more than asked for.
  static void Settle() {
    auto count = [] {
      return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                           std::filesystem::directory_iterator{});
    };
    auto last = count();
    for (int stable = 0, i = 0; stable < 10 && i < 250; ++i) {
      std::this_thread::sleep_for(20ms);
      auto now = count();
      stable = now == last ? stable + 1 : 0;
      last = now;
    }
  }

  rlimit old_{};
  std::vector<int> fds_;
};

// Out of descriptors, the agent refuses or postpones connections but keeps serving: once
// descriptors are free again the next peer is accepted.
TEST(TcpTransport, KeepsServingThroughDescriptorExhaustion) {
  Agent agent, good;
  LogRecorder log;
  struct Case {
    const char* name;
    int spare;          // descriptors left free while the peer connects
    std::string want;   // in the log meanwhile
    bool served_later;  // the same peer is served once descriptors are back
  } cases[] = {
      {"none for accept", 0, "tcp: accept: Too many open files; waiting", true},
      {"none for the stream's wake-ups", 1, "eventfd: Too many open files", false},
  };
  auto cert = certs::MakeCert({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    RawTls peer(fd, &cert, false);
    {
      DescriptorHog hog(c.spare);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(agent.Transport().Port());
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      std::string line = log.WaitFor(c.want);
      EXPECT_NE(line, "") << ::testing::PrintToString(log.Lines());
      // Outgoing dials fail with an error too, not an exit.
      auto dialed = good.Transport().Dial(core::Context(), agent.Id(), "t", agent.Addr());
      EXPECT_FALSE(dialed);
    }
    if (c.served_later) {
      ASSERT_EQ(peer.Handshake(), 0);
      peer.Send(OpenLine("after"));
      ConnPtr conn = agent.NextLobby();
      ASSERT_TRUE(conn);
      EXPECT_EQ(conn->Topic(), "after");
      EXPECT_NE(log.WaitFor("tcp: accepting again"), "");
    }
    auto [dialed, accepted] = Connect(good, agent, "next");
    ASSERT_TRUE(dialed && accepted);
    EXPECT_EQ(accepted->Topic(), "next");
  }
}

TEST(TcpTransport, OverLongLineEndsTheStream) {
  Agent a, b;
  auto [dialed, accepted] = Connect(a, b, "t");
  ASSERT_TRUE(dialed && accepted);
  dialed->SetDeadline(core::kNoDeadline);
  accepted->SetDeadline(core::kNoDeadline);
  std::string line = R"({"type":"net:open","data":{"topic":")" + std::string(kMaxPeerLine, 'x');
  std::thread writer([&] {
    // Fails once the reader has hung up.
    (void)dialed->Write(line.data(), line.size());
    (void)dialed->Flush();
  });
  auto m = accepted->Receive();
  writer.join();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(core::ErrLineTooLong)) << m.error().Text();
  char c;
  auto r = accepted->stream().Read(&c, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::ErrClosed);
}

TEST(TcpTransport, DialRefusesBadServerCertificates) {
  struct Case {
    const char* name;
    certs::CertParams params;
    std::string want;
  } cases[] = {
      {"ecdsa", {.pk = GNUTLS_PK_ECDSA}, "expected public key algorithm ed25519, got ECDSA"},
      {"chain of two", {.chain_of_two = true}, "expected 1 cert, got 2"},
      {"code signing only",
       {.ekus = {GNUTLS_KP_CODE_SIGNING}},
       "certificate specifies an incompatible key usage"},
  };
  Agent a;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cert = certs::MakeCert(c.params);
    testing::RawServer server(cert);
    auto dialed = a.Transport().Dial(core::Context(), a.Id(), "t", server.Addr());
    ASSERT_FALSE(dialed);
    EXPECT_EQ(dialed.error().Text(), c.want);
  }
}

TEST(TcpTransport, DialEndsWithItsContext) {
  Agent a;
  // A listener that never accepts: TCP connects, TLS never starts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto [ctx, cancel] = core::Context().WithTimeout(200ms);
  auto dialed = a.Transport().Dial(ctx, a.Id(), "t", {"127.0.0.1", ntohs(sa.sin_port), ""});
  ASSERT_FALSE(dialed);
  EXPECT_EQ(dialed.error(), core::ErrDeadline);
  cancel();
  ::close(fd);
}

// The stream under a Conn: deadlines and Close reach a blocked Read or Write.
TEST(TlsStream, DeadlinesAndClose) {
  Agent a, b;
  struct Case {
    const char* name;
    bool write;  // block in Write (the peer does not read) instead of Read
    // Run on another thread while the call is blocked; none: a deadline 50 ms ahead.
    std::function<void(NetConn&)> interrupt;
    core::Error want;
  } cases[] = {
      {"read deadline passes", false, nullptr, core::ErrTimeout},
      {"past read deadline set meanwhile", false,
       [](NetConn& s) { s.SetReadDeadline(core::StreamClock::now() - 1s); }, core::ErrTimeout},
      {"read, closed meanwhile", false, [](NetConn& s) { (void)s.Close(); }, core::ErrClosed},
      {"write deadline passes", true, nullptr, core::ErrTimeout},
      {"past write deadline set meanwhile", true,
       [](NetConn& s) { s.SetWriteDeadline(core::StreamClock::now() - 1s); }, core::ErrTimeout},
      {"write, closed meanwhile", true, [](NetConn& s) { (void)s.Close(); }, core::ErrClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [dialed, accepted] = Connect(a, b, "t");
    ASSERT_TRUE(dialed && accepted);
    NetConn& s = dialed->stream();
    s.SetDeadline(c.interrupt ? core::kNoDeadline : core::StreamClock::now() + 50ms);
    std::thread interrupter;
    if (c.interrupt) {
      interrupter = std::thread([&] {
        std::this_thread::sleep_for(100ms);
        c.interrupt(s);
      });
    }
    core::Error got;
    if (c.write) {
      std::string block(1 << 20, 'w');
      for (int i = 0; i < 256 && !got; ++i) got = s.Write(block.data(), block.size());
    } else {
      char buf[16];
      auto r = s.Read(buf, sizeof buf);
      got = r ? core::Error() : r.error();
    }
    if (interrupter.joinable()) interrupter.join();
    EXPECT_EQ(got, c.want) << got.Text();
  }
}

TEST(TlsStream, ReadsAgainAfterATimeoutAndSeesTheEnd) {
  Agent a, b;
  auto [dialed, accepted] = Connect(a, b, "t");
  ASSERT_TRUE(dialed && accepted);
  NetConn& s = accepted->stream();
  char buf[8];
  s.SetReadDeadline(core::StreamClock::now() + 20ms);
  auto r = s.Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::ErrTimeout);
  s.SetReadDeadline(core::kNoDeadline);
  dialed->SetDeadline(core::kNoDeadline);
  ASSERT_FALSE(dialed->Write("late", 4));
  ASSERT_FALSE(dialed->Flush());
  ASSERT_FALSE(accepted->ReadFull(buf, 4));
  EXPECT_EQ(std::string(buf, 4), "late");
  (void)dialed->Close();
  r = s.Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::ErrEOF);
}

}  // namespace
}  // namespace tandrel::net
