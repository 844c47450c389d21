// The journal's responder ("db" in the chain) and its replay runner. Respond runs on the main
// loop only; Run is a task of its own that reads the file while Respond writes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/msg.h"
#include "core/responder.h"
#include "store/store.h"

namespace tandrel::store {

class StoreMgr final : public core::RespondRunner {
 public:
  using Clock = std::function<core::TimePoint()>;

  // The journal at config_dir/events-v2.jsonl; its open error makes the agent fail to start.
  // The clock stamps own messages (the system clock unless a test gives one).
  static core::Result<std::unique_ptr<StoreMgr>> New(const std::string& config_dir,
                                                     Clock clock = nullptr,
                                                     JournalFs& jfs = SystemJournalFs());

  // Replayed messages are handed to the loop this many at a time.
  static constexpr size_t kReplayBatch = 64;

  // Replays every stored message onto the bus, then emits "db:finished" and waits for the
  // end of ctx. A line that does not decode ends it with that error, after the messages
  // before it.
  core::Error Run(const core::Context& ctx) override;

  // "db:finished" ends the replay. While replaying, an own persistent message only moves the
  // counter to its stamp (never backwards); afterwards an own one is stamped with the next
  // id and the time, and every persistent message is written. Others are not applicable.
  // A write that fails is the result; the message keeps its old stamp and its id is given
  // again (unless the journal may still hold its bytes, HoldsFailedWrite).
  core::Error Respond(const core::MsgPtr& m) override;

  // Called on the main loop after each live write with the message and the write's result,
  // so that what the message changed in memory can be taken back when it was not written.
  using WriteHook = std::function<void(const core::Msg&, const core::Error&)>;
  void OnWritten(WriteHook hook) { on_written_ = std::move(hook); }

  // The replay is complete. Main loop only.
  bool Finished() const { return finished_; }
  // The id of the last own stamp given or replayed. Main loop only.
  uint64_t Counter() const { return counter_; }
  FileStore& store() { return *store_; }

 private:
  StoreMgr(std::unique_ptr<FileStore> store, Clock clock);

  std::unique_ptr<FileStore> store_;
  Clock clock_;
  uint64_t counter_ = 0;
  bool finished_ = false;
  WriteHook on_written_;
};

inline core::Result<std::unique_ptr<StoreMgr>> NewStoreMgr(const std::string& config_dir) {
  return StoreMgr::New(config_dir);
}

}  // namespace tandrel::store
