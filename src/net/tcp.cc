// TLS over TCP with deadlines, and the TCP transport. Sockets are non-blocking; every wait is a
// core::FdWaiter per direction, which the deadline setters and Close wake, so a waiting Read or
// Write returns as soon as its deadline passes or changes or the stream is closed.
#include "net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/fd_stream.h"
#include "core/fd_wait.h"
#include "core/log.h"
#include "net/errors.h"
#include "net/handshake.h"
#include "net/handshake_tasks.h"
#include "net/messages.h"
#include "net/sockets.h"

namespace tandrel::net {

namespace {

constexpr int kKeepAliveSeconds = 5;
// How long an accepted peer may take over its TLS handshake before the accept loop moves on.
constexpr auto kServerHandshakeTimeout = std::chrono::seconds(2);

// How long a dial may take to connect and complete its TLS handshake.
constexpr auto kDialTimeout = std::chrono::seconds(5);
// How long the accept loop rests when the process has no descriptor left for a new connection.
constexpr auto kNoDescriptorPause = std::chrono::milliseconds(100);

using core::ErrnoError;

void SetKeepAlive(int fd) {
  int one = 1, period = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The alert that tells a peer why its handshake failed here.
gnutls_alert_description_t HandshakeAlert(int rc, const core::Error& why) {
  if (rc != GNUTLS_E_CERTIFICATE_ERROR) {
    int level = GNUTLS_AL_FATAL;
    int alert = gnutls_error_to_alert(rc, &level);
    return alert < 0 ? GNUTLS_A_HANDSHAKE_FAILURE : static_cast<gnutls_alert_description_t>(alert);
  }
  // Our peer check refused the certificate: say which way.
  const std::string& t = why.Text();
  if (StartsWith(t, "expected public key algorithm")) return GNUTLS_A_UNSUPPORTED_CERTIFICATE;
  if (StartsWith(t, "certificate has expired")) return GNUTLS_A_CERTIFICATE_EXPIRED;
  return GNUTLS_A_BAD_CERTIFICATE;
}

// The alert for a peer refused after a completed handshake; none for a peer that broke the
// opening itself (a wrong first line, silence), which gets the stream closed.
std::optional<gnutls_alert_description_t> RefusalAlert(const core::Error& why) {
  if (why.Is(ErrCert)) return GNUTLS_A_BAD_CERTIFICATE;
  if (why.Is(ErrDidMismatch) || why.Is(ErrPublicIP)) return GNUTLS_A_ACCESS_DENIED;
  return std::nullopt;
}

class TcpConn final : public NetConn {
 public:
  TcpConn(int fd, gnutls_session_t s) : fd_(fd), s_(s) {
    gnutls_transport_set_ptr(s_, this);
    gnutls_transport_set_pull_function(s_, Pull);
    gnutls_transport_set_pull_timeout_function(s_, PullTimeout);
    gnutls_transport_set_vec_push_function(s_, VecPush);
    gnutls_handshake_set_timeout(s_, 0);  // our deadlines bound it
    CacheAddrs();
  }

  ~TcpConn() override {
    (void)Close();
    identity::ForgetSession(s_);
    gnutls_deinit(s_);
    ::close(fd_);
  }

  // The wake-up descriptors; an error when the process has none left.
  core::Error Open() {
    if (core::Error e = rd_.waiter.Open()) return e;
    return wr_.waiter.Open();
  }

  core::Result<std::vector<identity::CertDer>> Certs() override {
    if (core::Error e = Handshake()) return core::Fail(e);
    return identity::PeerCerts(s_);
  }

  core::Result<size_t> Read(void* buf, size_t n) override {
    if (closed_) return core::Fail(core::ErrClosed);
    if (Past(rd_)) return core::Fail(core::ErrTimeout);
    if (core::Error e = Handshake()) return core::Fail(e);
    if (n == 0) return 0;
    for (;;) {
      rd_.err = {};
      ssize_t r = gnutls_record_recv(s_, buf, n);
      if (r > 0) return static_cast<size_t>(r);
      if (closed_) return core::Fail(core::ErrClosed);
      if (r == 0 || r == GNUTLS_E_PREMATURE_TERMINATION) return core::Fail(core::ErrEOF);
      if (rd_.err) return core::Fail(rd_.err);
      // Post-handshake messages (session tickets) and warnings: read on.
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED || r == GNUTLS_E_REHANDSHAKE ||
          !gnutls_error_is_fatal(static_cast<int>(r))) {
        continue;
      }
      return core::Fail(identity::GnutlsError(static_cast<int>(r), "tls read"));
    }
  }

  core::Error Write(const void* buf, size_t n) override {
    if (closed_) return core::ErrClosed;
    if (write_err_) return write_err_;
    if (Past(wr_)) return core::ErrTimeout;
    if (core::Error e = Handshake()) return e;
    const char* p = static_cast<const char*>(buf);
    // Up to kCorkBytes of records leave in one system call instead of one each.
    while (n > 0) {
      size_t part = std::min(n, kCorkBytes);
      bool cork = part > kRecordBytes;
      if (cork) gnutls_record_cork(s_);
      wr_.err = {};
      ssize_t r = 0;
      for (size_t done = 0; done < part && r >= 0; done += static_cast<size_t>(r)) {
        r = gnutls_record_send(s_, p + done, part - done);
      }
      if (r >= 0 && cork) r = gnutls_record_uncork(s_, 0);
      if (r < 0) return Broken(r);
      p += part;
      n -= part;
    }
    return {};
  }

  core::Error Close() override {
    if (closed_.exchange(true)) return {};
    ::shutdown(fd_, SHUT_RDWR);
    rd_.waiter.Wake();
    wr_.waiter.Wake();
    return {};
  }

  void SetReadDeadline(core::StreamDeadline t) override { rd_.waiter.SetDeadline(t); }
  void SetWriteDeadline(core::StreamDeadline t) override { wr_.waiter.SetDeadline(t); }
  core::AddrPort LocalAddr() const override { return OnNet(local_, "tcp"); }
  core::AddrPort RemoteAddr() const override { return OnNet(remote_, "tcp"); }

  // Dialling: waits for the connect to complete (write side's deadline; Close ends it).
  core::Error WaitConnected() {
    if (core::Error e = Wait(wr_, POLLOUT)) return e;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return ErrnoError("dial tcp " + remote_.String(), err);
    CacheAddrs();
    return {};
  }

  core::Error Handshake() {
    std::lock_guard l(hs_mu_);
    if (hs_done_) return hs_err_;
    for (;;) {
      rd_.err = wr_.err = {};
      int rc = gnutls_handshake(s_);
      if (rc == 0) break;
      core::Error waited = closed_ ? core::ErrClosed : rd_.err ? rd_.err : wr_.err;
      if (waited) {
        hs_err_ = core::Error::Wrap("tls handshake: " + waited.Text(), waited);
        break;
      }
      if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(rc)) {
        continue;
      }
      if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        hs_err_ = core::Errorf("{}: {}", identity::HandshakeError(s_, rc).Text(),
                               gnutls_alert_get_name(gnutls_alert_get(s_)));
      } else {
        hs_err_ = identity::HandshakeError(s_, rc);
        // Tell the peer why before the stream closes, so its log can say it too.
        SendAlert(HandshakeAlert(rc, hs_err_));
      }
      break;
    }
    hs_done_ = true;
    return hs_err_;
  }

  void SetRemote(const core::AddrPort& a) { remote_ = a; }

  void Refuse(const core::Error& why) override {
    std::lock_guard l(hs_mu_);
    // Before the handshake (a refused address) there is no session to speak in yet.
    auto alert = RefusalAlert(why);
    if (alert && hs_done_ && !hs_err_) SendAlert(*alert);
  }

 private:
  static constexpr size_t kRecordBytes = 16 << 10;
  static constexpr size_t kCorkBytes = 256 << 10;
  static constexpr auto kAlertTimeout = std::chrono::milliseconds(100);

  // A fatal alert, sent within a short write deadline of its own; the stream is closed after it.
  void SendAlert(gnutls_alert_description_t alert) {
    if (closed_) return;
    core::StreamDeadline before = wr_.waiter.Deadline();
    auto soon = core::StreamClock::now() + kAlertTimeout;
    if (before == core::kNoDeadline || before > soon) wr_.waiter.SetDeadline(soon);
    int rc;
    do rc = gnutls_alert_send(s_, GNUTLS_AL_FATAL, alert);
    while ((rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) && !wr_.err);
    wr_.waiter.SetDeadline(before);
  }

  // A record left half-written cannot be taken back: writing is over for this stream.
  core::Error Broken(ssize_t r) {
    if (closed_) {
      write_err_ = core::ErrClosed;
    } else if (wr_.err) {
      write_err_ = wr_.err;
    } else {
      write_err_ = identity::GnutlsError(static_cast<int>(r), "tls write");
    }
    return write_err_;
  }

  struct Side {
    core::FdWaiter waiter;
    core::Error err;  // why the last wait of this side gave up; its own thread only
  };

  static bool Past(const Side& side) { return side.waiter.Past(); }

  void CacheAddrs() {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      local_ = AddrOf(reinterpret_cast<sockaddr*>(&ss));
    }
    len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      remote_ = AddrOf(reinterpret_cast<sockaddr*>(&ss));
    }
  }

  // Waits until the socket is ready for `events`: no error, ErrTimeout or ErrClosed.
  core::Error Wait(Side& side, short events) { return side.waiter.Wait(fd_, events, closed_); }

  // Reads ahead into rbuf_, so that a record's header and body and the next records come in one
  // system call. Reading thread (or the handshake) only.
  static ssize_t Pull(gnutls_transport_ptr_t ptr, void* buf, size_t n) {
    auto* c = static_cast<TcpConn*>(ptr);
    for (;;) {
      if (c->rstart_ < c->rend_) {
        size_t k = std::min(n, c->rend_ - c->rstart_);
        std::memcpy(buf, c->rbuf_.data() + c->rstart_, k);
        c->rstart_ += k;
        return static_cast<ssize_t>(k);
      }
      ssize_t k = ::recv(c->fd_, c->rbuf_.data(), c->rbuf_.size(), 0);
      if (k == 0) return 0;
      if (k > 0) {
        c->rstart_ = 0;
        c->rend_ = static_cast<size_t>(k);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        gnutls_transport_set_errno(c->s_, errno);
        return -1;
      }
      if (core::Error e = c->Wait(c->rd_, POLLIN)) {
        c->rd_.err = e;
        gnutls_transport_set_errno(c->s_, EAGAIN);
        return -1;
      }
    }
  }

  // Writes all of iov: the library takes a short write for "try again later". A short count
  // comes back only when waiting failed (deadline or Close), with wr_.err saying why.
  static ssize_t VecPush(gnutls_transport_ptr_t ptr, const giovec_t* iov, int iovcnt) {
    auto* c = static_cast<TcpConn*>(ptr);
    iovec small[8];
    std::vector<iovec> large;
    iovec* v_data = small;
    if (iovcnt > 8) {
      large.resize(static_cast<size_t>(iovcnt));
      v_data = large.data();
    }
    std::copy_n(reinterpret_cast<const iovec*>(iov), iovcnt, v_data);
    std::span<iovec> v(v_data, static_cast<size_t>(iovcnt));
    size_t first = 0, total = 0;
    for (;;) {
      msghdr msg{};
      msg.msg_iov = v.data() + first;
      msg.msg_iovlen = v.size() - first;
      ssize_t k = msg.msg_iovlen ? ::sendmsg(c->fd_, &msg, MSG_NOSIGNAL) : 0;
      if (k >= 0) {
        total += static_cast<size_t>(k);
        for (size_t left = static_cast<size_t>(k); first < v.size() && left > 0;) {
          size_t used = std::min(left, v[first].iov_len);
          v[first].iov_base = static_cast<char*>(v[first].iov_base) + used;
          v[first].iov_len -= used;
          left -= used;
          if (v[first].iov_len == 0) ++first;
        }
        while (first < v.size() && v[first].iov_len == 0) ++first;
        if (first == v.size()) return static_cast<ssize_t>(total);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        if (total > 0) return static_cast<ssize_t>(total);
        gnutls_transport_set_errno(c->s_, errno);
        return -1;
      }
      if (core::Error e = c->Wait(c->wr_, POLLOUT)) {
        c->wr_.err = e;
        if (total > 0) return static_cast<ssize_t>(total);
        gnutls_transport_set_errno(c->s_, EAGAIN);
        return -1;
      }
    }
  }

  // The library asks whether data arrives within ms; our Pull does the waiting itself.
  static int PullTimeout(gnutls_transport_ptr_t ptr, unsigned int ms) {
    auto* c = static_cast<TcpConn*>(ptr);
    if (ms == GNUTLS_INDEFINITE_TIMEOUT || c->rstart_ < c->rend_) return 1;
    pollfd p{c->fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(ms));
    return r < 0 ? -1 : r;
  }

  int fd_;
  gnutls_session_t s_;
  std::atomic<bool> closed_{false};
  Side rd_, wr_;
  core::Error write_err_;  // sticky, writing thread only
  std::mutex hs_mu_;
  bool hs_done_ = false;
  core::Error hs_err_;
  core::AddrPort local_, remote_;
  std::vector<char> rbuf_ = std::vector<char>(64 << 10);
  size_t rstart_ = 0, rend_ = 0;  // read ahead, not yet given to the library
};

core::Result<std::shared_ptr<TcpConn>> MakeTcpConn(int fd, const identity::DeviceIdentity& me,
                                                   bool server) {
  SetKeepAlive(fd);
  gnutls_session_t s = nullptr;
  int rc = gnutls_init(&s, server ? GNUTLS_SERVER : GNUTLS_CLIENT);
  if (rc < 0) {
    ::close(fd);
    return core::Fail(identity::GnutlsError(rc, "tls session"));
  }
  auto c = std::make_shared<TcpConn>(fd, s);
  if (core::Error e = c->Open()) return core::Fail(e);
  if (core::Error e = me.ConfigureSession(s, false)) return core::Fail(e);
  return c;
}

}  // namespace

core::Result<std::shared_ptr<NetConn>> NewTlsOverTcp(int fd, const identity::DeviceIdentity& me,
                                                     bool server) {
  auto c = MakeTcpConn(fd, me, server);
  if (!c) return core::Fail(c.error());
  return std::shared_ptr<NetConn>(*c);
}

core::Result<std::shared_ptr<NetConn>> DialTlsOverTcp(const core::Context& ctx,
                                                      const core::AddrPort& addr,
                                                      const identity::DeviceIdentity& me) {
  sockaddr_storage ss;
  socklen_t len = 0;
  if (!ToSockaddr(addr, AF_UNSPEC, ss, len)) {
    return core::Fail(core::Errorf("dial tcp {}: not an ip address", addr.String()));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(ErrnoError("dial tcp " + addr.String(), errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    core::Error e = ErrnoError("dial tcp " + addr.String(), errno);
    ::close(fd);
    return core::Fail(e);
  }
  auto c = MakeTcpConn(fd, me, false);
  if (!c) return core::Fail(c.error());
  (*c)->SetRemote(addr);
  std::weak_ptr<TcpConn> weak = *c;
  auto on_cancel = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) (void)s->Close();
  });
  // A peer that accepts but never answers holds the dial no longer than this.
  (*c)->SetDeadline(core::StreamClock::now() + kDialTimeout);
  core::Error e = (*c)->WaitConnected();
  if (!e) e = (*c)->Handshake();
  if (e) {
    (void)(*c)->Close();
    if (ctx.Done()) return core::Fail(ctx.Err());
    if (e.Is(core::ErrTimeout))
      return core::Fail(core::Error::Wrap("dial tcp " + addr.String() + ": " + e.Text(), e));
    return core::Fail(e);
  }
  (*c)->SetDeadline(core::kNoDeadline);
  return std::shared_ptr<NetConn>(*c);
}

// ---- TcpTransport ----------------------------------------------------------------------------

TcpTransport::TcpTransport(identity::DeviceIdentity me, int fd, uint16_t port)
    : me_(std::move(me)), listen_fd_(fd), port_(port) {}

TcpTransport::~TcpTransport() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

core::Result<std::unique_ptr<TcpTransport>> TcpTransport::New(const identity::DeviceIdentity& me) {
  auto bound = BindAllInterfaces(SOCK_STREAM | SOCK_NONBLOCK, 0, "listen tcp");
  if (!bound) return core::Fail(bound.error());
  if (::listen(bound->fd, 128) != 0) {
    core::Error e = ErrnoError("listen tcp", errno);
    ::close(bound->fd);
    return core::Fail(e);
  }
  std::unique_ptr<TcpTransport> t(new TcpTransport(me, bound->fd, bound->port));
  if (core::Error e = t->wake_.Open()) return core::Fail(e);
  return t;
}

core::Result<ConnPtr> TcpTransport::Dial(const core::Context& ctx, const core::DeviceId& did,
                                         const std::string& topic, const core::AddrPort& addr) {
  auto stream = DialTlsOverTcp(ctx, addr, me_);
  if (!stream) return core::Fail(stream.error());
  auto conn = DialerShake(*stream, did, topic);
  if (!conn) {
    (*stream)->Refuse(conn.error());
    (void)(*stream)->Close();
    return core::Fail(conn.error());
  }
  return conn;
}

void TcpTransport::Serve(const core::Context& ctx, int fd, const core::AddrPort& from) {
  auto stream = NewTlsOverTcp(fd, me_, true);
  if (!stream) {
    core::Logf("tcp: refused {}: {}", from.String(), stream.error());
    return;
  }
  // Bounds the TLS handshake; the opening handshake sets its own deadlines after it.
  (*stream)->SetDeadline(core::StreamClock::now() + kServerHandshakeTimeout);
  std::weak_ptr<NetConn> weak = *stream;
  auto stop = ctx.OnCancel([weak] {
    if (auto s = weak.lock()) (void)s->Close();
  });
  auto conn = ListenerShake(*stream);
  stop.reset();
  if (!conn) {
    core::Logf("tcp: refused {}: {}", from.String(), conn.error());
    (*stream)->Refuse(conn.error());
    (void)(*stream)->Close();
    return;
  }
  if (!ctx.Emit(std::make_shared<LobbyMsg>(*conn))) (void)(*conn)->Close();
}

core::Error TcpTransport::Run(const core::Context& ctx) {
  if (listen_fd_ < 0) return core::ErrClosed;
  std::atomic<bool> stopping{false};
  auto on_cancel = ctx.OnCancel([this, &stopping] {
    stopping = true;
    wake_.Wake();
  });
  HandshakeTasks tasks;
  bool out_of_descriptors = false;
  for (;;) {
    core::Error e = wake_.Wait(listen_fd_, POLLIN, stopping);
    if (e) {
      if (!ctx.Done()) return core::Error::Wrap("accept tcp: " + e.Text(), e);
      ::close(listen_fd_);
      listen_fd_ = -1;
      return ctx.Err();
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The peer waits in the backlog; serving goes on once descriptors are free again.
        if (!out_of_descriptors) core::Logf("tcp: {}; waiting", ErrnoError("accept", err));
        out_of_descriptors = true;
        ctx.WaitFor(kNoDescriptorPause);
        continue;
      }
      return ErrnoError("accept tcp", err);
    }
    if (out_of_descriptors) core::Logf("tcp: accepting again");
    out_of_descriptors = false;
    core::AddrPort from = AddrOf(reinterpret_cast<sockaddr*>(&ss));
    if (!tasks.Start(ctx, [this, ctx, fd, from] { Serve(ctx, fd, from); })) ::close(fd);
  }
}

}  // namespace tandrel::net
