// Transport: what the TCP and the QUIC transports both offer the connection manager. Dial runs
// on many threads at once; Run is one task; Port any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/device_id.h"
#include "core/stream.h"
#include "net/conn.h"

namespace tandrel::net {

class Transport {
 public:
  virtual ~Transport() = default;
  // Connects to the device `did` at `addr` for `topic` and runs the opening handshake. The
  // caller owns the Conn. Ends early with the cancellation of ctx.
  virtual core::Result<ConnPtr> Dial(const core::Context& ctx, const core::DeviceId& did,
                                     const std::string& topic, const core::AddrPort& addr) = 0;
  // The local port the transport listens on.
  virtual uint16_t Port() const = 0;
  // The accept loop: emits "net:lobby" on ctx's bus for every accepted Conn. Returns when it
  // can accept no more: an error, or the cancellation of ctx.
  virtual core::Error Run(const core::Context& ctx) = 0;
};

}  // namespace tandrel::net
