// Transmissions: the two tasks that run one data stream each. On the receiving device
// IngressTransmit asks for the manifest's bytes from the offset it holds and writes them; on
// the sending device EgressTransmit checks the request and streams exactly those bytes, raw.
// Both report progress once a second and record how far they got in "transmit:finish".
//
// Run runs on a task of the transmit manager's group; Cancel and SetDeadline are called from
// the main loop while Run is blocked on the stream. The task reports only by messages on the
// bus, never by touching the model.
#pragma once

#include <functional>
#include <memory>

#include "core/context.h"
#include "model/src_paths.h"
#include "model/transfer.h"
#include "net/conn.h"
#include "transmit/progress.h"

namespace tandrel::transmit {

extern const core::Error& ErrInvalidRequest;  // "invalid transmit request"

// Bytes moved per read or write of the data stream.
inline constexpr size_t kCopyBuf = 256 * 1024;
// How often, at most, a receiver syncs its destination files and journals how far they reach.
inline constexpr std::chrono::milliseconds kCheckpointInterval{1000};

using TickerFactory = std::function<std::unique_ptr<Ticker>()>;

class TransmitBase : public model::Transmitter {
 public:
  TransmitBase(model::Uuid tid, net::ConnPtr conn) : tid_(tid), conn_(std::move(conn)) {}
  // Closes the data stream; the task then ends as for a broken stream.
  void Cancel() override { (void)conn_->Close(); }
  // The stream's read and write deadline.
  void SetDeadline(core::StreamDeadline t) override { conn_->SetDeadline(t); }
  // The clock of the progress reports (one second by default); for tests.
  void SetTickerFactory(TickerFactory f) { new_ticker_ = std::move(f); }
  const model::Uuid& tid() const { return tid_; }

 protected:
  // Emits "transmit:finish" with the offset reached and the milliseconds since `start`; with
  // `checkpoint`, for a transmission that goes on.
  void EmitTransmitFinished(const core::Context& ctx, int64_t offset, core::Deadline start,
                            bool checkpoint = false);
  // Emits "transfer:finish", with err "io" and the error's text when `err` is set.
  void EmitTransferFinish(const core::Context& ctx, const core::Error& err);

  model::Uuid tid_;
  net::ConnPtr conn_;
  TickerFactory new_ticker_ = [] { return NewTicker(kInterval); };
};

// The sending side.
class EgressTransmit : public TransmitBase {
 public:
  EgressTransmit(model::Uuid tid, net::ConnPtr conn, model::Manifest manifest,
                 model::SrcPaths src_paths, int64_t offset);
  // The request's read error or ErrInvalidRequest, else the copy's result (ErrTooMuch when
  // the receiver sends more after its request).
  core::Error Run(const core::Context& ctx) override;

 private:
  model::Manifest manifest_;
  model::SrcPaths src_paths_;
  int64_t offset_;
};

// The receiving side.
class IngressTransmit : public TransmitBase {
 public:
  IngressTransmit(model::Uuid tid, net::ConnPtr conn, model::Manifest manifest,
                  model::DstPaths dst_paths, int64_t offset);
  // Resumes from the recorded offset, lowered to what the destination files on disk still
  // hold. While bytes arrive it records a checkpoint at most once per checkpoint interval,
  // each after the bytes it covers are synced to disk, so that an agent killed on the way
  // resumes from there. The request's send error, else the copy's result: a read error of
  // the stream (core::ErrUnexpectedEOF when it ended early) or the writer's error (a failed
  // sync included).
  core::Error Run(const core::Context& ctx) override;
  // For tests: the least time between two checkpoints.
  void SetCheckpointInterval(std::chrono::milliseconds d) { checkpoint_every_ = d; }

 private:
  model::Manifest manifest_;
  model::DstPaths dst_paths_;  // the writer refers to it
  int64_t offset_;
  std::chrono::milliseconds checkpoint_every_ = kCheckpointInterval;
};

std::shared_ptr<EgressTransmit> NewEgressTransmit(const model::Transfer& t, net::ConnPtr conn);
std::shared_ptr<IngressTransmit> NewInressTransmit(const model::Transfer& t, net::ConnPtr conn);
// Egress for an outgoing transfer, ingress otherwise; tid, manifest, paths and the recorded
// offset are copied from the transfer. Main loop.
std::shared_ptr<TransmitBase> NewTransmit(const model::Transfer& t, net::ConnPtr conn);

}  // namespace tandrel::transmit
