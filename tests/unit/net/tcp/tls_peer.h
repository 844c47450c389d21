// Test helpers for the TCP transport: an agent with its own identity and running accept loop,
// raw TLS peers that present whatever certificate a test makes, and a log recorder. Test
// threads only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/log.h"
#include "identity/cert_maker.h"
#include "identity/identity.h"
#include "net/messages.h"
#include "net/tcp.h"

namespace tandrel::net::testing {

using namespace std::chrono_literals;

// Log lines, kept while a LogRecorder lives.
class LogRecorder {
 public:
  LogRecorder() {
    Clear();
    prev_ = core::SetLogSink(&Sink);
  }
  ~LogRecorder() { core::SetLogSink(prev_); }
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }
  // The first line holding `text`, waiting up to 10 s for it; empty when none came.
  std::string WaitFor(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard l(mu_);
        for (const auto& line : lines_) {
          if (line.find(text) != std::string::npos) return line;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return "";
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }

 private:
  static void Sink(std::string_view line) {
    std::lock_guard l(mu_);
    lines_.emplace_back(line);
  }
  static inline std::mutex mu_;
  static inline std::vector<std::string> lines_;
  core::LogSink prev_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tcp_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One device: an identity, a TCP transport and its accept loop, whose "net:lobby" messages land
// on the agent's bus.
class Agent {
 public:
  Agent() {
    auto me = identity::LoadOrNewIdentity(dir_.path());
    if (!me) std::abort();
    me_ = *me;
    auto t = TcpTransport::New(me_);
    if (!t) std::abort();
    transport_ = std::move(*t);
    std::tie(ctx_, cancel_) = core::Context::NewContext(core::Context(), 64).WithCancel();
    runner_ = std::thread([this] { run_err_ = transport_->Run(ctx_); });
  }
  ~Agent() { (void)Stop(); }

  // Cancels the accept loop and waits for it; its result.
  core::Error Stop() {
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
    return run_err_;
  }

  // The next accepted Conn, waiting up to 10 s.
  ConnPtr NextLobby() {
    auto m = ctx_.bus().RecvUntil(core::Clock::now() + 10s);
    if (!m) return nullptr;
    auto lobby = core::As<LobbyMsg>(*m);
    return lobby ? lobby->conn : nullptr;
  }
  bool LobbyEmpty() { return ctx_.bus().Size() == 0; }

  core::AddrPort Addr() const { return {"127.0.0.1", transport_->Port(), "", "tcp"}; }
  const core::DeviceId& Id() const { return me_.Id(); }
  const identity::DeviceIdentity& Me() const { return me_; }
  TcpTransport& Transport() { return *transport_; }

 private:
  TempDir dir_;
  identity::DeviceIdentity me_;
  std::unique_ptr<TcpTransport> transport_;
  core::Context ctx_;
  core::Context::CancelFunc cancel_;
  std::thread runner_;
  core::Error run_err_;
};

inline int ConnectLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
  return fd;
}

// A TLS session on a blocking socket, presenting `cert` (none when null) and checking nothing of
// its peer: a misbehaving device.
class RawTls {
 public:
  RawTls(int fd, const ::tandrel::testing::TestCert* cert, bool server) : fd_(fd) {
    if (cert != nullptr) {
      cred_ = cert->Credentials();
    } else {
      gnutls_certificate_allocate_credentials(&cred_);
    }
    gnutls_init(&s_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_SIGNAL);
    gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_priority_set_direct(s_, identity::kPriority, nullptr);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("tandrel")), 7};
    gnutls_alpn_set_protocols(s_, &alpn, 1, 0);
    gnutls_transport_set_int(s_, fd_);
  }
  ~RawTls() {
    gnutls_deinit(s_);
    ::close(fd_);
    gnutls_certificate_free_credentials(cred_);
  }
  int Handshake() {
    int rc;
    do rc = gnutls_handshake(s_);
    while (rc < 0 && !gnutls_error_is_fatal(rc));
    return rc;
  }
  void Send(const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = gnutls_record_send(s_, data.data() + done, data.size() - done);
      if (n <= 0) return;  // the agent hung up: what it logged tells why
      done += static_cast<size_t>(n);
    }
  }
  gnutls_session_t session() { return s_; }
  // Reads until the peer ends the session: the fatal alert it sent, or -1 when it sent none
  // (closed, or data came instead).
  int AlertReceived() {
    char buf[256];
    for (;;) {
      ssize_t n = gnutls_record_recv(s_, buf, sizeof buf);
      if (n > 0) return -1;
      if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
      if (n == GNUTLS_E_FATAL_ALERT_RECEIVED) return gnutls_alert_get(s_);
      return -1;
    }
  }

 private:
  int fd_;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t s_ = nullptr;
};

// A listener on loopback that accepts one connection and runs a TLS server with `cert` on it.
class RawServer {
 public:
  explicit RawServer(const ::tandrel::testing::TestCert& cert) : cert_(cert) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{10, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      RawTls tls(c, &cert_, true);
      if (tls.Handshake() == 0) alert_ = tls.AlertReceived();
    });
  }
  ~RawServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  core::AddrPort Addr() const { return {"127.0.0.1", port_, ""}; }
  // After the handshake: the fatal alert the dialler sent, or -1 (call after the dial ended).
  int Alert() {
    thread_.join();
    return alert_;
  }

 private:
  const ::tandrel::testing::TestCert& cert_;
  int alert_ = -1;
  int fd_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace tandrel::net::testing
