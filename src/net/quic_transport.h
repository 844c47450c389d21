// QuicTransport: the QUIC half of the agent's transports, on one UDP socket that serves the
// listener and every dial. Dial runs on many threads at once; Run is one task; Port any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "identity/identity.h"
#include "net/conn.h"
#include "net/quic_engine.h"
#include "net/transport.h"

namespace tandrel::net {

// How long an accepted connection may take to open its first stream before the accept loop
// gives up on it and serves the next one.
inline constexpr std::chrono::seconds kQuicFirstStreamWait{2};

// The stream under a Conn over QUIC: one bidirectional stream of a connection. Close cancels
// the stream both ways with code 1 (the connection goes once its stream is gone).
class QuicNetConn final : public NetConn {
 public:
  QuicNetConn(QuicConnection conn, std::unique_ptr<QuicStream> stream)
      : conn_(std::move(conn)), stream_(std::move(stream)) {}

  core::Result<std::vector<identity::CertDer>> Certs() override;
  core::Result<size_t> Read(void* buf, size_t n) override { return stream_->Read(buf, n); }
  core::Error Write(const void* buf, size_t n) override { return stream_->Write(buf, n); }
  core::Error Close() override;
  void SetReadDeadline(core::StreamDeadline t) override { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(core::StreamDeadline t) override { stream_->SetWriteDeadline(t); }
  core::AddrPort LocalAddr() const override { return OnNet(conn_.LocalAddr(), "udp"); }
  core::AddrPort RemoteAddr() const override { return OnNet(conn_.RemoteAddr(), "udp"); }

  QuicConnection& connection() { return conn_; }

  // While the opening handshake runs, a Close only takes note, so that a failed opening
  // closes the connection (code 6) before the peer could see its stream cancelled instead.
  void HoldClose();
  // Ends the hold; a Close asked for meanwhile happens now.
  void ReleaseClose();

 private:
  QuicConnection conn_;
  std::unique_ptr<QuicStream> stream_;
  std::mutex mu_;
  bool held_ = false;
  bool close_pending_ = false;
};

class QuicTransport final : public Transport {
 public:
  // Binds a system-chosen UDP port on all interfaces and starts the connection loop. `s` is
  // for tests; the agent uses the defaults.
  static core::Result<std::unique_ptr<QuicTransport>> New(const identity::DeviceIdentity& me,
                                                          QuicSettings s = {});
  // Stops the loop: open connections end without notice to their peers.
  ~QuicTransport() override = default;

  core::Result<ConnPtr> Dial(const core::Context& ctx, const core::DeviceId& did,
                             const std::string& topic, const core::AddrPort& addr) override;
  uint16_t Port() const override { return engine_->Port(); }
  // Takes handshaken connections and serves each as a task of its own, up to
  // kMaxConcurrentHandshakes at once: waits up to kQuicFirstStreamWait for the first stream,
  // runs the opening handshake on it, and emits "net:lobby". A failed opening closes the
  // connection with code 6 and the error's text. Returns ctx's error when cancelled.
  core::Error Run(const core::Context& ctx) override;

  QuicEngine& engine() { return *engine_; }

 private:
  QuicTransport(identity::DeviceIdentity me, std::unique_ptr<QuicEngine> engine)
      : me_(std::move(me)), engine_(std::move(engine)) {}
  // One accepted connection: its first stream, the opening handshake, "net:lobby". A handshake
  // task.
  void Serve(const core::Context& ctx, QuicConnection qc);

  identity::DeviceIdentity me_;
  std::unique_ptr<QuicEngine> engine_;
};

inline core::Result<std::unique_ptr<QuicTransport>> NewQuicTransport(
    const identity::DeviceIdentity& me) {
  return QuicTransport::New(me);
}

}  // namespace tandrel::net
