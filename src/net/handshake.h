// The opening handshake that turns an authenticated stream into a Conn, the same over every
// transport, and the filter of accepted peers' addresses. Called by the transports' dial and
// accept tasks; any thread, one call per stream.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "core/device_id.h"
#include "core/stream.h"
#include "net/conn.h"

namespace tandrel::net {

// The peer's device id, from the one certificate it presented (ErrCert otherwise). Runs the
// TLS handshake first on a transport that has not done it yet.
core::Result<core::DeviceId> DidFromConn(NetConn& stream);

// No error when a peer at `addr` may connect: a private or loopback address, or an IPv6
// address with a zone (link-local). ErrPublicIP otherwise, also for an empty address or any
// text that is no IP address.
core::Error EnsurePrivateIP(const core::AddrPort& addr);

// The longest topic an accepted peer may name: "transmit/" and a 36-character transfer id.
inline constexpr size_t kMaxTopic = 45;

// Dialling side: checks the peer is `did` (ErrDidMismatch), sends "net:open" for `topic` within
// 500 ms and leaves a 2 s deadline for what follows. On error the caller closes the stream.
core::Result<ConnPtr> DialerShake(std::shared_ptr<NetConn> stream, const core::DeviceId& did,
                                  const std::string& topic);

// Accepting side: filters the address, identifies the peer, expects "net:open" within 500 ms
// naming a topic of at most kMaxTopic bytes (else ErrTopicTooLong) and leaves a 2 s deadline. On
// error the caller closes the stream.
core::Result<ConnPtr> ListenerShake(std::shared_ptr<NetConn> stream);

}  // namespace tandrel::net
