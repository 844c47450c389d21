// TLS over TCP with deadlines, and the TCP transport. Sockets are non-blocking; every wait is a
// ppoll on the socket and one eventfd per direction, which the deadline setters and Close write
// to, so a waiting Read or Write wakes as soon as its deadline passes or changes or the stream
// is closed.
#include "net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <span>
#include <vector>

#include "core/log.h"
#include "net/handshake.h"
#include "net/messages.h"

namespace tandrel::net {

namespace {

constexpr int kKeepAliveSeconds = 5;
// How long an accepted peer may take over its TLS handshake before the accept loop moves on.
constexpr auto kServerHandshakeTimeout = std::chrono::seconds(2);

core::Error ErrnoError(std::string_view what, int err) {
  return core::Errorf("{}: {}", what, std::strerror(err));
}

void Wake(int fd) {
  uint64_t one = 1;
  (void)!::write(fd, &one, sizeof one);
}

void Drain(int fd) {
  uint64_t v;
  (void)!::read(fd, &v, sizeof v);
}

void SetKeepAlive(int fd) {
  int one = 1, period = kKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
}

class TcpConn final : public NetConn {
 public:
  TcpConn(int fd, gnutls_session_t s) : fd_(fd), s_(s) {
    rd_.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    wr_.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (rd_.wake < 0 || wr_.wake < 0) core::Fatal("eventfd failed");
    gnutls_transport_set_ptr(s_, this);
    gnutls_transport_set_pull_function(s_, Pull);
    gnutls_transport_set_pull_timeout_function(s_, PullTimeout);
    gnutls_transport_set_vec_push_function(s_, VecPush);
    gnutls_handshake_set_timeout(s_, 0);  // our deadlines bound it
    CacheAddrs();
  }

  ~TcpConn() override {
    Close();
    identity::ForgetSession(s_);
    gnutls_deinit(s_);
    ::close(fd_);
    ::close(rd_.wake);
    ::close(wr_.wake);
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
    Wake(rd_.wake);
    Wake(wr_.wake);
    return {};
  }

  void SetReadDeadline(core::StreamDeadline t) override {
    rd_.deadline.store(t.time_since_epoch().count());
    Wake(rd_.wake);
  }
  void SetWriteDeadline(core::StreamDeadline t) override {
    wr_.deadline.store(t.time_since_epoch().count());
    Wake(wr_.wake);
  }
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
      hs_err_ = identity::HandshakeError(s_, rc);
      if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        hs_err_ =
            core::Errorf("{}: {}", hs_err_.Text(), gnutls_alert_get_name(gnutls_alert_get(s_)));
      }
      break;
    }
    hs_done_ = true;
    return hs_err_;
  }

  void SetRemote(const core::AddrPort& a) { remote_ = a; }

 private:
  static constexpr size_t kRecordBytes = 16 << 10;
  static constexpr size_t kCorkBytes = 256 << 10;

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
    int wake = -1;
    std::atomic<core::StreamDeadline::rep> deadline{0};
    core::Error err;  // why the last wait of this side gave up; its own thread only
  };

  static bool Past(const Side& side) {
    auto d = side.deadline.load();
    return d != 0 && core::StreamClock::now().time_since_epoch().count() >= d;
  }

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
  core::Error Wait(Side& side, short events) {
    for (;;) {
      if (closed_) return core::ErrClosed;
      timespec ts{}, *tp = nullptr;
      auto d = side.deadline.load();
      if (d != 0) {
        auto left =
            core::StreamDeadline(core::StreamDeadline::duration(d)) - core::StreamClock::now();
        if (left <= core::StreamDeadline::duration::zero()) return core::ErrTimeout;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = ns / 1000000000;
        ts.tv_nsec = ns % 1000000000;
        tp = &ts;
      }
      pollfd p[2] = {{fd_, events, 0}, {side.wake, POLLIN, 0}};
      int r = ::ppoll(p, 2, tp, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("poll", errno);
      }
      if (p[1].revents & POLLIN) {
        Drain(side.wake);  // a deadline changed or Close: look again
        continue;
      }
      if (p[0].revents != 0) return {};  // ready, or failed: the call itself tells
    }
  }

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
  if (core::Error e = me.ConfigureSession(s, false)) return core::Fail(e);
  return c;
}

// A socket address for addr; false when addr is no IP address.
bool ToSockaddr(const core::AddrPort& addr, sockaddr_storage& ss, socklen_t& len) {
  ss = {};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, addr.ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(addr.port);
    len = sizeof *v4;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET6, addr.ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(addr.port);
    if (!addr.zone.empty()) {
      unsigned idx = if_nametoindex(addr.zone.c_str());
      v6->sin6_scope_id = idx != 0 ? idx : static_cast<unsigned>(std::atoi(addr.zone.c_str()));
    }
    len = sizeof *v6;
    return true;
  }
  return false;
}

}  // namespace

core::AddrPort AddrOf(const sockaddr* sa) {
  core::AddrPort a;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    a.ip = text;
    a.port = ntohs(v4->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      if (v6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        a.zone = if_indextoname(v6->sin6_scope_id, name) != nullptr
                     ? std::string(name)
                     : std::to_string(v6->sin6_scope_id);
      }
    }
    a.ip = text;
    a.port = ntohs(v6->sin6_port);
  }
  return a;
}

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
  if (!ToSockaddr(addr, ss, len)) {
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
    if (auto s = weak.lock()) s->Close();
  });
  core::Error e = (*c)->WaitConnected();
  if (!e) e = (*c)->Handshake();
  if (e) return core::Fail(ctx.Done() ? ctx.Err() : e);
  return std::shared_ptr<NetConn>(*c);
}

// ---- TcpTransport ----------------------------------------------------------------------------

TcpTransport::TcpTransport(identity::DeviceIdentity me, int fd, uint16_t port)
    : me_(std::move(me)), listen_fd_(fd), port_(port) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) core::Fatal("eventfd failed");
}

TcpTransport::~TcpTransport() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  ::close(wake_fd_);
}

core::Result<std::unique_ptr<TcpTransport>> TcpTransport::New(const identity::DeviceIdentity& me) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {  // no IPv6 here
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::Fail(ErrnoError("listen tcp", errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      core::Error e = ErrnoError("listen tcp", errno);
      ::close(fd);
      return core::Fail(e);
    }
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::listen(fd, 128) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    core::Error e = ErrnoError("listen tcp", errno);
    ::close(fd);
    return core::Fail(e);
  }
  uint16_t port = AddrOf(reinterpret_cast<sockaddr*>(&ss)).port;
  return std::unique_ptr<TcpTransport>(new TcpTransport(me, fd, port));
}

core::Result<ConnPtr> TcpTransport::Dial(const core::Context& ctx, const core::DeviceId& did,
                                         const std::string& topic, const core::AddrPort& addr) {
  auto stream = DialTlsOverTcp(ctx, addr, me_);
  if (!stream) return core::Fail(stream.error());
  auto conn = DialerShake(*stream, did, topic);
  if (!conn) {
    (*stream)->Close();
    return core::Fail(conn.error());
  }
  return conn;
}

core::Error TcpTransport::Run(const core::Context& ctx) {
  if (listen_fd_ < 0) return core::ErrClosed;
  auto on_cancel = ctx.OnCancel([this] { Wake(wake_fd_); });
  for (;;) {
    if (ctx.Done()) {
      ::close(listen_fd_);
      listen_fd_ = -1;
      return ctx.Err();
    }
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("accept tcp", errno);
    }
    if (p[1].revents & POLLIN) {
      Drain(wake_fd_);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return ErrnoError("accept tcp", errno);
    }
    core::AddrPort from = AddrOf(reinterpret_cast<sockaddr*>(&ss));
    auto stream = NewTlsOverTcp(fd, me_, true);
    if (!stream) {
      core::Logf("tcp: refused {}: {}", from.String(), stream.error());
      continue;
    }
    // Bounds the TLS handshake; the opening handshake sets its own deadlines after it.
    (*stream)->SetDeadline(core::StreamClock::now() + kServerHandshakeTimeout);
    std::weak_ptr<NetConn> weak = *stream;
    auto stop = ctx.OnCancel([weak] {
      if (auto s = weak.lock()) s->Close();
    });
    auto conn = ListenerShake(*stream);
    stop.reset();
    if (!conn) {
      core::Logf("tcp: refused {}: {}", from.String(), conn.error());
      (*stream)->Close();
      continue;
    }
    if (!ctx.Emit(std::make_shared<LobbyMsg>(*conn))) (*conn)->Close();
  }
}

}  // namespace tandrel::net
