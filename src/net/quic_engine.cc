// The QUIC event loop: one thread owns the UDP socket and every ngtcp2 connection; user threads
// touch only the per-stream buffers (under the stream's mutex) and the command queue.
#include "net/quic_engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "identity/identity.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tandrel::net {

using core::Error;
using core::Errorf;
using core::Fail;
using core::Result;

namespace {

constexpr size_t kCidLen = 16;
constexpr size_t kBlock = 64 * 1024;
constexpr size_t kMaxGso = 64;
constexpr size_t kMaxPkt = 1500;
constexpr size_t kRecvBatch = 16;
constexpr size_t kRecvBufSize = 65536;
constexpr size_t kRecvRounds = 8;  // recvmmsg calls before the loop writes again
constexpr uint64_t kCreditStep = 256 * 1024;
constexpr size_t kWriterRoom = 256 * 1024;  // free send buffer that wakes a blocked writer

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void Rand(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

// A FIFO of bytes in fixed blocks. Bytes never move once appended, so pointers to them stay
// valid until they are dropped from the front.
class ByteQueue {
 public:
  size_t size() const { return size_; }

  void Append(const uint8_t* p, size_t n) {
    while (n > 0) {
      if (blocks_.empty() || tail_ == kBlock) {
        blocks_.push_back(NewBlock());
        tail_ = 0;
      }
      size_t k = std::min(n, kBlock - tail_);
      std::memcpy(blocks_.back().get() + tail_, p, k);
      tail_ += k;
      p += k;
      n -= k;
      size_ += k;
    }
  }

  size_t Take(uint8_t* out, size_t n) {
    size_t k = std::min(n, size_);
    size_t done = 0;
    while (done < k) {
      size_t c = std::min(FrontEnd() - head_, k - done);
      std::memcpy(out + done, blocks_.front().get() + head_, c);
      done += c;
      Drop(c);
    }
    return k;
  }

  void Drop(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      size_t c = std::min(FrontEnd() - head_, n);
      head_ += c;
      n -= c;
      if (head_ == FrontEnd()) PopFront();
    }
    if (size_ == 0 && !blocks_.empty()) {
      while (blocks_.size() > 1) PopFront();
      head_ = tail_ = 0;
    }
  }

  void Clear() { Drop(size_); }

  // Segments of the bytes from position `pos` on, at most `maxv` of them.
  size_t Peek(size_t pos, ngtcp2_vec* v, size_t maxv) const {
    if (pos >= size_) return 0;
    size_t abs = head_ + pos;
    size_t bi = abs / kBlock, off = abs % kBlock, left = size_ - pos, cnt = 0;
    while (left > 0 && cnt < maxv) {
      size_t end = bi + 1 == blocks_.size() ? tail_ : kBlock;
      size_t c = std::min(end - off, left);
      v[cnt++] = ngtcp2_vec{blocks_[bi].get() + off, c};
      left -= c;
      ++bi;
      off = 0;
    }
    return cnt;
  }

 private:
  using Block = std::unique_ptr<uint8_t[]>;
  size_t FrontEnd() const { return blocks_.size() == 1 ? tail_ : kBlock; }
  Block NewBlock() {
    if (!spare_.empty()) {
      Block b = std::move(spare_.back());
      spare_.pop_back();
      return b;
    }
    return Block(new uint8_t[kBlock]);
  }
  void PopFront() {
    if (blocks_.size() == 1) {
      head_ = tail_ = 0;
      return;
    }
    if (spare_.size() < 2) spare_.push_back(std::move(blocks_.front()));
    blocks_.pop_front();
    head_ = 0;
  }
  std::deque<Block> blocks_;
  std::vector<Block> spare_;
  size_t head_ = 0, tail_ = 0, size_ = 0;
};

bool ToSockaddr(const core::AddrPort& a, int family, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof(*ss));
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, a.ip.c_str(), &v4) == 1) {
    if (family == AF_INET) {
      auto* s = reinterpret_cast<sockaddr_in*>(ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(a.port);
      s->sin_addr = v4;
      *len = sizeof(sockaddr_in);
      return true;
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    s->sin6_addr.s6_addr[10] = 0xff;
    s->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&s->sin6_addr.s6_addr[12], &v4, 4);
    *len = sizeof(sockaddr_in6);
    return true;
  }
  if (family == AF_INET6 && inet_pton(AF_INET6, a.ip.c_str(), &v6) == 1) {
    auto* s = reinterpret_cast<sockaddr_in6*>(ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(a.port);
    s->sin6_addr = v6;
    if (!a.zone.empty()) {
      unsigned idx = if_nametoindex(a.zone.c_str());
      if (idx == 0) idx = static_cast<unsigned>(std::atoi(a.zone.c_str()));
      s->sin6_scope_id = idx;
    }
    *len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

core::AddrPort FromSockaddr(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  core::AddrPort a;
  if (sa->sa_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &s->sin_addr, buf, sizeof(buf));
    a.ip = buf;
    a.port = ntohs(s->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(sa);
    a.port = ntohs(s->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&s->sin6_addr)) {
      inet_ntop(AF_INET, &s->sin6_addr.s6_addr[12], buf, sizeof(buf));
      a.ip = buf;
    } else {
      inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof(buf));
      a.ip = buf;
      if (s->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        a.zone = if_indextoname(s->sin6_scope_id, name) ? name : std::to_string(s->sin6_scope_id);
      }
    }
  }
  return a;
}

Error StreamCanceled(int64_t id, uint64_t code, bool remote) {
  return Errorf("stream {} canceled by {} with error code {}", id, remote ? "remote" : "local",
                code);
}

Error PeerClosed(const ngtcp2_connection_close_error& e) {
  std::string reason(e.reason ? reinterpret_cast<const char*>(e.reason) : "", e.reasonlen);
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    return Errorf("quic: closed by peer with application error {}: {}", e.error_code, reason);
  }
  return Errorf("quic: closed by peer with transport error {:#x}: {}", e.error_code, reason);
}

}  // namespace

Error QuicLibError(std::string_view what, int code) {
  return Errorf("quic: {}: {}", what, ngtcp2_strerror(code));
}

struct QuicStreamState {
  int64_t id = -1;
  std::mutex mu;
  std::condition_variable cv;   // the reader waits here
  std::condition_variable wcv;  // the writer waits here
  // A thread is blocked on cv / wcv; whoever wakes it clears the flag, so a busy thread costs
  // no wake-ups and a blocked one gets one.
  bool rwaiting = false;
  bool wwaiting = false;
  // Receiving.
  ByteQueue rq;
  bool fin = false;
  Error rerr;               // reading can no longer succeed once rq is drained
  uint64_t unreported = 0;  // bytes read but not yet given back to flow control
  uint64_t credit = 0;      // bytes to give back to the connection's window only
  // Sending.
  ByteQueue sq;  // from the first byte the peer has not acknowledged
  uint64_t end_off = 0;
  Error werr;
  bool closed = false;  // Close was called here
  core::StreamDeadline rdl{}, wdl{};
  std::atomic<bool> queued{false};  // on the loop's list of streams to look at
  // Loop thread only.
  uint64_t acked_off = 0;
  uint64_t sent_off = 0;
  bool blocked = false;
  bool gone = false;  // ngtcp2 has forgotten the stream
  bool reset_sent = false;
  bool rx_pending = false;  // on the loop's list of readers to wake after this batch

  void NotifyAll() {
    rwaiting = wwaiting = false;
    cv.notify_all();
    wcv.notify_all();
  }
  // The reader, if it is blocked. Under mu.
  void WakeReader() {
    if (!rwaiting) return;
    rwaiting = false;
    cv.notify_all();
  }
};

struct QuicConnState {
  // Loop thread only.
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  QuicLoop* loop = nullptr;
  bool server = false;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  std::vector<std::string> cids;
  std::map<int64_t, std::shared_ptr<QuicStreamState>> streams;
  std::vector<int64_t> refuse;  // remote streams beyond the first
  bool dead = false;
  bool closing = false;
  std::vector<uint8_t> close_pkt;
  ngtcp2_tstamp close_until = 0;
  bool local_close = false;  // one of its streams was closed here
  bool close_soon = false;
  uint64_t close_code = 0;
  std::string close_reason;
  bool remote_stream_seen = false;
  // Shared, under mu.
  mutable std::mutex mu;
  std::condition_variable_any cv;
  bool established = false;
  Error err;
  std::deque<std::shared_ptr<QuicStreamState>> incoming;
  std::vector<std::vector<uint8_t>> peer_certs;
  // Set before any handle exists, then read-only.
  core::AddrPort local_ap, remote_ap;
};

struct QuicLoop {
  QuicTlsSetup tls_setup;
  QuicSettings s;
  int fd = -1;
  int efd = -1;
  int family = AF_INET6;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  uint16_t port = 0;
  bool gso = true;
  std::thread thread;

  std::mutex cmd_mu;
  std::vector<std::function<void()>> cmds;
  std::vector<std::pair<std::shared_ptr<QuicConnState>, std::shared_ptr<QuicStreamState>>> dirty;
  bool stopped = false;
  std::atomic<bool> wake_pending{false};

  std::mutex acc_mu;
  std::condition_variable_any acc_cv;
  std::deque<std::shared_ptr<QuicConnState>> acc_q;
  bool acc_closed = false;

  std::atomic<size_t> nconns{0};

  // Loop thread only.
  std::vector<std::shared_ptr<QuicConnState>> conns;
  std::unordered_map<std::string, QuicConnState*> by_cid;
  std::vector<uint8_t> txbuf = std::vector<uint8_t>(kMaxGso * kMaxPkt);
  std::vector<uint8_t> rxbuf = std::vector<uint8_t>(kRecvBatch * kRecvBufSize);
  // Streams that received data for a blocked reader in the current batch of packets. Their
  // states live until Sweep, which runs after the batch.
  std::vector<QuicStreamState*> rx_wake;
  ngtcp2_callbacks callbacks{};

  ~QuicLoop() {
    if (fd >= 0) ::close(fd);
    if (efd >= 0) ::close(efd);
  }

  void Wake() {
    if (!wake_pending.exchange(true)) {
      uint64_t one = 1;
      ssize_t r = ::write(efd, &one, sizeof(one));
      (void)r;
    }
  }

  bool Post(std::function<void()> fn) {
    {
      std::lock_guard l(cmd_mu);
      if (stopped) return false;
      cmds.push_back(std::move(fn));
    }
    Wake();
    return true;
  }

  // Puts a stream on the list the loop looks at next.
  void Kick(const std::shared_ptr<QuicConnState>& c, const std::shared_ptr<QuicStreamState>& st) {
    if (st->queued.exchange(true)) return;
    {
      std::lock_guard l(cmd_mu);
      if (stopped) return;
      dirty.emplace_back(c, st);
    }
    Wake();
  }

  void Stop() {
    {
      std::lock_guard l(cmd_mu);
      if (stopped) return;
      stopped = true;
    }
    uint64_t one = 1;
    ssize_t r = ::write(efd, &one, sizeof(one));
    (void)r;
    if (thread.joinable()) thread.join();
  }

  // ---- Connection setup -------------------------------------------------------------------

  void FillSettings(ngtcp2_settings* st) {
    ngtcp2_settings_default(st);
    st->initial_ts = Now();
    st->handshake_timeout = static_cast<ngtcp2_duration>(s.handshake_timeout.count());
    st->max_stream_window = s.stream_window * 2;
    st->max_window = s.conn_window * 2;
    st->cc_algo = NGTCP2_CC_ALGO_CUBIC;
    // An ACK every 8 packets rather than every 2 halves the receiver's packets on a bulk
    // stream; out-of-order packets are still acknowledged at once.
    st->ack_thresh = 8;
    if (std::getenv("TANDREL_QUIC_LOG")) st->log_printf = LogPrintf;
  }

  static void LogPrintf(void*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
  }

  void FillParams(ngtcp2_transport_params* p, bool server) {
    ngtcp2_transport_params_default(p);
    p->initial_max_stream_data_bidi_local = s.stream_window;
    p->initial_max_stream_data_bidi_remote = s.stream_window;
    p->initial_max_stream_data_uni = 0;
    p->initial_max_data = s.conn_window;
    p->initial_max_streams_bidi = server ? 4 : 0;
    p->initial_max_streams_uni = 0;
    p->max_idle_timeout = static_cast<ngtcp2_duration>(s.idle_timeout.count());
    if (server) {
      p->stateless_reset_token_present = 1;
      Rand(p->stateless_reset_token, sizeof(p->stateless_reset_token));
    }
  }

  ngtcp2_path PathTo(const sockaddr_storage& remote, socklen_t remote_len) {
    return ngtcp2_path{
        {reinterpret_cast<sockaddr*>(&local), local_len},
        {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote)), remote_len},
        nullptr};
  }

  Error SetupTls(QuicConnState& c) {
    int rv = gnutls_init(&c.tls,
                         (c.server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) return Errorf("quic: gnutls_init: {}", gnutls_strerror(rv));
    // GnuTLS decides whether a session may use TLS 1.3 when its credentials are set, from the
    // priorities in force then; QUIC needs 1.3, so they go first.
    rv = gnutls_priority_set_direct(c.tls, identity::kPriorityTls13, nullptr);
    if (rv != 0) return Errorf("quic: tls priority: {}", gnutls_strerror(rv));
    Error e = tls_setup(c.tls, c.server);
    if (e) return e;
    // Our certificates allow certificate signing only; the peer check judges them, so GnuTLS
    // must not refuse the peer's handshake signature for its key usage.
    gnutls_session_enable_compatibility_mode(c.tls);
    rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(c.tls)
                  : ngtcp2_crypto_gnutls_configure_client_session(c.tls);
    if (rv != 0) return Error::New("quic: configuring the TLS session failed");
    c.ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<QuicConnState*>(r->user_data)->conn;
    };
    c.ref.user_data = &c;
    gnutls_session_set_ptr(c.tls, &c.ref);
    ngtcp2_conn_set_tls_native_handle(c.conn, c.tls);
    return {};
  }

  void Register(QuicConnState& c, const uint8_t* cid, size_t len) {
    std::string k(reinterpret_cast<const char*>(cid), len);
    by_cid[k] = &c;
    c.cids.push_back(std::move(k));
  }

  void AddConn(std::shared_ptr<QuicConnState> c) {
    socklen_t l = sizeof(sockaddr_storage);
    (void)l;
    c->local_ap = FromSockaddr(reinterpret_cast<sockaddr*>(&local));
    c->remote_ap = FromSockaddr(reinterpret_cast<sockaddr*>(&c->remote));
    if (ngtcp2_conn_get_handshake_completed(c->conn) == 0 && s.keep_alive.count() > 0) {
      ngtcp2_conn_set_keep_alive_timeout(c->conn,
                                         static_cast<ngtcp2_duration>(s.keep_alive.count()));
    }
    conns.push_back(std::move(c));
    nconns = conns.size();
  }

  void StartClient(const std::shared_ptr<QuicConnState>& c) {
    c->loop = this;
    ngtcp2_cid dcid, scid;
    dcid.datalen = 18;
    Rand(dcid.data, dcid.datalen);
    scid.datalen = kCidLen;
    Rand(scid.data, scid.datalen);
    ngtcp2_settings st;
    FillSettings(&st);
    ngtcp2_transport_params p;
    FillParams(&p, false);
    ngtcp2_path path = PathTo(c->remote, c->remote_len);
    int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                    &st, &p, nullptr, c.get());
    if (rv != 0) {
      FailConn(*c, QuicLibError("ngtcp2_conn_client_new", rv));
      return;
    }
    if (Error e = SetupTls(*c)) {
      FailConn(*c, e);
      Release(*c);
      return;
    }
    Register(*c, scid.data, scid.datalen);
    AddConn(c);
  }

  QuicConnState* StartServer(const sockaddr_storage& remote, socklen_t remote_len,
                             const uint8_t* data, size_t n) {
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, n) != 0) return nullptr;
    auto c = std::make_shared<QuicConnState>();
    c->loop = this;
    c->server = true;
    c->remote = remote;
    c->remote_len = remote_len;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    Rand(scid.data, scid.datalen);
    ngtcp2_settings st;
    FillSettings(&st);
    ngtcp2_transport_params p;
    FillParams(&p, true);
    p.original_dcid = hd.dcid;
    ngtcp2_path path = PathTo(c->remote, c->remote_len);
    int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &callbacks, &st,
                                    &p, nullptr, c.get());
    if (rv != 0) return nullptr;
    if (SetupTls(*c)) {
      Release(*c);
      return nullptr;
    }
    Register(*c, scid.data, scid.datalen);
    Register(*c, hd.dcid.data, hd.dcid.datalen);
    QuicConnState* raw = c.get();
    AddConn(std::move(c));
    return raw;
  }

  // ---- Failure and closing ----------------------------------------------------------------

  // Records why the connection ended and fails its streams; the first error wins.
  void FailConn(QuicConnState& c, const Error& err) {
    {
      std::lock_guard l(c.mu);
      if (!c.err) c.err = err;
      c.cv.notify_all();
    }
    for (auto& [id, st] : c.streams) {
      std::lock_guard l(st->mu);
      if (!st->rerr) st->rerr = err;
      if (!st->werr) st->werr = err;
      st->NotifyAll();
    }
  }

  void Release(QuicConnState& c) {
    if (c.conn) ngtcp2_conn_del(c.conn);
    c.conn = nullptr;
    if (c.tls) {
      identity::ForgetSession(c.tls);
      gnutls_deinit(c.tls);
    }
    c.tls = nullptr;
  }

  // Sends CONNECTION_CLOSE and keeps the connection in its closing period, answering stray
  // packets with the same close.
  void CloseConn(QuicConnState& c, const ngtcp2_connection_close_error& ccerr, const Error& err) {
    FailConn(c, err);
    if (c.dead || c.closing || !c.conn) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    uint8_t buf[kMaxPkt];
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(c.conn, &ps.path, &pi, buf, sizeof(buf), &ccerr, Now());
    if (n <= 0) {
      c.dead = true;
      return;
    }
    c.close_pkt.assign(buf, buf + n);
    c.closing = true;
    c.close_until = Now() + 3 * ngtcp2_conn_get_pto(c.conn);
    SendPkts(c.remote, c.remote_len, c.close_pkt.data(), c.close_pkt.size(), c.close_pkt.size());
  }

  void CloseApp(QuicConnState& c, uint64_t code, const std::string& reason, const Error& err) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
    CloseConn(c, ccerr, err);
  }

  void CloseLib(QuicConnState& c, int rv, const Error& err) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    if (rv == NGTCP2_ERR_CRYPTO) {
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ccerr, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    }
    CloseConn(c, ccerr, err);
  }

  // ---- Socket -------------------------------------------------------------------------------

  void SendPkts(const sockaddr_storage& to, socklen_t tolen, const uint8_t* data, size_t len,
                size_t seg) {
    if (len > seg && gso) {
      iovec iov{const_cast<uint8_t*>(data), len};
      alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(uint16_t))] = {};
      msghdr m{};
      m.msg_name = const_cast<sockaddr_storage*>(&to);
      m.msg_namelen = tolen;
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = ctrl;
      m.msg_controllen = sizeof(ctrl);
      cmsghdr* cm = CMSG_FIRSTHDR(&m);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t sz = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(cm), &sz, sizeof(sz));
      for (;;) {
        ssize_t r = ::sendmsg(fd, &m, 0);
        if (r >= 0) return;
        if (errno == EINTR) continue;
        if (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP) {
          gso = false;
          break;
        }
        return;  // dropped: loss recovery resends it
      }
    }
    mmsghdr msgs[kMaxGso];
    iovec iovs[kMaxGso];
    size_t cnt = 0;
    for (size_t off = 0; off < len && cnt < kMaxGso; off += seg, ++cnt) {
      iovs[cnt] = iovec{const_cast<uint8_t*>(data + off), std::min(seg, len - off)};
      msgs[cnt] = mmsghdr{};
      msgs[cnt].msg_hdr.msg_name = const_cast<sockaddr_storage*>(&to);
      msgs[cnt].msg_hdr.msg_namelen = tolen;
      msgs[cnt].msg_hdr.msg_iov = &iovs[cnt];
      msgs[cnt].msg_hdr.msg_iovlen = 1;
    }
    size_t done = 0;
    while (done < cnt) {
      int r = ::sendmmsg(fd, msgs + done, static_cast<unsigned>(cnt - done), 0);
      if (r < 0) {
        if (errno == EINTR) continue;
        ++done;  // skip the one that failed
        continue;
      }
      done += static_cast<size_t>(r);
    }
  }

  void ReadSocket() {
    mmsghdr msgs[kRecvBatch];
    iovec iovs[kRecvBatch];
    sockaddr_storage from[kRecvBatch];
    alignas(cmsghdr) char ctrl[kRecvBatch][CMSG_SPACE(sizeof(int))];
    for (size_t round = 0; round < kRecvRounds; ++round) {
      for (size_t i = 0; i < kRecvBatch; ++i) {
        iovs[i] = iovec{rxbuf.data() + i * kRecvBufSize, kRecvBufSize};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof(from[i]);
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
      }
      int n = ::recvmmsg(fd, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) return;
      for (int i = 0; i < n; ++i) {
        size_t len = msgs[i].msg_len;
        size_t seg = len;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msgs[i].msg_hdr); cm;
             cm = CMSG_NXTHDR(&msgs[i].msg_hdr, cm)) {
          if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
            int v = 0;
            std::memcpy(&v, CMSG_DATA(cm), sizeof(v));
            if (v > 0) seg = static_cast<size_t>(v);
          }
        }
        const uint8_t* p = rxbuf.data() + static_cast<size_t>(i) * kRecvBufSize;
        for (size_t off = 0; off < len; off += seg) {
          HandlePacket(from[i], msgs[i].msg_hdr.msg_namelen, p + off, std::min(seg, len - off));
        }
      }
      WakeReaders();
      if (static_cast<size_t>(n) < kRecvBatch) return;
    }
  }

  void WakeReaders() {
    for (QuicStreamState* st : rx_wake) {
      st->rx_pending = false;
      std::lock_guard l(st->mu);
      st->WakeReader();
    }
    rx_wake.clear();
  }

  void HandlePacket(const sockaddr_storage& from, socklen_t fromlen, const uint8_t* data,
                    size_t n) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
    auto it = by_cid.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
    QuicConnState* c = nullptr;
    if (it == by_cid.end()) {
      if ((data[0] & 0x80) == 0) return;
      c = StartServer(from, fromlen, data, n);
      if (!c) return;
    } else {
      c = it->second;
    }
    if (c->dead || !c->conn) return;
    if (c->closing) {
      SendPkts(c->remote, c->remote_len, c->close_pkt.data(), c->close_pkt.size(),
               c->close_pkt.size());
      return;
    }
    ngtcp2_path path = PathTo(from, fromlen);
    ngtcp2_pkt_info pi{};
    int rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, n, Now());
    if (rv == 0) return;
    if (rv == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(c->conn, &e);
      FailConn(*c, PeerClosed(e));
      c->dead = true;
    } else if (rv == NGTCP2_ERR_DROP_CONN) {
      FailConn(*c, Error::New("quic: connection dropped"));
      c->dead = true;
    } else if (rv == NGTCP2_ERR_CRYPTO) {
      CloseLib(*c, rv, TlsFailure(*c));
    } else {
      CloseLib(*c, rv, QuicLibError("reading a packet", rv));
    }
  }

  // Why our side of the TLS handshake failed: the peer check's reason when it refused the
  // peer's certificate, else the alert we send.
  static Error TlsFailure(QuicConnState& c) {
    auto alert = static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(c.conn));
    if (alert == GNUTLS_A_BAD_CERTIFICATE || alert == GNUTLS_A_UNSUPPORTED_CERTIFICATE ||
        alert == GNUTLS_A_CERTIFICATE_UNKNOWN || alert == GNUTLS_A_CERTIFICATE_EXPIRED ||
        alert == GNUTLS_A_CERTIFICATE_REVOKED || alert == GNUTLS_A_CERTIFICATE_REQUIRED) {
      return identity::HandshakeError(c.tls, GNUTLS_E_CERTIFICATE_ERROR);
    }
    const char* name = gnutls_alert_get_strname(alert);
    return Errorf("quic: TLS handshake failed: {}", name ? name : "unknown alert");
  }

  // ---- Writing ------------------------------------------------------------------------------

  void WriteConn(QuicConnState& c) {
    if (c.dead || c.closing || !c.conn) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    size_t pmtu = std::min(kMaxPkt, ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
    size_t max_pkts = std::clamp<size_t>(ngtcp2_conn_get_send_quantum(c.conn) / pmtu, 1, kMaxGso);
    std::vector<QuicStreamState*> ready;
    for (auto& [id, st] : c.streams) {
      if (st->gone || st->reset_sent) continue;
      st->blocked = false;
      std::lock_guard l(st->mu);
      if (st->sent_off < st->end_off) ready.push_back(st.get());
    }
    size_t ri = 0;
    uint8_t* out = txbuf.data();
    size_t batch_len = 0, nbatch = 0, gso_size = 0, total = 0;
    ngtcp2_tstamp ts = Now();
    auto flush = [&] {
      if (nbatch > 0) SendPkts(c.remote, c.remote_len, out, batch_len, gso_size);
      batch_len = nbatch = gso_size = 0;
    };
    for (;;) {
      while (ri < ready.size() && ready[ri]->blocked) ++ri;
      QuicStreamState* st = ri < ready.size() ? ready[ri] : nullptr;
      ngtcp2_vec vec[16];
      size_t vcnt = 0;
      int64_t sid = -1;
      if (st) {
        std::lock_guard l(st->mu);
        vcnt = st->sq.Peek(st->sent_off - st->acked_off, vec, 16);
        sid = st->id;
        if (vcnt == 0) {
          ++ri;
          continue;
        }
      }
      ngtcp2_ssize ndatalen = -1;
      ngtcp2_ssize nwrite =
          ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, out + batch_len, pmtu, &ndatalen,
                                    NGTCP2_WRITE_STREAM_FLAG_MORE, sid, vec, vcnt, ts);
      if (nwrite < 0) {
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
            nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          if (st) st->blocked = true;
          continue;
        }
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          if (st) st->sent_off += static_cast<uint64_t>(ndatalen);
          continue;
        }
        flush();
        CloseLib(c, static_cast<int>(nwrite),
                 QuicLibError("writing a packet", static_cast<int>(nwrite)));
        return;
      }
      if (st && ndatalen >= 0) st->sent_off += static_cast<uint64_t>(ndatalen);
      if (nwrite == 0) {
        flush();
        ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
        return;
      }
      size_t nw = static_cast<size_t>(nwrite);
      if (nbatch == 0) {
        gso_size = nw;
        batch_len = nw;
        nbatch = 1;
      } else if (nw > gso_size) {
        // A bigger packet cannot join this batch: send the batch, start a new one with it.
        size_t keep = batch_len;
        SendPkts(c.remote, c.remote_len, out, keep, gso_size);
        std::memmove(out, out + keep, nw);
        gso_size = batch_len = nw;
        nbatch = 1;
      } else {
        batch_len += nw;
        ++nbatch;
        if (nw < gso_size) flush();  // a short packet ends a batch
      }
      ++total;
      if (nbatch >= kMaxGso) flush();
      if (total >= max_pkts) {
        flush();
        ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
        return;
      }
    }
  }

  // ---- Loop ---------------------------------------------------------------------------------

  void ProcessDirty(QuicConnState& c, QuicStreamState& st) {
    st.queued = false;
    uint64_t give = 0, credit = 0;
    bool closed;
    {
      std::lock_guard l(st.mu);
      give = st.unreported;
      st.unreported = 0;
      credit = st.credit;
      st.credit = 0;
      closed = st.closed;
    }
    if (!c.conn || c.dead || c.closing) return;
    if (!st.gone && give > 0) ngtcp2_conn_extend_max_stream_offset(c.conn, st.id, give);
    if (give + credit > 0) ngtcp2_conn_extend_max_offset(c.conn, give + credit);
    if (closed) {
      c.local_close = true;
      if (!st.gone && !st.reset_sent) {
        st.reset_sent = true;
        ngtcp2_conn_shutdown_stream(c.conn, st.id, kQuicStreamCancelCode);
      }
      MaybeCloseIdle(c);
    }
  }

  void MaybeCloseIdle(QuicConnState& c) {
    if (!s.close_with_last_stream || !c.local_close) return;
    for (auto& [id, st] : c.streams) {
      if (!st->gone) return;
    }
    if (!c.close_soon) {
      c.close_soon = true;
      c.close_code = 0;
      c.close_reason.clear();
    }
  }

  ngtcp2_tstamp NextExpiry() {
    ngtcp2_tstamp next = UINT64_MAX;
    for (auto& c : conns) {
      if (c->dead || !c->conn) {
        next = 0;
        continue;
      }
      next = std::min(next, c->closing ? c->close_until : ngtcp2_conn_get_expiry(c->conn));
    }
    return next;
  }

  void HandleTimers() {
    ngtcp2_tstamp now = Now();
    for (auto& c : conns) {
      if (c->dead || !c->conn) continue;
      if (c->closing) {
        if (now >= c->close_until) c->dead = true;
        continue;
      }
      if (ngtcp2_conn_get_expiry(c->conn) > now) continue;
      int rv = ngtcp2_conn_handle_expiry(c->conn, now);
      if (rv == 0) continue;
      if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        FailConn(*c, Error::New("quic: timeout: no recent network activity"));
        c->dead = true;
      } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        FailConn(*c, Error::New("quic: timeout: handshake did not complete in time"));
        c->dead = true;
      } else {
        CloseLib(*c, rv, QuicLibError("handling a timer", rv));
      }
    }
  }

  void Deferred() {
    for (auto& c : conns) {
      if (c->dead || c->closing || !c->conn) continue;
      for (int64_t id : c->refuse) ngtcp2_conn_shutdown_stream(c->conn, id, kQuicStreamCancelCode);
      c->refuse.clear();
      if (c->close_soon) {
        CloseApp(*c, c->close_code, c->close_reason, Error::New("quic: connection closed"));
      }
    }
  }

  void Sweep() {
    bool any = false;
    for (auto& c : conns) {
      for (auto it = c->streams.begin(); it != c->streams.end();) {
        if (it->second->gone && !c->dead) {
          it = c->streams.erase(it);
        } else {
          ++it;
        }
      }
      if (!c->dead) continue;
      any = true;
      FailConn(*c, ErrClosedConn());
      for (auto& k : c->cids) {
        auto it = by_cid.find(k);
        if (it != by_cid.end() && it->second == c.get()) by_cid.erase(it);
      }
      c->cids.clear();
      Release(*c);
      c->streams.clear();
    }
    if (any) {
      std::erase_if(conns, [](const auto& c) { return c->dead; });
      nconns = conns.size();
    }
  }

  static Error ErrClosedConn() { return core::ErrClosed; }

  void Run() {
    pollfd pfd[2] = {{fd, POLLIN, 0}, {efd, POLLIN, 0}};
    bool stop = false;
    while (!stop) {
      ngtcp2_tstamp now = Now();
      ngtcp2_tstamp next = NextExpiry();
      timespec tsp{}, *tp = nullptr;
      if (next != UINT64_MAX) {
        uint64_t d = next > now ? next - now : 0;
        tsp.tv_sec = static_cast<time_t>(d / 1000000000ULL);
        tsp.tv_nsec = static_cast<long>(d % 1000000000ULL);
        tp = &tsp;
      }
      int r = ::ppoll(pfd, 2, tp, nullptr);
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (pfd[1].revents & POLLIN)) {
        uint64_t v;
        ssize_t rr = ::read(efd, &v, sizeof(v));
        (void)rr;
        wake_pending = false;
        std::vector<std::function<void()>> run;
        decltype(dirty) d;
        {
          std::lock_guard l(cmd_mu);
          run.swap(cmds);
          d.swap(dirty);
          stop = stopped;
        }
        for (auto& fn : run) fn();
        for (auto& [c, st] : d) ProcessDirty(*c, *st);
      }
      if (r > 0 && (pfd[0].revents & POLLIN)) ReadSocket();
      HandleTimers();
      Deferred();
      for (size_t i = 0; i < conns.size(); ++i) WriteConn(*conns[i]);
      WakeReaders();
      Sweep();
    }
    Shutdown();
  }

  void Shutdown() {
    for (auto& c : conns) {
      FailConn(*c, core::ErrClosed);
      Release(*c);
      c->streams.clear();
    }
    conns.clear();
    by_cid.clear();
    nconns = 0;
    std::lock_guard l(acc_mu);
    acc_closed = true;
    acc_q.clear();
    acc_cv.notify_all();
  }

  // ---- ngtcp2 callbacks ---------------------------------------------------------------------

  static QuicConnState& C(void* ud) { return *static_cast<QuicConnState*>(ud); }

  static void CapturePeer(QuicConnState& c) {
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(c.tls, &n);
    std::lock_guard l(c.mu);
    c.peer_certs.clear();
    for (unsigned i = 0; i < n; ++i) {
      c.peer_certs.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    }
  }

  static int OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
    QuicConnState& c = C(ud);
    if (!c.server) return 0;  // a client waits for the server's confirmation
    CapturePeer(c);
    {
      std::lock_guard l(c.mu);
      c.established = true;
    }
    QuicLoop& lp = *c.loop;
    std::lock_guard l(lp.acc_mu);
    if (lp.acc_q.size() >= lp.s.max_pending_accepts) {
      c.close_soon = true;
      c.close_code = 6;
      c.close_reason = "too many pending connections";
      return 0;
    }
    for (auto& p : lp.conns) {
      if (p.get() == &c) lp.acc_q.push_back(p);
    }
    lp.acc_cv.notify_all();
    return 0;
  }

  static int OnHandshakeConfirmed(ngtcp2_conn*, void* ud) {
    QuicConnState& c = C(ud);
    if (c.server) return 0;
    CapturePeer(c);
    std::lock_guard l(c.mu);
    c.established = true;
    c.cv.notify_all();
    return 0;
  }

  static int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                              const uint8_t* data, size_t len, void* ud, void* sud) {
    auto* st = static_cast<QuicStreamState*>(sud);
    bool drop = st == nullptr;
    if (st) {
      std::lock_guard l(st->mu);
      if (st->closed || st->rerr) {
        drop = true;
      } else {
        st->rq.Append(data, len);
        if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin = true;
        // A blocked reader is woken once the batch of packets has been read, or at once when
        // the stream ends or a good amount has piled up.
        if (st->rwaiting) {
          if (st->fin || st->rq.size() >= kBlock) {
            st->WakeReader();
          } else if (!st->rx_pending) {
            st->rx_pending = true;
            C(ud).loop->rx_wake.push_back(st);
          }
        }
      }
    }
    if (drop && len > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    }
    return 0;
  }

  static int OnStreamOpen(ngtcp2_conn* conn, int64_t id, void* ud) {
    QuicConnState& c = C(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto st = std::make_shared<QuicStreamState>();
    st->id = id;
    c.streams[id] = st;
    ngtcp2_conn_set_stream_user_data(conn, id, st.get());
    if (c.remote_stream_seen) {
      c.refuse.push_back(id);
      return 0;
    }
    c.remote_stream_seen = true;
    std::lock_guard l(c.mu);
    c.incoming.push_back(std::move(st));
    c.cv.notify_all();
    return 0;
  }

  static int OnAcked(ngtcp2_conn*, int64_t, uint64_t, uint64_t len, void* ud, void* sud) {
    auto* st = static_cast<QuicStreamState*>(sud);
    if (!st) return 0;
    std::lock_guard l(st->mu);
    st->sq.Drop(len);
    st->acked_off += len;
    // A writer blocked on a full buffer is woken once a good share of it is free again.
    if (st->wwaiting) {
      size_t cap = C(ud).loop->s.send_buffer;
      size_t room = cap > st->sq.size() ? cap - st->sq.size() : 0;
      if (room >= std::min(cap / 2, kWriterRoom) || st->sq.size() == 0) {
        st->wwaiting = false;
        st->wcv.notify_all();
      }
    }
    return 0;
  }

  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                           void* sud) {
    QuicConnState& c = C(ud);
    auto* st = static_cast<QuicStreamState*>(sud);
    if (!st) return 0;
    bool local_closed;
    {
      std::lock_guard l(st->mu);
      Error e = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                    ? StreamCanceled(id, code, !st->reset_sent)
                    : core::ErrClosed;
      if (!st->rerr && !st->fin) st->rerr = e;
      if (!st->werr) st->werr = e;
      local_closed = st->closed;
      st->NotifyAll();
    }
    st->gone = true;
    if (local_closed) c.local_close = true;
    c.loop->MaybeCloseIdle(c);
    return 0;
  }

  static int OnStreamReset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t code, void*,
                           void* sud) {
    auto* st = static_cast<QuicStreamState*>(sud);
    if (!st) return 0;
    uint64_t back = 0;
    {
      std::lock_guard l(st->mu);
      if (!st->rerr) st->rerr = StreamCanceled(id, code, true);
      back = st->rq.size() + st->unreported;
      st->rq.Clear();
      st->unreported = 0;
      st->NotifyAll();
    }
    if (back > 0) ngtcp2_conn_extend_max_offset(conn, back);
    return 0;
  }

  static int OnStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void*, void* sud) {
    auto* st = static_cast<QuicStreamState*>(sud);
    if (!st) return 0;
    std::lock_guard l(st->mu);
    if (!st->werr) st->werr = StreamCanceled(id, code, true);
    st->NotifyAll();
    return 0;
  }

  static void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Rand(dest, len); }

  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
    QuicConnState& c = C(ud);
    cid->datalen = cidlen;
    Rand(cid->data, cidlen);
    Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    c.loop->Register(c, cid->data, cid->datalen);
    return 0;
  }

  static int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    QuicConnState& c = C(ud);
    std::string k(reinterpret_cast<const char*>(cid->data), cid->datalen);
    auto it = c.loop->by_cid.find(k);
    if (it != c.loop->by_cid.end() && it->second == &c) c.loop->by_cid.erase(it);
    std::erase(c.cids, k);
    return 0;
  }

  void InitCallbacks() {
    ngtcp2_callbacks& cb = callbacks;
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.handshake_completed = OnHandshakeCompleted;
    cb.handshake_confirmed = OnHandshakeConfirmed;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_stream_data = OnRecvStreamData;
    cb.acked_stream_data_offset = OnAcked;
    cb.stream_open = OnStreamOpen;
    cb.stream_close = OnStreamClose;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.rand = OnRand;
    cb.get_new_connection_id = OnNewCid;
    cb.remove_connection_id = OnRemoveCid;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.stream_reset = OnStreamReset;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.stream_stop_sending = OnStopSending;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  }

  Error Open(uint16_t want_port) {
    fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd < 0) {
      family = AF_INET;
      fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return Errorf("quic: socket: {}", std::strerror(errno));
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(want_port);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(want_port);
      len = sizeof(sockaddr_in);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return Errorf("quic: bind: {}", std::strerror(errno));
    }
    local_len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
      return Errorf("quic: getsockname: {}", std::strerror(errno));
    }
    port = FromSockaddr(reinterpret_cast<sockaddr*>(&local)).port;
    int buf = 8 << 20;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof(buf)) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof(buf));
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof(buf)) != 0) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof(buf));
    }
    int one = 1;
    (void)::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof(one));
    efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) return Errorf("quic: eventfd: {}", std::strerror(errno));
    InitCallbacks();
    return {};
  }
};

// ---- QuicStream -------------------------------------------------------------------------------

namespace {

// Waits on cv for pred, with `waiting` raised while blocked so the waker knows to notify.
template <class Pred>
bool WaitDeadline(std::condition_variable& cv, bool& waiting, std::unique_lock<std::mutex>& l,
                  const core::StreamDeadline& dl, Pred pred) {
  while (!pred()) {
    waiting = true;
    if (dl != core::kNoDeadline) {
      if (core::StreamClock::now() >= dl) {
        waiting = false;
        return false;
      }
      cv.wait_until(l, dl);
    } else {
      cv.wait(l);
    }
  }
  waiting = false;
  return true;
}

}  // namespace

QuicStream::QuicStream(std::shared_ptr<QuicLoop> loop, std::shared_ptr<QuicConnState> conn,
                       std::shared_ptr<QuicStreamState> st)
    : loop_(std::move(loop)), conn_(std::move(conn)), st_(std::move(st)) {}

QuicStream::~QuicStream() { Close(); }

Result<size_t> QuicStream::Read(void* buf, size_t n) {
  if (n == 0) return 0;
  QuicStreamState& s = *st_;
  std::unique_lock l(s.mu);
  const core::StreamDeadline& dl = s.rdl;
  bool ok = WaitDeadline(s.cv, s.rwaiting, l, dl,
                         [&] { return s.closed || s.rq.size() > 0 || s.rerr || s.fin; });
  if (s.closed) return Fail(core::ErrClosed);
  if (s.rq.size() == 0) {
    if (s.rerr) return Fail(s.rerr);
    if (s.fin) return Fail(core::ErrEOF);
    if (!ok) return Fail(core::ErrTimeout);
  }
  size_t k = s.rq.Take(static_cast<uint8_t*>(buf), n);
  s.unreported += k;
  bool kick = s.unreported >= kCreditStep;
  l.unlock();
  if (kick) loop_->Kick(conn_, st_);
  return k;
}

core::Error QuicStream::Write(const void* buf, size_t n) {
  QuicStreamState& s = *st_;
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  size_t cap = loop_->s.send_buffer;
  std::unique_lock l(s.mu);
  while (n > 0) {
    bool ok = WaitDeadline(s.wcv, s.wwaiting, l, s.wdl,
                           [&] { return s.closed || s.werr || s.sq.size() < cap; });
    if (s.closed) return core::ErrClosed;
    if (s.werr) return s.werr;
    if (!ok) return core::ErrTimeout;
    size_t k = std::min(n, cap - s.sq.size());
    s.sq.Append(p, k);
    s.end_off += k;
    p += k;
    n -= k;
    l.unlock();
    loop_->Kick(conn_, st_);
    l.lock();
  }
  return {};
}

core::Error QuicStream::Close() {
  {
    std::lock_guard l(st_->mu);
    if (st_->closed) return {};
    st_->closed = true;
    st_->credit += st_->rq.size() + st_->unreported;
    st_->unreported = 0;
    st_->rq.Clear();
    st_->NotifyAll();
  }
  loop_->Kick(conn_, st_);
  return {};
}

void QuicStream::SetReadDeadline(core::StreamDeadline t) {
  std::lock_guard l(st_->mu);
  st_->rdl = t;
  st_->NotifyAll();
}

void QuicStream::SetWriteDeadline(core::StreamDeadline t) {
  std::lock_guard l(st_->mu);
  st_->wdl = t;
  st_->NotifyAll();
}

core::AddrPort QuicStream::LocalAddr() const { return conn_->local_ap; }
core::AddrPort QuicStream::RemoteAddr() const { return conn_->remote_ap; }
int64_t QuicStream::Id() const { return st_->id; }

std::vector<std::vector<uint8_t>> QuicStream::PeerCerts() const {
  std::lock_guard l(conn_->mu);
  return conn_->peer_certs;
}

// ---- QuicConnection ---------------------------------------------------------------------------

Result<std::unique_ptr<QuicStream>> QuicConnection::OpenStream() {
  auto pr = std::make_shared<std::promise<Result<std::shared_ptr<QuicStreamState>>>>();
  auto fut = pr->get_future();
  auto c = st_;
  QuicLoop* lp = loop_.get();
  bool posted = loop_->Post([pr, c, lp] {
    if (!c->conn || c->dead || c->closing) {
      std::lock_guard l(c->mu);
      pr->set_value(Fail(c->err ? c->err : core::ErrClosed));
      return;
    }
    auto st = std::make_shared<QuicStreamState>();
    int rv = ngtcp2_conn_open_bidi_stream(c->conn, &st->id, st.get());
    if (rv != 0) {
      pr->set_value(Fail(QuicLibError("opening a stream", rv)));
      return;
    }
    c->streams[st->id] = st;
    (void)lp;
    pr->set_value(std::move(st));
  });
  if (!posted) return Fail(core::ErrClosed);
  auto r = fut.get();
  if (!r) return Fail(r.error());
  return std::make_unique<QuicStream>(loop_, st_, std::move(*r));
}

Result<std::unique_ptr<QuicStream>> QuicConnection::AcceptStream(const core::Context& ctx,
                                                                 core::Deadline until) {
  std::unique_lock l(st_->mu);
  st_->cv.wait_until(l, ctx.Token(), until, [&] { return !st_->incoming.empty() || st_->err; });
  if (!st_->incoming.empty()) {
    auto st = std::move(st_->incoming.front());
    st_->incoming.pop_front();
    return std::make_unique<QuicStream>(loop_, st_, std::move(st));
  }
  if (st_->err) return Fail(st_->err);
  if (ctx.Done()) return Fail(ctx.Err());
  return Fail(Error::Wrap("quic: the peer opened no stream in time", core::ErrTimeout));
}

void QuicConnection::Close(uint64_t app_code, std::string_view reason) {
  auto c = st_;
  QuicLoop* lp = loop_.get();
  std::string r(reason);
  loop_->Post([c, lp, app_code, r] {
    if (!c->conn || c->dead || c->closing) return;
    lp->CloseApp(*c, app_code, r, Error::New("quic: connection closed"));
  });
}

Error QuicConnection::Err() const {
  std::lock_guard l(st_->mu);
  return st_->err;
}

std::vector<std::vector<uint8_t>> QuicConnection::PeerCerts() const {
  std::lock_guard l(st_->mu);
  return st_->peer_certs;
}

core::AddrPort QuicConnection::LocalAddr() const { return st_->local_ap; }
core::AddrPort QuicConnection::RemoteAddr() const { return st_->remote_ap; }

// ---- QuicEngine -------------------------------------------------------------------------------

Result<std::unique_ptr<QuicEngine>> QuicEngine::New(QuicTlsSetup tls, QuicSettings s,
                                                    uint16_t port) {
  auto loop = std::make_shared<QuicLoop>();
  loop->tls_setup = std::move(tls);
  loop->s = s;
  if (Error e = loop->Open(port)) return Fail(e);
  QuicLoop* lp = loop.get();
  loop->thread = std::thread([lp] { lp->Run(); });
  return std::unique_ptr<QuicEngine>(new QuicEngine(std::move(loop)));
}

QuicEngine::~QuicEngine() { loop_->Stop(); }

uint16_t QuicEngine::Port() const { return loop_->port; }

size_t QuicEngine::NumConnections() const { return loop_->nconns.load(); }

Result<QuicConnection> QuicEngine::Dial(const core::Context& ctx, const core::AddrPort& addr) {
  auto c = std::make_shared<QuicConnState>();
  if (!ToSockaddr(addr, loop_->family, &c->remote, &c->remote_len)) {
    return Fail(Errorf("quic: cannot dial {}", addr.String()));
  }
  QuicLoop* lp = loop_.get();
  if (!loop_->Post([lp, c] { lp->StartClient(c); })) return Fail(core::ErrClosed);
  std::unique_lock l(c->mu);
  c->cv.wait(l, ctx.Token(), [&] { return c->established || c->err; });
  if (c->err) return Fail(c->err);
  if (!c->established) {
    Error e = ctx.Err() ? ctx.Err() : core::ErrCanceled;
    l.unlock();
    QuicConnection(loop_, c).Close(0, e.Text());
    return Fail(e);
  }
  return QuicConnection(loop_, c);
}

Result<QuicConnection> QuicEngine::Accept(const core::Context& ctx) {
  QuicLoop& lp = *loop_;
  std::unique_lock l(lp.acc_mu);
  for (;;) {
    lp.acc_cv.wait(l, ctx.Token(), [&] { return !lp.acc_q.empty() || lp.acc_closed; });
    if (!lp.acc_q.empty()) {
      auto c = std::move(lp.acc_q.front());
      lp.acc_q.pop_front();
      {
        std::lock_guard cl(c->mu);
        if (c->err) continue;
      }
      return QuicConnection(loop_, std::move(c));
    }
    if (lp.acc_closed) return Fail(core::ErrClosed);
    return Fail(ctx.Err() ? ctx.Err() : core::ErrCanceled);
  }
}

}  // namespace tandrel::net
