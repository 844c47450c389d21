// TransmitMgr, the responder "tx" and a runner of the application: it dials a transfer's data
// stream when the transfer is accepted, when the other device connects and after a
// transmission ended; it starts one transmission per established data stream; and it pushes a
// running stream's deadline 4 seconds on with every progress report that shows new bytes, so
// that a stalled stream dies. Respond and the handlers run on the main loop; transmissions run
// in the manager's task group.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/responder.h"
#include "core/tasks.h"
#include "model/messages.h"
#include "model/state.h"
#include "net/conn.h"
#include "net/conn_mgr.h"

namespace tandrel::transmit {

extern const core::Error& ErrTopic;  // "not a transmit topic"

// How long a data stream may go without new bytes.
inline constexpr std::chrono::seconds kStallTimeout{4};
// How often data streams that were dialled but never came are dialled again.
inline constexpr std::chrono::seconds kRedialPeriod{5};

// "transmit/" followed by the canonical text of the transfer id.
std::string topicFromTid(const model::Uuid& tid);
// The transfer id of a data-stream topic: exactly "transmit/<uuid>", else ErrTopic or the
// UUID's parse error.
core::Result<model::Uuid> tidFromTopic(std::string_view topic);

// Asks the connection manager for a connection to a device for a topic at the addresses.
using DialFn = std::function<void(const core::DeviceId& did, const std::string& topic,
                                  const std::vector<core::AddrPort>& addrs)>;
// Makes the transmission task of an established data stream.
using TransmitFactory =
    std::function<std::shared_ptr<model::Transmitter>(const model::Transfer& t, net::ConnPtr conn)>;

class TransmitMgr : public core::RespondRunner {
 public:
  TransmitMgr(DialFn dial, std::shared_ptr<model::State> state);

  // Runs the task group of the transmissions until ctx ends, and, every kRedialPeriod while
  // some data stream was dialled, puts a "transmit:redial" on the bus.
  core::Error Run(const core::Context& ctx) override;
  core::Error Respond(const core::MsgPtr& m) override;

  // The handlers; each returns no error, ErrNA or an error with the chain's meaning.
  core::Error TransferAccept(const model::TransferAcceptMsg& m);
  // A transmission ended: clear it and dial again while the transfer is active. A receiver's
  // checkpoint only pushes the deadline and goes no further (ErrSkip).
  core::Error TransmitFinished(const model::TransmitFinished& m);
  core::Error TransferStatus(const model::TransferStatusMsg& m);
  // "net:conn": a data stream is claimed and handled by Conn; any other topic is not ours.
  core::Error ConnEstablished(net::ConnMsg& m);
  // An established data stream: taken over (started or closed) unless its topic is not a
  // data-stream topic (ErrNA). A stream from any device but the transfer's other one is
  // closed with ErrPermission; one for a transfer that is missing, not accepted, finished or
  // already transmitting with ErrInconsistent.
  core::Error Conn(const net::ConnPtr& conn);
  // The other device's control stream is registered: dial every active transfer with it.
  core::Error DeviceConnected(const core::DeviceId& did, const model::CtlStream* ctl);
  // Dials again every active transfer without a transmission whose other device is
  // connected; ErrSkip, so that the reminder goes no further.
  core::Error Redial();

  // For tests: how transmissions are made, and the clock of the deadlines.
  void SetTransmitFactory(TransmitFactory f) { new_transmit_ = std::move(f); }
  void SetClock(std::function<core::StreamDeadline()> now) { now_ = std::move(now); }

 private:
  void DialTransfer(const model::Transfer& t, const model::Device& d);

  core::TaskGroup tg_;
  std::atomic<bool> dialled_{false};  // set by a dial on the main loop, taken by Run's clock
  DialFn dial_;
  std::shared_ptr<model::State> state_;
  TransmitFactory new_transmit_;
  std::function<core::StreamDeadline()> now_ = [] { return core::StreamClock::now(); };
};

std::shared_ptr<TransmitMgr> NewTransmitMgr(DialFn dial, std::shared_ptr<model::State> state);
// Dials through the connection manager, which must outlive the transmit manager.
std::shared_ptr<TransmitMgr> NewTransmitMgr(net::Dialer& conn_mgr,
                                            std::shared_ptr<model::State> state);

}  // namespace tandrel::transmit
