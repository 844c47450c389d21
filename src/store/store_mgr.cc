// Replay, stamping and writing of the journal.
#include "store/store_mgr.h"

#include <chrono>
#include <tuple>
#include <vector>

#include "model/store_finished.h"

namespace tandrel::store {

core::Result<std::unique_ptr<StoreMgr>> StoreMgr::New(const std::string& config_dir, Clock clock,
                                                      JournalFs& jfs) {
  auto store = NewFileStore(config_dir + "/events-v2", jfs);
  if (!store) return core::Fail(store.error());
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<StoreMgr>(new StoreMgr(std::move(*store), std::move(clock)));
}

StoreMgr::StoreMgr(std::unique_ptr<FileStore> store, Clock clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

core::Error StoreMgr::Run(const core::Context& ctx) {
  // The messages go to the loop a batch at a time: one hand-over, and at most one wake-up of
  // the loop, for each batch rather than for each message. Whatever ends the replay, what was
  // read before is handed over first, as it would have been one by one.
  std::vector<core::MsgPtr> batch;
  batch.reserve(kReplayBatch);
  auto hand_over = [&] { return batch.empty() || ctx.EmitAll(batch); };
  for (;;) {
    if (ctx.Done()) {
      hand_over();
      return ctx.Err();
    }
    auto m = store_->Read();
    if (!m) {
      if (m.error() == core::ErrEOF) break;
      hand_over();
      return m.error();
    }
    batch.push_back(std::move(*m));
    if (batch.size() == kReplayBatch && !hand_over()) {
      return ctx.Done() ? ctx.Err() : core::ErrClosed;
    }
  }
  if (!hand_over()) return ctx.Done() ? ctx.Err() : core::ErrClosed;
  ctx.Emit(std::make_shared<model::StoreFinished>());
  ctx.Wait();
  return ctx.Err();
}

core::Error StoreMgr::Respond(const core::MsgPtr& m) {
  if (core::As<model::StoreFinished>(m)) {
    finished_ = true;
    return {};
  }
  core::Persistent* p = core::AsPersistent(*m);
  if (p == nullptr) return core::ErrNA;
  const core::PeerMsg* peer = core::AsPeer(*m);
  const bool own = peer == nullptr || !peer->HasSource();
  if (!finished_) {
    // Replay: the stamps of own messages rise along the file; taking the larger one keeps the
    // counter from going back should an own message ever reach us out of order.
    if (own) {
      // The id alone: the time of a message not from the journal is not checked yet.
      const core::PersistentBase* stamp = p->StampFields();
      counter_ = std::max(counter_, stamp ? stamp->id : p->GetStamp().first);
    }
    return {};
  }
  core::PersistentBase* old_stamp = p->StampFields();
  std::pair<uint64_t, int64_t> before{0, 0};
  if (old_stamp) before = {old_stamp->id, old_stamp->time};
  if (own) p->SetStamp(++counter_, clock_());
  core::Error err = store_->Write(*m);
  if (err) {
    // The message is not kept: its id goes to the next one, unless its bytes may still be
    // read at the next start.
    if (own && !store_->HoldsFailedWrite()) {
      --counter_;
      if (old_stamp) std::tie(old_stamp->id, old_stamp->time) = before;
    }
  }
  if (on_written_) on_written_(*m, err);
  return err;
}

}  // namespace tandrel::store
