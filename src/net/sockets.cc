// Socket addresses and the dual-stack bind.
#include "net/sockets.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/fd_stream.h"

namespace tandrel::net {

// Converts between socket addresses and core::AddrPort, and binds one socket on all interfaces.
// AddrOf writes IPv4-mapped IPv6 addresses as plain IPv4, and writes a scope id as its interface
// name or, failing that, its number. ToSockaddr reverses this: for an AF_INET6 socket it maps IPv4
// to ::ffff:a.b.c.d, and it resolves a zone name or number to a scope id. BindAllInterfaces tries
// a dual-stack IPv6 socket first, falls back to IPv4, and reads the bound port back through
// AddrOf.
core::AddrPort AddrOf(const sockaddr* sa) {
  core::AddrPort a;
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    auto* v4 = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    a.ip = text;
    a.port = ntohs(v4->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    auto* v6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      if (v6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        // An index with no interface name is written as its decimal number, e.g. "3".
        a.zone = if_indextoname(v6->sin6_scope_id, name) != nullptr
                     ? std::string(name)
                     : std::to_string(v6->sin6_scope_id);
      }
    }
    a.ip = text;
    a.port = ntohs(v6->sin6_port);
  }
  return a;
}

bool ToSockaddr(const core::AddrPort& addr, int family, sockaddr_storage& ss, socklen_t& len) {
  // Zeroing makes bytes 0 to 9 of a mapped address zero and leaves the scope id at 0.
  ss = {};
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, addr.ip.c_str(), &v4) == 1) {
    if (family != AF_INET6) {
      auto* s = reinterpret_cast<sockaddr_in*>(&ss);
      s->sin_family = AF_INET;
      s->sin_port = htons(addr.port);
      s->sin_addr = v4;
      len = sizeof *s;
      return true;
    }
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(addr.port);
    s->sin6_addr.s6_addr[10] = 0xff;
    s->sin6_addr.s6_addr[11] = 0xff;
    std::memcpy(&s->sin6_addr.s6_addr[12], &v4, 4);
    len = sizeof *s;
    return true;
  }
  // An AF_INET socket rejects IPv6 text here; host names fail both parses.
  if (family != AF_INET && inet_pton(AF_INET6, addr.ip.c_str(), &v6) == 1) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(addr.port);
    s->sin6_addr = v6;
    if (!addr.zone.empty()) {
      unsigned idx = if_nametoindex(addr.zone.c_str());
      // Zone "eth0" resolves through the interface table; zone "3" is not a name, so atoi gives 3;
      // an unknown non-numeric zone gives 0.
      s->sin6_scope_id = idx != 0 ? idx : static_cast<unsigned>(std::atoi(addr.zone.c_str()));
    }
    len = sizeof *s;
    return true;
  }
  return false;
}

core::Result<BoundSocket> BindAllInterfaces(int type, uint16_t port, const char* what) {
  BoundSocket b;
  b.fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
  if (b.fd >= 0) {
    // Both families on one socket only where the system says so; a socket left IPv6-only
    // would silently miss every IPv4 peer.
    int off = 0;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    if (::setsockopt(b.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(b.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(b.fd);
      b.fd = -1;
    }
  }
  // Any failure of the IPv6 socket, setsockopt or bind ends up here; otherwise family stays
  // AF_INET6.
  if (b.fd < 0) {
    b.family = AF_INET;
    b.fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (b.fd < 0) return core::Fail(core::ErrnoError(what, errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(port);
    if (::bind(b.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      core::Error e = core::ErrnoError(what, errno);
      ::close(b.fd);
      return core::Fail(e);
    }
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(b.fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    core::Error e = core::ErrnoError(what, errno);
    ::close(b.fd);
    return core::Fail(e);
  }
  // With port 0, this reads back the port the system chose.
  b.port = AddrOf(reinterpret_cast<sockaddr*>(&ss)).port;
  return b;
}

}  // namespace tandrel::net
