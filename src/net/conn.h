// Conn: one authenticated, line-framed stream to one peer for one topic, and NetConn, the
// stream under it (a TLS-over-TCP connection or a QUIC stream). A Conn has no lock: its reading
// side and its writing side are each for one thread at a time; Close and the deadline setters
// may be called from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/device_id.h"
#include "core/io.h"
#include "core/json.h"
#include "core/stream.h"
#include "identity/identity.h"
#include "model/device.h"

namespace tandrel::net {

// A stream whose peer presented certificates in a TLS handshake.
class NetConn : public core::Stream {
 public:
  // The peer's certificates, DER. A transport whose TLS handshake has not run yet runs it
  // here (under the stream's deadlines) and returns its error.
  virtual core::Result<std::vector<identity::CertDer>> Certs() = 0;
  // Tells the peer, where the transport has a way to, that the opening handshake refused it
  // for `why` (over TLS a fatal alert: bad certificate, access denied). The caller closes the
  // stream next.
  virtual void Refuse(const core::Error& why) { (void)why; }
};

// `a` as an address of the network `net`: "udp" for QUIC, "tcp" for TLS over TCP.
inline core::AddrPort OnNet(core::AddrPort a, std::string_view net) {
  a.net = net;
  return a;
}

// The longest line a peer may send; far above the largest legal message (a manifest of 1024
// entries), so that no device on the network can make us allocate without bound.
inline constexpr size_t kMaxPeerLine = 4 << 20;

// The model refers to a device's control stream through CtlStream; a Conn is one.
class Conn final : public model::CtlStream {
 public:
  // Wraps a stream that has passed the opening handshake. The Conn owns the stream from now
  // on and closes it when destroyed.
  Conn(std::shared_ptr<NetConn> stream, core::DeviceId did, std::string topic, bool dialed);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const core::DeviceId& Did() const { return did_; }
  const std::string& Topic() const { return topic_; }
  bool Dialed() const { return dialed_; }
  // Set once, by the accepting side's handshake, when the peer has named the topic.
  void SetTopic(std::string topic) { topic_ = std::move(topic); }
  // The peer's address, with its network: for an accepted TCP connection the peer's outgoing
  // port, for QUIC its listening address.
  core::AddrPort Addr() const override { return stream_->RemoteAddr(); }

  // Writes one message as a line within 100 ms. On failure the write deadline stays set; on
  // success it is removed. Writing side.
  core::Error Send(const core::Msg& m) override;

  // Reading side. A line longer than kMaxPeerLine ends the stream with ErrLineTooLong.
  core::Result<core::MsgPtr> Receive();
  core::Error Expect(core::Msg& m);
  core::Error ExpectEnd() { return rw_.ExpectEnd(); }
  core::Result<size_t> Read(void* buf, size_t n) { return rw_.Read(buf, n); }
  core::Error ReadFull(void* buf, size_t n) { return rw_.ReadFull(buf, n); }

  // Writing side, raw bytes after the messages; Flush pushes out what is buffered.
  core::Error Write(const void* buf, size_t n) { return rw_.Write(buf, n); }
  core::Error Flush() { return rw_.Flush(); }

  // The framing object itself, for users that want its other operations.
  core::MixedReadWriter& rw() { return rw_; }
  NetConn& stream() const { return *stream_; }

  // Any thread. A zero time (core::kNoDeadline) removes the deadline.
  void SetDeadline(core::StreamDeadline t) override { stream_->SetDeadline(t); }
  void SetReadDeadline(core::StreamDeadline t) { stream_->SetReadDeadline(t); }
  void SetWriteDeadline(core::StreamDeadline t) { stream_->SetWriteDeadline(t); }
  core::Error Close() override { return stream_->Close(); }

  TANDREL_JSON_FIELDS(core::json::Field("did", &Conn::did_),
                      core::json::Field("topic", &Conn::topic_),
                      core::json::Field("dialed", &Conn::dialed_))

 private:
  core::Error Checked(core::Error e);

  std::shared_ptr<NetConn> stream_;
  core::MixedReadWriter rw_;
  core::DeviceId did_;
  std::string topic_;
  bool dialed_ = false;
};

using ConnPtr = std::shared_ptr<Conn>;

}  // namespace tandrel::net
