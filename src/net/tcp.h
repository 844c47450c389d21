// TLS over TCP: the stream of one TLS connection on a TCP socket, with deadlines, and the TCP
// transport (listener, accept loop, dial). Dial runs on many threads at once; Run is one task.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/fd_wait.h"
#include "identity/identity.h"
#include "net/conn.h"
#include "net/sockets.h"
#include "net/transport.h"

namespace tandrel::net {

// Makes a TLS stream of a connected TCP socket, which it owns from now on (closed even on
// error). The TLS handshake runs at the first Certs, Read or Write, under the deadlines set by
// then. TCP keep-alive is switched on with a period of 5 s.
core::Result<std::shared_ptr<NetConn>> NewTlsOverTcp(int fd, const identity::DeviceIdentity& me,
                                                     bool server);

// Connects to addr and completes the TLS handshake as client, within 5 s. Cancelling ctx ends
// it early with ctx's error.
core::Result<std::shared_ptr<NetConn>> DialTlsOverTcp(const core::Context& ctx,
                                                      const core::AddrPort& addr,
                                                      const identity::DeviceIdentity& me);

class TcpTransport final : public Transport {
 public:
  // Listens on a system-chosen port on all interfaces (IPv6 and IPv4 where the system allows).
  static core::Result<std::unique_ptr<TcpTransport>> New(const identity::DeviceIdentity& me);
  ~TcpTransport() override;

  core::Result<ConnPtr> Dial(const core::Context& ctx, const core::DeviceId& did,
                             const std::string& topic, const core::AddrPort& addr) override;
  uint16_t Port() const override { return port_; }
  // Accepts connections and runs each one's handshakes as a task of its own, up to
  // kMaxConcurrentHandshakes at once: a peer gets at most 2 s for its TLS handshake and 500 ms
  // more for "net:open", and one that stalls holds only its own slot. Refused peers get a TLS
  // alert, are closed and logged. Running out of descriptors pauses accepting, it does not end
  // it. Returns ctx's error when cancelled.
  core::Error Run(const core::Context& ctx) override;

 private:
  TcpTransport(identity::DeviceIdentity me, int fd, uint16_t port);
  // One accepted connection: TLS and opening handshakes, then "net:lobby". A handshake task.
  void Serve(const core::Context& ctx, int fd, const core::AddrPort& from);

  identity::DeviceIdentity me_;
  int listen_fd_;
  core::FdWaiter wake_;  // wakes the accept loop when its context is cancelled
  uint16_t port_;
};

inline core::Result<std::unique_ptr<TcpTransport>> NewTcpTransport(
    const identity::DeviceIdentity& me) {
  return TcpTransport::New(me);
}

}  // namespace tandrel::net
