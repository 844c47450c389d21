// QuicEngine: one UDP socket and one event-loop thread that own every QUIC connection on it,
// dialled or accepted, and hand their streams to other threads as core::Stream. Dial, Accept,
// and everything on QuicConnection and QuicStream may be called from any thread; they reach the
// loop through a command queue and a wake-up.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/stream.h"

namespace tandrel::net {

// Sets up the TLS side of a new connection (credentials, priorities, ALPN, peer check). Runs on
// the loop thread, after the QUIC glue has been installed on `session`; an error refuses the
// connection.
using QuicTlsSetup = std::function<core::Error(gnutls_session_t session, bool server)>;

struct QuicSettings {
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(2);
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(5);
  // Zero switches keep-alive off.
  std::chrono::nanoseconds keep_alive = std::chrono::milliseconds(2500);
  uint64_t stream_window = 8 << 20;  // receive window of one stream
  uint64_t conn_window = 16 << 20;   // receive window of one connection
  size_t send_buffer = 4 << 20;      // bytes a stream holds until the peer acknowledges them
  size_t max_pending_accepts = 256;  // handshaken connections waiting for Accept
  // Accepted connections still in their handshakes; a new peer's Initial beyond it is dropped
  // before any state is made for it.
  size_t max_half_open = 64;
  // Closes a connection (application code 0) once its streams are gone and one was closed here.
  bool close_with_last_stream = true;
};

// The stream error code of QuicStream::Close.
inline constexpr uint64_t kQuicStreamCancelCode = 1;
// The application error code that closes a connection whose opening failed or that found no
// room among the pending accepts.
inline constexpr uint64_t kQuicOpenFailedCode = 6;
// How long OpenStream waits for the loop.
inline constexpr std::chrono::seconds kQuicOpenStreamTimeout{2};

class QuicLoop;
class QuicConn;
struct QuicStreamState;

// One bidirectional QUIC stream. Close cancels it both ways with code 1. Deadlines as
// core::Stream says. Any thread; one reader and one writer at a time.
class QuicStream final : public core::Stream {
 public:
  QuicStream(std::shared_ptr<QuicLoop> loop, std::shared_ptr<QuicConn> conn,
             std::shared_ptr<QuicStreamState> st);
  ~QuicStream() override;

  core::Result<size_t> Read(void* buf, size_t n) override;
  core::Error Write(const void* buf, size_t n) override;
  core::Error Close() override;
  void SetReadDeadline(core::StreamDeadline t) override;
  void SetWriteDeadline(core::StreamDeadline t) override;
  core::AddrPort LocalAddr() const override;
  core::AddrPort RemoteAddr() const override;

  int64_t Id() const;
  // DER certificates the peer presented in the connection's handshake.
  std::vector<std::vector<uint8_t>> PeerCerts() const;

 private:
  std::shared_ptr<QuicLoop> loop_;
  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<QuicStreamState> st_;
};

// A handle to one QUIC connection whose handshake has completed. Copies share the connection;
// dropping the handle does not close it. Any thread.
class QuicConnection {
 public:
  QuicConnection(std::shared_ptr<QuicLoop> loop, std::shared_ptr<QuicConn> st)
      : loop_(std::move(loop)), st_(std::move(st)) {}

  // Opens a new bidirectional stream; the peer learns of it with the first bytes written. Fails
  // when the connection has ended or the loop does not answer within kQuicOpenStreamTimeout.
  core::Result<std::unique_ptr<QuicStream>> OpenStream();
  // The first bidirectional stream the peer opens; fails at `until`, when ctx is cancelled or
  // when the connection ends.
  core::Result<std::unique_ptr<QuicStream>> AcceptStream(const core::Context& ctx,
                                                         core::Deadline until);
  // Closes the connection with an application error code and reason; the peer's streams and
  // ours fail. Returns at once.
  void Close(uint64_t app_code, std::string_view reason);
  // Empty while the connection is open, else why it ended.
  core::Error Err() const;
  std::vector<std::vector<uint8_t>> PeerCerts() const;
  core::AddrPort LocalAddr() const;
  core::AddrPort RemoteAddr() const;

 private:
  std::shared_ptr<QuicLoop> loop_;
  std::shared_ptr<QuicConn> st_;
};

class QuicEngine {
 public:
  // Binds UDP port `port` (0: chosen by the system) on all interfaces, IPv6 and IPv4 on one
  // socket where the system allows it, and starts the loop thread.
  static core::Result<std::unique_ptr<QuicEngine>> New(QuicTlsSetup tls, QuicSettings s = {},
                                                       uint16_t port = 0);
  // Stops the loop and drops every connection without telling the peers.
  ~QuicEngine();
  QuicEngine(const QuicEngine&) = delete;
  QuicEngine& operator=(const QuicEngine&) = delete;

  uint16_t Port() const;
  // Dials `addr` from the engine's socket; returns once the handshake has completed. Fails on
  // the handshake timeout, a TLS failure, or cancellation of ctx.
  core::Result<QuicConnection> Dial(const core::Context& ctx, const core::AddrPort& addr);
  // The next connection a peer dialled, once its handshake has completed. Fails when ctx is
  // cancelled (ctx's error) or the engine stops (ErrClosed).
  core::Result<QuicConnection> Accept(const core::Context& ctx);
  // Live connections, and those of them still in their handshakes; for tests and diagnostics.
  size_t NumConnections() const;
  size_t NumHalfOpen() const;

 private:
  explicit QuicEngine(std::shared_ptr<QuicLoop> loop) : loop_(std::move(loop)) {}
  std::shared_ptr<QuicLoop> loop_;
};

// Turns an ngtcp2 library error code into an Error; `what` names the call.
core::Error QuicLibError(std::string_view what, int code);

}  // namespace tandrel::net
