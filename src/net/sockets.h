// Socket helpers shared by the TCP and the QUIC transport: converting between socket addresses
// and AddrPort, and binding one socket for IPv6 and IPv4 on all interfaces. Any thread.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "core/error.h"
#include "core/stream.h"

namespace tandrel::net {

// The address of a socket address, IPv4-mapped IPv6 addresses written as IPv4, the scope of a
// link-local address as the interface's name.
core::AddrPort AddrOf(const sockaddr* sa);

// The socket address of `addr` for a socket of `family`: AF_INET takes only IPv4 addresses,
// AF_INET6 takes both (IPv4 as mapped addresses), AF_UNSPEC gives each its own family. False
// when `addr` is not an IP address the family can reach.
bool ToSockaddr(const core::AddrPort& addr, int family, sockaddr_storage& ss, socklen_t& len);

struct BoundSocket {
  int fd = -1;
  int family = AF_INET6;  // AF_INET6 serves IPv4 too (mapped addresses)
  uint16_t port = 0;
};

// A socket of `type` (SOCK_STREAM or SOCK_DGRAM, flags such as SOCK_NONBLOCK allowed) bound to
// `port` (0: chosen by the system) on all interfaces: IPv6 with IPV6_V6ONLY switched off when
// the system allows both on one socket, else IPv4 only. The caller owns the descriptor.
core::Result<BoundSocket> BindAllInterfaces(int type, uint16_t port, const char* what);

}  // namespace tandrel::net
