// Conn: the framing over an authenticated stream and its write deadline for messages.
#include "net/conn.h"

#include <chrono>

#include "core/coder.h"

namespace tandrel::net {

namespace {
constexpr auto kSendTimeout = std::chrono::milliseconds(100);
}

Conn::Conn(std::shared_ptr<NetConn> stream, core::DeviceId did, std::string topic, bool dialed)
    : stream_(std::move(stream)),
      rw_(stream_, core::PublicCoder),
      did_(std::move(did)),
      topic_(std::move(topic)),
      dialed_(dialed) {
  rw_.SetMaxLine(kMaxPeerLine);
}

Conn::~Conn() { (void)stream_->Close(); }

core::Error Conn::Send(const core::Msg& m) {
  stream_->SetWriteDeadline(core::StreamClock::now() + kSendTimeout);
  if (core::Error e = rw_.Send(m)) return e;
  stream_->SetWriteDeadline(core::kNoDeadline);
  return {};
}

core::Error Conn::Checked(core::Error e) {
  if (e.Is(core::ErrLineTooLong)) {
    // What follows the refused line is not trustworthy framing any more: end the stream.
    (void)stream_->Close();
    return core::Error::Wrap(
        fmt::format("peer line longer than {} bytes: {}", kMaxPeerLine, e.Text()), e);
  }
  return e;
}

core::Result<core::MsgPtr> Conn::Receive() {
  auto m = rw_.Receive();
  if (!m) return core::Fail(Checked(m.error()));
  return m;
}

core::Error Conn::Expect(core::Msg& m) { return Checked(rw_.Expect(m)); }

}  // namespace tandrel::net
