// The opening handshake and the address filter.
#include "net/handshake.h"

#include <arpa/inet.h>

#include <chrono>

#include "core/coder.h"
#include "core/io.h"
#include "net/errors.h"
#include "net/messages.h"

namespace tandrel::net {

namespace {

constexpr auto kOpenTimeout = std::chrono::milliseconds(500);
constexpr auto kAfterOpenTimeout = std::chrono::seconds(2);

bool InPrefix(const unsigned char* a, const unsigned char* prefix, int bits) {
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a[i] & mask) != (prefix[i] & mask)) return false;
  }
  return true;
}

bool PrivateOrLoopback4(const unsigned char* a) {
  static const unsigned char k10[] = {10}, k172[] = {172, 16}, k192[] = {192, 168}, k127[] = {127};
  return InPrefix(a, k10, 8) || InPrefix(a, k172, 12) || InPrefix(a, k192, 16) ||
         InPrefix(a, k127, 8);
}

}  // namespace

core::Result<core::DeviceId> DidFromConn(NetConn& stream) {
  auto certs = stream.Certs();
  if (!certs) return core::Fail(certs.error());
  if (certs->size() != 1) return core::Fail(ErrCert);
  return identity::DeviceIdFromCert((*certs)[0]);
}

core::Error EnsurePrivateIP(const core::AddrPort& addr) {
  unsigned char a4[4], a6[16];
  // A scoped (link-local) IPv6 address is on our own link. Anything else that is not a plain IP
  // literal, the empty address of a socket whose peer could not be named among them, is refused.
  bool is6 = inet_pton(AF_INET6, addr.ip.c_str(), a6) == 1;
  if (!addr.zone.empty()) return is6 ? core::Error() : ErrPublicIP;
  if (inet_pton(AF_INET, addr.ip.c_str(), a4) == 1) {
    return PrivateOrLoopback4(a4) ? core::Error() : ErrPublicIP;
  }
  if (!is6) return ErrPublicIP;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (InPrefix(a6, kMapped, 96)) return PrivateOrLoopback4(a6 + 12) ? core::Error() : ErrPublicIP;
  static const unsigned char kUla[] = {0xfc};
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (InPrefix(a6, kUla, 7) || InPrefix(a6, kLoop, 128)) return {};
  return ErrPublicIP;
}

core::Result<ConnPtr> DialerShake(std::shared_ptr<NetConn> stream, const core::DeviceId& did,
                                  const std::string& topic) {
  auto peer = DidFromConn(*stream);
  if (!peer) return core::Fail(peer.error());
  if (*peer != did) return core::Fail(ErrDidMismatch);
  auto conn = std::make_shared<Conn>(stream, did, topic, true);
  stream->SetDeadline(core::StreamClock::now() + kOpenTimeout);
  OpenMsg open;
  open.topic = topic;
  if (core::Error e = conn->rw().Send(open)) return core::Fail(e);
  stream->SetDeadline(core::StreamClock::now() + kAfterOpenTimeout);
  return conn;
}

core::Result<ConnPtr> ListenerShake(std::shared_ptr<NetConn> stream) {
  if (core::Error e = EnsurePrivateIP(stream->RemoteAddr())) return core::Fail(e);
  auto peer = DidFromConn(*stream);
  if (!peer) return core::Fail(peer.error());
  auto conn = std::make_shared<Conn>(stream, *peer, "", false);
  stream->SetDeadline(core::StreamClock::now() + kOpenTimeout);
  OpenMsg open;
  if (core::Error e = conn->Expect(open)) return core::Fail(e);
  // Every candidate opens a topic handler keyed by its topic: a peer must not be able to make
  // those keys as long as a line.
  if (open.topic.size() > kMaxTopic) return core::Fail(ErrTopicTooLong);
  stream->SetDeadline(core::StreamClock::now() + kAfterOpenTimeout);
  conn->SetTopic(std::move(open.topic));
  return conn;
}

}  // namespace tandrel::net
