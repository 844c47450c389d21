// One QUIC connection: creation, TLS set-up, reading and writing packets, closing, and the
// ngtcp2 callbacks. Loop thread, except where a stream's or the connection's mutex is taken.
#include "net/quic_conn.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "identity/identity.h"
#include "net/quic_loop.h"
#include "net/sockets.h"

namespace tandrel::net {

using core::Error;
using core::Errorf;

namespace {

constexpr size_t kCidLen = 16;
// Segments of a stream's send buffer offered per packet: a packet's worth of data spans at
// most two of the buffer's blocks, and the library walks every segment it is given.
constexpr size_t kMaxStreamVecs = 2;
// A blocked writer is woken once this much of its send buffer is free again (or half of it):
// each wake-up costs a switch to its thread, which on a busy machine takes a processor from
// the loops.
constexpr size_t kWriterRoom = 1024 * 1024;
// A blocked reader is woken at once when this much has arrived.
constexpr size_t kReaderWakeBytes = 1024 * 1024;

void Rand(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_NONCE, p, n); }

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

void LogPrintf(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stderr, fmt, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

void FillSettings(const QuicSettings& s, ngtcp2_settings* st) {
  ngtcp2_settings_default(st);
  st->initial_ts = QuicNow();
  st->handshake_timeout = static_cast<ngtcp2_duration>(s.handshake_timeout.count());
  st->max_stream_window = s.stream_window * 2;
  st->max_window = s.conn_window * 2;
  st->cc_algo = NGTCP2_CC_ALGO_CUBIC;
  st->max_tx_udp_payload_size = kMaxUdpPayload;
  // An ACK every 8 packets rather than every 2 halves the receiver's packets on a bulk
  // stream; out-of-order packets are still acknowledged at once.
  st->ack_thresh = 8;
  if (std::getenv("TANDREL_QUIC_LOG")) st->log_printf = LogPrintf;
}

void FillParams(const QuicSettings& s, ngtcp2_transport_params* p, bool server) {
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

ngtcp2_path PathBetween(const QuicLoop& loop, const sockaddr_storage& remote,
                        socklen_t remote_len) {
  return ngtcp2_path{
      {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&loop.local())), loop.local_len()},
      {const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&remote)), remote_len},
      nullptr};
}

QuicConn& Self(void* ud) { return *static_cast<QuicConn*>(ud); }

}  // namespace

ngtcp2_tstamp QuicNow() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

QuicConn::~QuicConn() { Release(); }

// ---- Creation -------------------------------------------------------------------------------

Error QuicConn::SetupTls() {
  int rv =
      gnutls_init(&tls_, (server_ ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv != 0) return identity::GnutlsError(rv, "quic: gnutls_init");
  if (Error e = loop_->tls_setup()(tls_, server_)) return e;
  // Our certificates allow certificate signing only; the peer check judges them, so GnuTLS
  // must not refuse the peer's handshake signature for its key usage.
  gnutls_session_enable_compatibility_mode(tls_);
  rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls_)
               : ngtcp2_crypto_gnutls_configure_client_session(tls_);
  if (rv != 0) return Error::New("quic: configuring the TLS session failed");
  conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
    return static_cast<QuicConn*>(r->user_data)->conn_;
  };
  conn_ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

void QuicConn::AfterCreate(const ngtcp2_cid& scid) {
  loop_->Route(*this, scid.data, scid.datalen);
  local_addr = AddrOf(reinterpret_cast<const sockaddr*>(&loop_->local()));
  remote_addr = AddrOf(reinterpret_cast<const sockaddr*>(&remote));
  if (loop_->settings().keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn_, static_cast<ngtcp2_duration>(loop_->settings().keep_alive.count()));
  }
}

bool QuicConn::StartClient() {
  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  Rand(dcid.data, dcid.datalen);
  scid.datalen = kCidLen;
  Rand(scid.data, scid.datalen);
  ngtcp2_settings st;
  FillSettings(loop_->settings(), &st);
  ngtcp2_transport_params p;
  FillParams(loop_->settings(), &p, false);
  ngtcp2_path path = PathBetween(*loop_, remote, remote_len);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &Callbacks(),
                                  &st, &p, nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    Fail(QuicLibError("ngtcp2_conn_client_new", rv));
    return false;
  }
  if (Error e = SetupTls()) {
    Fail(e);
    Release();
    return false;
  }
  AfterCreate(scid);
  return true;
}

bool QuicConn::StartServer(const ngtcp2_pkt_hd& hd) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Rand(scid.data, scid.datalen);
  ngtcp2_settings st;
  FillSettings(loop_->settings(), &st);
  ngtcp2_transport_params p;
  FillParams(loop_->settings(), &p, true);
  p.original_dcid = hd.dcid;
  ngtcp2_path path = PathBetween(*loop_, remote, remote_len);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &Callbacks(), &st, &p,
                                  nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return false;
  }
  if (SetupTls()) {
    Release();
    return false;
  }
  loop_->Route(*this, hd.dcid.data, hd.dcid.datalen);
  AfterCreate(scid);
  return true;
}

bool QuicConn::handshake_done() const {
  return conn_ != nullptr && ngtcp2_conn_get_handshake_completed(conn_) != 0;
}

core::Result<std::shared_ptr<QuicStreamState>> QuicConn::OpenStream() {
  if (!Usable()) {
    std::lock_guard l(mu);
    return core::Fail(err ? err : core::ErrClosed);
  }
  auto st = std::make_shared<QuicStreamState>();
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &st->id, st.get());
  if (rv != 0) return core::Fail(QuicLibError("opening a stream", rv));
  streams_[st->id] = st;
  return st;
}

// ---- Failure and closing --------------------------------------------------------------------

void QuicConn::Fail(const Error& e) {
  {
    std::lock_guard l(mu);
    if (!err) err = e;
    cv.notify_all();
  }
  for (auto& [id, st] : streams_) {
    std::lock_guard l(st->mu);
    st->Fail(e);
  }
}

void QuicConn::Release() {
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  if (tls_) {
    identity::ForgetSession(tls_);
    gnutls_deinit(tls_);
  }
  tls_ = nullptr;
  streams_.clear();
}

void QuicConn::ForgetGoneStreams() {
  if (dead_ || !streams_gone_) return;
  std::erase_if(streams_, [](const auto& kv) { return kv.second->gone; });
  streams_gone_ = false;
}

void QuicConn::SendDatagrams(const uint8_t* data, size_t len, size_t segment) {
  loop_->Send(remote, remote_len, data, len, segment);
}

void QuicConn::CloseWith(const ngtcp2_connection_close_error& ccerr, const Error& e) {
  Fail(e);
  if (!Usable()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint8_t buf[kMaxUdpPayload];
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof(buf), &ccerr, QuicNow());
  if (n <= 0) {
    dead_ = true;
    return;
  }
  close_packet_.assign(buf, buf + n);
  closing_ = true;
  closing_until_ = QuicNow() + 3 * ngtcp2_conn_get_pto(conn_);
  SendDatagrams(close_packet_.data(), close_packet_.size(), close_packet_.size());
}

void QuicConn::CloseWithAppError(uint64_t code, const std::string& reason, const Error& e) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  CloseWith(ccerr, e);
}

void QuicConn::CloseWithLibError(int rv, const Error& e) {
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  CloseWith(ccerr, e);
}

// Why our side of the TLS handshake failed: the peer check's reason when it refused the
// peer's certificate, else the alert we send.
Error QuicConn::TlsFailure() {
  auto alert = static_cast<gnutls_alert_description_t>(ngtcp2_conn_get_tls_alert(conn_));
  if (alert == GNUTLS_A_BAD_CERTIFICATE || alert == GNUTLS_A_UNSUPPORTED_CERTIFICATE ||
      alert == GNUTLS_A_CERTIFICATE_UNKNOWN || alert == GNUTLS_A_CERTIFICATE_EXPIRED ||
      alert == GNUTLS_A_CERTIFICATE_REVOKED || alert == GNUTLS_A_CERTIFICATE_REQUIRED) {
    return identity::HandshakeError(tls_, GNUTLS_E_CERTIFICATE_ERROR);
  }
  const char* name = gnutls_alert_get_strname(alert);
  return Errorf("quic: TLS handshake failed: {}", name ? name : "unknown alert");
}

void QuicConn::MaybeCloseIdle() {
  if (!loop_->settings().close_with_last_stream || !stream_closed_here_) return;
  for (auto& [id, st] : streams_) {
    if (!st->gone) return;
  }
  if (!close_requested_) {
    close_requested_ = true;
    close_code_ = 0;
    close_reason_.clear();
  }
}

void QuicConn::RunDeferred() {
  if (!Usable()) return;
  for (int64_t id : streams_to_refuse_) {
    ngtcp2_conn_shutdown_stream(conn_, id, kQuicStreamCancelCode);
  }
  streams_to_refuse_.clear();
  if (close_requested_) {
    CloseWithAppError(close_code_, close_reason_, Error::New("quic: connection closed"));
  }
}

// ---- Reading --------------------------------------------------------------------------------

void QuicConn::ReadPacket(const sockaddr_storage& from, socklen_t from_len, const uint8_t* data,
                          size_t len) {
  if (dead_ || !conn_) return;
  if (closing_) {
    SendDatagrams(close_packet_.data(), close_packet_.size(), close_packet_.size());
    return;
  }
  ngtcp2_path path = PathBetween(*loop_, from, from_len);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, QuicNow());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn_, &e);
    Fail(PeerClosed(e));
    dead_ = true;
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    Fail(Error::New("quic: connection dropped"));
    dead_ = true;
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    CloseWithLibError(rv, TlsFailure());
  } else {
    CloseWithLibError(rv, QuicLibError("reading a packet", rv));
  }
}

// ---- Writing --------------------------------------------------------------------------------

bool QuicConn::WritePackets() {
  if (!Usable()) return false;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // The library keeps ordinary packets within the path's current size, which starts at
  // QUIC's minimum of 1200 bytes; only its path MTU probes are larger. Each packet is therefore
  // given room for kMaxUdpPayload bytes, or no probe could be written and the path would stay
  // at 1200 bytes for good.
  size_t packet_size =
      std::min(kMaxUdpPayload, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  // One round sends at most the congestion controller's send quantum. When it stops there with
  // more to send, the loop goes round again at once, reading acknowledgements on the way,
  // instead of waiting for the next one. A round that waited would leave the window partly
  // unused, lowering the delivery rate the library measures, and the library stops growing
  // the window at about three times that rate's worth of the smallest round trip: with rounds
  // that waited, a bulk stream on loopback kept a window of 30 to 80 packets for good.
  // Packets are not paced within or between rounds (ngtcp2_conn_update_pkt_tx_time is never
  // called): the library's pacing gaps are a few microseconds on a LAN, and sleeping that long
  // costs the loop a wake-up each time.
  size_t max_packets =
      std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / packet_size, 1, kMaxSendBatch);
  std::vector<QuicStreamState*> ready;
  for (auto& [id, st] : streams_) {
    if (st->gone || st->reset_sent) continue;
    st->blocked = false;
    std::lock_guard l(st->mu);
    if (st->sent_offset < st->end_offset) ready.push_back(st.get());
  }
  size_t next_ready = 0;
  uint8_t* out = loop_->tx_buffer();
  size_t batch_len = 0, batch_count = 0, segment = 0, total = 0;
  ngtcp2_tstamp ts = QuicNow();
  auto flush = [&] {
    if (batch_count > 0) SendDatagrams(out, batch_len, segment);
    batch_len = batch_count = segment = 0;
  };
  for (;;) {
    while (next_ready < ready.size() && ready[next_ready]->blocked) ++next_ready;
    QuicStreamState* st = next_ready < ready.size() ? ready[next_ready] : nullptr;
    ngtcp2_vec vec[kMaxStreamVecs];
    size_t vec_count = 0;
    int64_t stream_id = -1;
    if (st) {
      std::lock_guard l(st->mu);
      vec_count = st->send_queue.Peek(st->sent_offset - st->acked_offset, vec, kMaxStreamVecs);
      stream_id = st->id;
      if (vec_count == 0) {
        ++next_ready;
        continue;
      }
    }
    ngtcp2_ssize stream_bytes = -1;
    ngtcp2_ssize written = ngtcp2_conn_writev_stream(
        conn_, &ps.path, &pi, out + batch_len, kMaxUdpPayload, &stream_bytes,
        NGTCP2_WRITE_STREAM_FLAG_MORE, stream_id, vec, vec_count, ts);
    if (written < 0) {
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
          written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (st) st->blocked = true;
        continue;
      }
      if (written == NGTCP2_ERR_WRITE_MORE) {
        if (st) st->sent_offset += static_cast<uint64_t>(stream_bytes);
        continue;
      }
      flush();
      CloseWithLibError(static_cast<int>(written),
                        QuicLibError("writing a packet", static_cast<int>(written)));
      return false;
    }
    if (st && stream_bytes >= 0) st->sent_offset += static_cast<uint64_t>(stream_bytes);
    if (written == 0) {
      flush();
      return false;
    }
    size_t n = static_cast<size_t>(written);
    if (batch_count == 0) {
      segment = batch_len = n;
      batch_count = 1;
    } else if (n > segment) {
      // A bigger packet cannot join this batch: send the batch, start a new one with it.
      size_t keep = batch_len;
      SendDatagrams(out, keep, segment);
      std::memmove(out, out + keep, n);
      segment = batch_len = n;
      batch_count = 1;
    } else {
      batch_len += n;
      ++batch_count;
      if (n < segment) flush();  // a short packet ends a batch
    }
    ++total;
    if (batch_count >= kMaxSendBatch) flush();
    if (total >= max_packets) {
      flush();
      return true;
    }
  }
}

// ---- Streams and timers ---------------------------------------------------------------------

void QuicConn::ServiceStream(QuicStreamState& st) {
  st.scheduled = false;
  uint64_t give = 0, credit = 0;
  bool closed;
  {
    std::lock_guard l(st.mu);
    give = st.read_unreported;
    st.read_unreported = 0;
    credit = st.conn_credit;
    st.conn_credit = 0;
    closed = st.closed;
  }
  if (!Usable()) return;
  if (!st.gone && give > 0) ngtcp2_conn_extend_max_stream_offset(conn_, st.id, give);
  if (give + credit > 0) ngtcp2_conn_extend_max_offset(conn_, give + credit);
  if (closed) {
    stream_closed_here_ = true;
    if (!st.gone && !st.reset_sent) {
      st.reset_sent = true;
      ngtcp2_conn_shutdown_stream(conn_, st.id, kQuicStreamCancelCode);
    }
    MaybeCloseIdle();
  }
}

ngtcp2_tstamp QuicConn::Expiry() const {
  if (dead_ || !conn_) return 0;
  return closing_ ? closing_until_ : ngtcp2_conn_get_expiry(conn_);
}

void QuicConn::HandleExpiry(ngtcp2_tstamp now) {
  if (dead_ || !conn_) return;
  if (closing_) {
    if (now >= closing_until_) dead_ = true;
    return;
  }
  if (ngtcp2_conn_get_expiry(conn_) > now) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now);
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Fail(Error::New("quic: timeout: no recent network activity"));
    dead_ = true;
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Fail(Error::New("quic: timeout: handshake did not complete in time"));
    dead_ = true;
  } else {
    CloseWithLibError(rv, QuicLibError("handling a timer", rv));
  }
}

// ---- ngtcp2 callbacks -----------------------------------------------------------------------

void QuicConn::CapturePeerCerts() {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &n);
  std::lock_guard l(mu);
  peer_certs.clear();
  for (unsigned i = 0; i < n; ++i)
    peer_certs.emplace_back(certs[i].data, certs[i].data + certs[i].size);
}

int QuicConn::OnHandshakeCompleted(ngtcp2_conn*, void* ud) {
  QuicConn& c = Self(ud);
  if (!c.server_) return 0;  // a client waits for the server's confirmation
  c.CapturePeerCerts();
  {
    std::lock_guard l(c.mu);
    c.established = true;
  }
  if (!c.loop_->OfferAccepted(c)) {
    c.close_requested_ = true;
    c.close_code_ = kQuicOpenFailedCode;
    c.close_reason_ = "too many pending connections";
  }
  return 0;
}

int QuicConn::OnHandshakeConfirmed(ngtcp2_conn*, void* ud) {
  QuicConn& c = Self(ud);
  if (c.server_) return 0;
  c.CapturePeerCerts();
  std::lock_guard l(c.mu);
  c.established = true;
  c.cv.notify_all();
  return 0;
}

int QuicConn::OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                               const uint8_t* data, size_t len, void* ud, void* stream_ud) {
  auto* st = static_cast<QuicStreamState*>(stream_ud);
  bool drop = st == nullptr;
  if (st) {
    std::lock_guard l(st->mu);
    if (st->closed || st->read_err) {
      drop = true;
    } else {
      st->recv_queue.Append(data, len);
      if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) st->fin = true;
      // A blocked reader is woken once the loop has nothing more to do, or at once when the
      // stream ends or a good amount has piled up. Every wake-up costs a switch to the
      // reader's thread, which on a busy machine takes a processor from the loops; a bulk
      // stream's reader is woken once per kReaderWakeBytes rather than once per batch.
      if (st->reader_waiting) {
        if (st->fin || st->recv_queue.size() >= kReaderWakeBytes) {
          st->WakeReader();
        } else if (!st->wake_pending) {
          st->wake_pending = true;
          Self(ud).loop_->WakeReaderWhenIdle(st);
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

int QuicConn::OnStreamOpen(ngtcp2_conn* conn, int64_t id, void* ud) {
  QuicConn& c = Self(ud);
  if (!ngtcp2_is_bidi_stream(id)) return 0;
  auto st = std::make_shared<QuicStreamState>();
  st->id = id;
  c.streams_[id] = st;
  ngtcp2_conn_set_stream_user_data(conn, id, st.get());
  if (c.remote_stream_seen_) {
    c.streams_to_refuse_.push_back(id);
    return 0;
  }
  c.remote_stream_seen_ = true;
  std::lock_guard l(c.mu);
  c.incoming.push_back(std::move(st));
  c.cv.notify_all();
  return 0;
}

int QuicConn::OnAcked(ngtcp2_conn*, int64_t, uint64_t, uint64_t len, void* ud, void* stream_ud) {
  auto* st = static_cast<QuicStreamState*>(stream_ud);
  if (!st) return 0;
  std::lock_guard l(st->mu);
  st->send_queue.Drop(len);
  st->acked_offset += len;
  // A writer blocked on a full buffer is woken once a good share of it is free again.
  if (st->writer_waiting) {
    size_t cap = Self(ud).loop_->settings().send_buffer;
    size_t room = cap > st->send_queue.size() ? cap - st->send_queue.size() : 0;
    if (room >= std::min(cap / 2, kWriterRoom) || st->send_queue.size() == 0) {
      st->writer_waiting = false;
      st->write_cv.notify_all();
    }
  }
  return 0;
}

int QuicConn::OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                            void* stream_ud) {
  QuicConn& c = Self(ud);
  auto* st = static_cast<QuicStreamState*>(stream_ud);
  if (!st) return 0;
  bool closed_here;
  {
    std::lock_guard l(st->mu);
    Error e = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                  ? StreamCanceled(id, code, !st->reset_sent)
                  : core::ErrClosed;
    if (!st->read_err && !st->fin) st->read_err = e;
    if (!st->write_err) st->write_err = e;
    closed_here = st->closed;
    st->NotifyAll();
  }
  st->gone = true;
  c.streams_gone_ = true;
  if (closed_here) c.stream_closed_here_ = true;
  c.MaybeCloseIdle();
  return 0;
}

int QuicConn::OnStreamReset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t code, void*,
                            void* stream_ud) {
  auto* st = static_cast<QuicStreamState*>(stream_ud);
  if (!st) return 0;
  uint64_t back = 0;
  {
    std::lock_guard l(st->mu);
    if (!st->read_err) st->read_err = StreamCanceled(id, code, true);
    back = st->recv_queue.size() + st->read_unreported;
    st->recv_queue.Clear();
    st->read_unreported = 0;
    st->NotifyAll();
  }
  if (back > 0) ngtcp2_conn_extend_max_offset(conn, back);
  return 0;
}

int QuicConn::OnStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void*, void* stream_ud) {
  auto* st = static_cast<QuicStreamState*>(stream_ud);
  if (!st) return 0;
  std::lock_guard l(st->mu);
  if (!st->write_err) st->write_err = StreamCanceled(id, code, true);
  st->NotifyAll();
  return 0;
}

void QuicConn::OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Rand(dest, len); }

int QuicConn::OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  QuicConn& c = Self(ud);
  cid->datalen = cidlen;
  Rand(cid->data, cidlen);
  Rand(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c.loop_->Route(c, cid->data, cid->datalen);
  return 0;
}

int QuicConn::OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  QuicConn& c = Self(ud);
  std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c.loop_->Unroute(c, key);
  return 0;
}

const ngtcp2_callbacks& QuicConn::Callbacks() {
  static const ngtcp2_callbacks callbacks = [] {
    ngtcp2_callbacks cb{};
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
    return cb;
  }();
  return callbacks;
}

}  // namespace tandrel::net
