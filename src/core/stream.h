// Stream: the one byte-stream interface of the agent, for TCP/TLS and QUIC streams, files and
// test pipes. A blocked Read or Write returns promptly when its deadline passes (ErrTimeout),
// when a past deadline is set from another thread, or when Close is called (ErrClosed).
// One reader and one writer may use a stream at the same time; Close and the deadline setters
// may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace tandrel::core {

using StreamClock = std::chrono::steady_clock;
using StreamDeadline = StreamClock::time_point;
inline constexpr StreamDeadline kNoDeadline{};

// An IP endpoint, as text. Zone is the IPv6 scope, when there is one. Net is the transport's
// network, "udp" (QUIC) or "tcp", or empty when unknown; it is not part of the JSON form, which
// has the three keys IP, Port and Zone.
struct AddrPort {
  std::string ip;
  uint16_t port = 0;
  std::string zone;
  std::string net = {};
  std::string String() const;  // "1.2.3.4:5", "[fe80::1%eth0]:5"
  friend bool operator==(const AddrPort&, const AddrPort&) = default;
  TANDREL_JSON_FIELDS(json::Field("IP", &AddrPort::ip), json::Field("Port", &AddrPort::port),
                      json::Field("Zone", &AddrPort::zone))
};

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads up to n bytes; at least one unless it fails. ErrEOF at the end of the stream.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  // Writes all n bytes, or fails; on failure some of them may have been written.
  virtual Error Write(const void* buf, size_t n) = 0;
  // Ends the stream both ways; a blocked Read or Write returns ErrClosed. Idempotent.
  virtual Error Close() = 0;
  // A zero deadline (kNoDeadline) means none.
  virtual void SetReadDeadline(StreamDeadline t) = 0;
  virtual void SetWriteDeadline(StreamDeadline t) = 0;
  void SetDeadline(StreamDeadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  virtual AddrPort LocalAddr() const { return {}; }
  virtual AddrPort RemoteAddr() const { return {}; }
};

}  // namespace tandrel::core
