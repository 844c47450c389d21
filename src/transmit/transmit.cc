// The transmission tasks of a data stream.
#include "transmit/transmit.h"

#include <algorithm>
#include <thread>
#include <vector>

#include "core/log.h"
#include "model/messages.h"
#include "transmit/messages.h"

namespace tandrel::transmit {

const core::Error& ErrInvalidRequest = core::Error::Fixed("invalid transmit request");

namespace {

int64_t MillisSince(core::Deadline start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::Clock::now() - start).count();
}

// Runs an updater on a thread of its own until `ctx` ends.
class UpdaterTask {
 public:
  UpdaterTask(const model::Uuid& tid, Progress& p, std::unique_ptr<Ticker> ticker,
              const core::Context& ctx)
      : updater_(tid, p, std::move(ticker)), thread_([this, ctx] { (void)updater_.Run(ctx); }) {}
  // The caller cancels the context first.
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  Updater updater_;
  std::jthread thread_;
};

}  // namespace

void TransmitBase::EmitTransmitFinished(const core::Context& ctx, int64_t offset,
                                        core::Deadline start, bool checkpoint) {
  auto m = std::make_shared<model::TransmitFinished>();
  m->tid = tid_;
  m->offset = offset;
  m->duration = MillisSince(start);
  m->checkpoint = checkpoint;
  ctx.Emit(m);
}

void TransmitBase::EmitTransferFinish(const core::Context& ctx, const core::Error& err) {
  auto m = std::make_shared<model::TransferFinishMsg>();
  m->tid = tid_;
  if (err) {
    m->err = "io";
    m->err_details = err.Text();
  }
  ctx.Emit(m);
}

// ---- receiving side ------------------------------------------------------------------------

IngressTransmit::IngressTransmit(model::Uuid tid, net::ConnPtr conn, model::Manifest manifest,
                                 model::DstPaths dst_paths, int64_t offset)
    : TransmitBase(tid, std::move(conn)),
      manifest_(std::move(manifest)),
      dst_paths_(std::move(dst_paths)),
      offset_(offset) {}

core::Error IngressTransmit::Run(const core::Context& ctx) {
  Writer writer(manifest_, dst_paths_);
  auto [child, cancel] = ctx.WithCancel();
  core::CancelCallback closer = child.OnCancel([c = conn_] { (void)c->Close(); });
  int64_t offset = offset_;
  const core::Deadline start = core::Clock::now();
  const int64_t total = writer.Size();
  if (offset > 0 && offset <= total) {
    // Someone may have shortened or removed a file since the offset was recorded: ask for
    // what is missing rather than leave a hole.
    const int64_t held = writer.OnDisk(offset);
    if (held != offset) {
      core::Logf("transmit {}: the destination holds {} of the {} bytes recorded", tid_.String(),
                 held, offset);
      offset = held;
    }
  }
  const int64_t length = total - offset;
  core::Logf("transmit {}: requesting {} bytes from offset {}", tid_.String(), length, offset);

  TransmitRequest req;
  req.Offset = offset;
  req.Size = length;
  core::Error err = conn_->Send(req);
  if (!err) {
    writer.SetGlobal(offset);
    // The writer keeps its first error: the copy below and the finish see it.
    (void)writer.CreatePassedEmpty();
    ProgressWriter pw(writer, offset);
    UpdaterTask updater(tid_, pw, new_ticker_(), child);
    std::vector<char> buf(kCopyBuf);
    core::Deadline last_checkpoint = start;
    int64_t checkpointed = offset;
    for (int64_t left = length; left > 0;) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      auto got = conn_->Read(buf.data(), want);
      if (!got) {
        err = got.error() == core::ErrEOF ? core::ErrUnexpectedEOF : got.error();
        break;
      }
      IoResult w = pw.Write(buf.data(), *got);
      if (w.err) {
        err = w.err;
        break;
      }
      left -= static_cast<int64_t>(*got);
      // The last bytes are recorded by "transmit:finish" below.
      const core::Deadline now = core::Clock::now();
      if (left > 0 && now - last_checkpoint >= checkpoint_every_ &&
          writer.Global() > checkpointed) {
        // Synced first: a checkpoint past the bytes on disk would resume over a hole.
        if (core::Error e = writer.Sync()) {
          err = e;
          break;
        }
        checkpointed = writer.Global();
        last_checkpoint = now;
        EmitTransmitFinished(ctx, checkpointed, start, /*checkpoint=*/true);
      }
    }
    // The offset about to be recorded must hold after a crash of the machine too; a failed
    // sync stays in writer.Err() and fails the transfer below.
    (void)writer.Sync();
    offset = writer.Global();
    cancel();
    updater.Wait();
  }

  EmitTransmitFinished(ctx, offset, start);
  if (writer.Err() || writer.Global() == total) EmitTransferFinish(ctx, writer.Err());
  cancel();
  (void)conn_->Close();
  (void)writer.Close();  // what it wrote is synced and reported above
  return err;
}

// ---- sending side --------------------------------------------------------------------------

EgressTransmit::EgressTransmit(model::Uuid tid, net::ConnPtr conn, model::Manifest manifest,
                               model::SrcPaths src_paths, int64_t offset)
    : TransmitBase(tid, std::move(conn)),
      manifest_(std::move(manifest)),
      src_paths_(std::move(src_paths)),
      offset_(offset) {}

core::Error EgressTransmit::Run(const core::Context& ctx) {
  auto [child, cancel] = ctx.WithCancel();
  core::CancelCallback closer = child.OnCancel([c = conn_] { (void)c->Close(); });
  int64_t offset = offset_;
  const core::Deadline start = core::Clock::now();
  Reader reader(manifest_, src_paths_);
  const int64_t total = reader.Size();

  TransmitRequest req;
  core::Error err = conn_->Expect(req);
  if (!err && (req.Offset < 0 || req.Offset > total || req.Size != total - req.Offset)) {
    err = ErrInvalidRequest;
  }
  if (!err) {
    core::Logf("transmit {}: sending {} bytes from offset {}", tid_.String(), req.Size,
               req.Offset);
    offset = req.Offset;
    reader.SetGlobal(req.Offset);
    ProgressReader pr(reader, req.Offset);
    UpdaterTask updater(tid_, pr, new_ticker_(), child);
    // Entries are gathered into one buffer, so that many small files still go out in large
    // writes; the last part is flushed once.
    std::vector<char> buf(kCopyBuf);
    size_t used = 0;
    int64_t taken = 0;
    for (;;) {
      IoResult r = pr.Read(buf.data() + used, buf.size() - used);
      used += r.n;
      taken += static_cast<int64_t>(r.n);
      bool last = static_cast<bool>(r.err);
      if (used == buf.size() || (last && used > 0)) {
        if (core::Error e = conn_->Write(buf.data(), used)) {
          err = e;
          break;
        }
        used = 0;
      }
      if (last) {
        if (r.err != core::ErrEOF) err = r.err;
        break;
      }
    }
    if (!err) err = conn_->Flush();
    // The receiver closes the stream once it has everything.
    if (!err) err = conn_->ExpectEnd();
    offset += taken;
    cancel();
    updater.Wait();
    if (reader.Err() && reader.Err() != core::ErrEOF) EmitTransferFinish(ctx, reader.Err());
  }

  cancel();
  (void)reader.Close();
  (void)conn_->Close();
  EmitTransmitFinished(ctx, offset, start);
  return err;
}

// ---- construction --------------------------------------------------------------------------

std::shared_ptr<EgressTransmit> NewEgressTransmit(const model::Transfer& t, net::ConnPtr conn) {
  return std::make_shared<EgressTransmit>(t.tid, std::move(conn), t.manifest,
                                          t.src_paths.value_or(model::SrcPaths{}), t.offset);
}

std::shared_ptr<IngressTransmit> NewInressTransmit(const model::Transfer& t, net::ConnPtr conn) {
  model::DstPaths dst{t.dst_top_names.value_or(model::TopNameMap{}), t.dst_dir};
  return std::make_shared<IngressTransmit>(t.tid, std::move(conn), t.manifest, std::move(dst),
                                           t.offset);
}

std::shared_ptr<TransmitBase> NewTransmit(const model::Transfer& t, net::ConnPtr conn) {
  if (t.IsOut()) return NewEgressTransmit(t, std::move(conn));
  return NewInressTransmit(t, std::move(conn));
}

}  // namespace tandrel::transmit
