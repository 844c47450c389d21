// Replay, stamping and writing of the journal.
#include "store/store_mgr.h"

#include <chrono>

#include "model/store_finished.h"

namespace tandrel::store {

core::Result<std::unique_ptr<StoreMgr>> StoreMgr::New(const std::string& config_dir, Clock clock) {
  auto store = NewFileStore(config_dir + "/events-v2");
  if (!store) return core::Fail(store.error());
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  return std::unique_ptr<StoreMgr>(new StoreMgr(std::move(*store), std::move(clock)));
}

StoreMgr::StoreMgr(std::unique_ptr<FileStore> store, Clock clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

core::Error StoreMgr::Run(const core::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    auto m = store_->Read();
    if (!m) {
      if (m.error() == core::ErrEOF) break;
      return m.error();
    }
    if (!ctx.Emit(std::move(*m))) return ctx.Done() ? ctx.Err() : core::ErrClosed;
  }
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
    if (own) counter_ = std::max(counter_, p->GetStamp().first);
    return {};
  }
  if (own) p->SetStamp(++counter_, clock_());
  return store_->Write(*m);
}

}  // namespace tandrel::store
