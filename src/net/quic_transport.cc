// The QUIC transport: dial and accept loop over the QuicEngine, with the opening handshake.
#include "net/quic_transport.h"

#include "core/log.h"
#include "net/handshake.h"
#include "net/handshake_tasks.h"
#include "net/messages.h"

namespace tandrel::net {

using core::Error;
using core::Fail;
using core::Result;

// Dials and serves QUIC connections: each connection gets one stream wrapped in a QuicNetConn, and
// the opening handshake runs on that stream. While the handshake runs, the stream's Close is held,
// so a failed opening closes the whole connection with kQuicOpenFailedCode first, and a Close
// asked for meanwhile runs only at ReleaseClose. Run takes connections from the engine and hands
// each to Serve as a handshake task. Serve emits a LobbyMsg for each connection whose handshake
// succeeds.
Result<std::vector<identity::CertDer>> QuicNetConn::Certs() {
  auto certs = stream_->PeerCerts();
  return std::vector<identity::CertDer>(certs.begin(), certs.end());
}

Error QuicNetConn::Close() {
  {
    std::lock_guard l(mu_);
    // Held: only record the request and report success; ReleaseClose performs it later.
    if (held_) {
      close_pending_ = true;
      return {};
    }
  }
  return stream_->Close();
}

void QuicNetConn::HoldClose() {
  std::lock_guard l(mu_);
  held_ = true;
}

void QuicNetConn::ReleaseClose() {
  bool pending;
  {
    std::lock_guard l(mu_);
    held_ = false;
    pending = close_pending_;
  }
  // The stream is closed outside the lock and its error is dropped, since there is no caller to
  // report it to.
  if (pending) (void)stream_->Close();
}

Result<std::unique_ptr<QuicTransport>> QuicTransport::New(const identity::DeviceIdentity& me,
                                                          QuicSettings s) {
  // The lambda holds its own copy of the identity, so the engine's session setup does not depend
  // on the caller's `me` staying alive.
  identity::DeviceIdentity copy = me;
  auto setup = [copy](gnutls_session_t session, bool) {
    return copy.ConfigureSession(session, /*tls13_only=*/true);
  };
  auto engine = QuicEngine::New(setup, s);
  if (!engine) return Fail(engine.error());
  return std::unique_ptr<QuicTransport>(new QuicTransport(me, std::move(*engine)));
}

Result<ConnPtr> QuicTransport::Dial(const core::Context& ctx, const core::DeviceId& did,
                                    const std::string& topic, const core::AddrPort& addr) {
  auto qc = engine_->Dial(ctx, addr);
  if (!qc) return Fail(qc.error());
  auto st = qc->OpenStream();
  if (!st) {
    qc->Close(kQuicOpenFailedCode, st.error().Text());
    return Fail(st.error());
  }
  auto stream = std::make_shared<QuicNetConn>(*qc, std::move(*st));
  stream->HoldClose();
  auto conn = DialerShake(stream, did, topic);
  // The connection is closed with the failure code before ReleaseClose can cancel the stream.
  if (!conn) qc->Close(kQuicOpenFailedCode, conn.error().Text());
  stream->ReleaseClose();
  if (!conn) return Fail(conn.error());
  return conn;
}

void QuicTransport::Serve(const core::Context& ctx, QuicConnection qc) {
  auto st = qc.AcceptStream(ctx, core::Clock::now() + kQuicFirstStreamWait);
  if (!st) {
    qc.Close(kQuicOpenFailedCode, st.error().Text());
    if (!ctx.Done()) core::Logf("quic: refused {}: {}", qc.RemoteAddr().String(), st.error());
    return;
  }
  auto stream = std::make_shared<QuicNetConn>(qc, std::move(*st));
  stream->HoldClose();
  auto conn = ListenerShake(stream);
  if (!conn) qc.Close(kQuicOpenFailedCode, conn.error().Text());
  stream->ReleaseClose();
  if (!conn) {
    core::Logf("quic: refused {}: {}", qc.RemoteAddr().String(), conn.error());
    return;
  }
  // A connection the context refuses to take is closed here, since nothing else holds it.
  if (!ctx.Emit(std::make_shared<LobbyMsg>(*conn))) (void)(*conn)->Close();
}

Error QuicTransport::Run(const core::Context& ctx) {
  HandshakeTasks tasks;
  for (;;) {
    auto qc = engine_->Accept(ctx);
    if (!qc) return qc.error();
    QuicConnection conn = *qc;
    // ctx and conn are captured by value because the task outlives this loop iteration.
    if (!tasks.Start(ctx, [this, ctx, conn] { Serve(ctx, conn); })) {
      conn.Close(kQuicOpenFailedCode, ctx.Err().Text());
      return ctx.Err();
    }
  }
}

}  // namespace tandrel::net
