// QuicConn: one QUIC connection, dialled or accepted, with its TLS session, its streams'
// buffers and the ngtcp2 callbacks that fill them; and QuicStreamState, the buffers of one
// stream. Internal to the QUIC engine. The loop thread runs everything marked "loop thread";
// user threads touch a stream's buffers under its mutex and the connection's shared part under
// its own.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/stream.h"
#include "net/quic_byte_queue.h"
#include "net/quic_engine.h"

namespace tandrel::net {

class QuicLoop;

// The monotonic clock in ngtcp2's units.
ngtcp2_tstamp QuicNow();

struct QuicStreamState {
  int64_t id = -1;
  std::mutex mu;
  std::condition_variable read_cv;   // the reader waits here
  std::condition_variable write_cv;  // the writer waits here
  // A thread is blocked on read_cv / write_cv; whoever wakes it clears the flag, so a busy
  // thread costs no wake-ups and a blocked one gets one.
  bool reader_waiting = false;
  bool writer_waiting = false;
  // Receiving.
  ByteQueue recv_queue;
  bool fin = false;
  core::Error read_err;          // reading can no longer succeed once recv_queue is drained
  bool taking = false;           // a reader is copying bytes it took, without the lock
  uint64_t read_unreported = 0;  // bytes read but not yet given back to flow control
  uint64_t conn_credit = 0;      // bytes to give back to the connection's window only
  // Sending.
  ByteQueue send_queue;  // from the first byte the peer has not acknowledged
  uint64_t end_offset = 0;
  core::Error write_err;
  bool appending = false;  // a writer is filling reserved room, without the lock
  bool closed = false;     // Close was called here
  core::StreamDeadline read_deadline{}, write_deadline{};
  std::atomic<bool> scheduled{false};  // on the loop's list of streams to service
  // Loop thread only.
  uint64_t acked_offset = 0;
  uint64_t sent_offset = 0;
  bool blocked = false;  // flow control or the library refused more of it this round
  bool gone = false;     // ngtcp2 has forgotten the stream
  bool reset_sent = false;
  bool wake_pending = false;  // on the loop's list of readers to wake when it goes idle

  // Under mu.
  void NotifyAll() {
    reader_waiting = writer_waiting = false;
    read_cv.notify_all();
    write_cv.notify_all();
  }
  void WakeReader() {
    if (!reader_waiting) return;
    reader_waiting = false;
    read_cv.notify_all();
  }
  // Records err as why reading and writing end (the first error stays) and wakes both.
  void Fail(const core::Error& err) {
    if (!read_err) read_err = err;
    if (!write_err) write_err = err;
    NotifyAll();
  }
};

class QuicConn {
 public:
  QuicConn(QuicLoop& loop, bool server) : loop_(&loop), server_(server) {}
  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // ---- Loop thread ----------------------------------------------------------------------
  // Creates the client side towards remote (set before); false with Err() set on failure.
  bool StartClient();
  // Creates the server side from a peer's first Initial packet (already parsed into hd).
  bool StartServer(const ngtcp2_pkt_hd& hd);
  // One packet from the peer, addressed to one of our connection ids.
  void ReadPacket(const sockaddr_storage& from, socklen_t from_len, const uint8_t* data,
                  size_t len);
  // Writes what is ready (stream data, ACKs, control frames) within the congestion window.
  // True when it stopped at the send quantum with more it could send at once.
  bool WritePackets();
  // A user thread changed this stream: flow control to give back, a Close to carry out.
  void ServiceStream(QuicStreamState& st);
  // Timers that ran out; the connection may be dead afterwards.
  void HandleExpiry(ngtcp2_tstamp now);
  ngtcp2_tstamp Expiry() const;
  // Refuses extra peer streams and carries out a close asked for by a callback.
  void RunDeferred();
  // Sends CONNECTION_CLOSE with an application code, keeping the closing period.
  void CloseWithAppError(uint64_t code, const std::string& reason, const core::Error& err);
  // Records why the connection ended and fails its streams; the first error wins.
  void Fail(const core::Error& err);
  // Drops the ngtcp2 and TLS state; the connection id routes are the loop's to remove.
  void Release();
  // Streams that ngtcp2 has forgotten leave the map.
  void ForgetGoneStreams();
  bool has_gone_streams() const { return streams_gone_; }
  // Opens a bidirectional stream for a user; an error when the connection cannot.
  core::Result<std::shared_ptr<QuicStreamState>> OpenStream();
  bool Usable() const { return conn_ != nullptr && !dead_ && !closing_; }
  bool dead() const { return dead_; }
  bool server() const { return server_; }
  bool handshake_done() const;
  std::vector<std::string>& cids() { return cids_; }

  sockaddr_storage remote{};
  socklen_t remote_len = 0;

  // ---- Shared, under mu -------------------------------------------------------------------
  mutable std::mutex mu;
  std::condition_variable_any cv;
  bool established = false;
  core::Error err;
  std::deque<std::shared_ptr<QuicStreamState>> incoming;
  std::vector<std::vector<uint8_t>> peer_certs;
  // Set before any handle exists, then read-only.
  core::AddrPort local_addr, remote_addr;

 private:
  core::Error SetupTls();
  void AfterCreate(const ngtcp2_cid& scid);
  void CloseWith(const ngtcp2_connection_close_error& ccerr, const core::Error& err);
  void CloseWithLibError(int rv, const core::Error& err);
  void MaybeCloseIdle();
  core::Error TlsFailure();
  void CapturePeerCerts();
  void SendDatagrams(const uint8_t* data, size_t len, size_t segment);

  // ngtcp2 callbacks; user_data is the QuicConn.
  static const ngtcp2_callbacks& Callbacks();
  static int OnHandshakeCompleted(ngtcp2_conn*, void* ud);
  static int OnHandshakeConfirmed(ngtcp2_conn*, void* ud);
  static int OnRecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t len, void* ud, void* stream_ud);
  static int OnStreamOpen(ngtcp2_conn* conn, int64_t id, void* ud);
  static int OnAcked(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud,
                     void* stream_ud);
  static int OnStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                           void* stream_ud);
  static int OnStreamReset(ngtcp2_conn* conn, int64_t id, uint64_t final_size, uint64_t code,
                           void* ud, void* stream_ud);
  static int OnStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void* stream_ud);
  static void OnRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*);
  static int OnNewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud);
  static int OnRemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud);

  // Loop thread only.
  QuicLoop* loop_;
  bool server_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  std::vector<std::string> cids_;
  std::map<int64_t, std::shared_ptr<QuicStreamState>> streams_;
  std::vector<int64_t> streams_to_refuse_;  // peer streams beyond the first
  bool remote_stream_seen_ = false;
  bool streams_gone_ = false;  // a stream is marked gone but still in the map
  bool dead_ = false;
  bool closing_ = false;  // CONNECTION_CLOSE sent; answering stray packets with it
  std::vector<uint8_t> close_packet_;
  ngtcp2_tstamp closing_until_ = 0;
  bool stream_closed_here_ = false;  // one of its streams was closed by a user
  bool close_requested_ = false;
  uint64_t close_code_ = 0;
  std::string close_reason_;
};

}  // namespace tandrel::net
