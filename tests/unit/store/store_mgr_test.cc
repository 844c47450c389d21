// The journal's replay runner and responder: stamps, the counter across restarts, and what is
// written.
#include "store/store_mgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/coder.h"
#include "model/store_finished.h"

namespace tandrel::store {
namespace {

namespace fs = std::filesystem;

// An own-or-peer journal message: the embedded bases give it the id, time and src fields ahead of
// text, the same shape NoteLine writes by hand.
struct Note : core::MsgOf<Note, "test:mgr_note">, core::PersistentBase, core::PeerMsgBase {
  std::string text;
  TANDREL_JSON_FIELDS(core::json::Embed<core::PersistentBase>(),
                      core::json::Embed<core::PeerMsgBase>(),
                      core::json::Field("text", &Note::text))
};

// Persistent but with no peer base, so it carries no source and the manager stamps it as its own.
struct Plain : core::MsgOf<Plain, "test:mgr_plain">, core::PersistentBase {
  TANDREL_JSON_FIELDS(core::json::Embed<core::PersistentBase>())
};

// A 44-character device id that core::NewDeviceId accepts, since SetSource below dereferences its
// result without a check.
const std::string kPeer = std::string(43, 'P') + "=";
// The clock Open hands the manager, so every live stamp has the exact time 1765000000123 that the
// tests compare.
const core::TimePoint kNow = core::TimePoint(std::chrono::milliseconds(1765000000123));

// A journal line in the store's own form, with time fixed at 7; an empty src marks the device's
// own message and kPeer a peer's. The text goes in unescaped, so callers pass plain characters
// only.
std::string NoteLine(uint64_t id, const std::string& src, const std::string& text) {
  return R"({"type":"test:mgr_note","data":{"id":)" + std::to_string(id) + R"(,"time":7,"src":")" +
         src + R"(","text":")" + text + "\"}}\n";
}

class StoreMgrTest : public ::testing::Test {
 protected:
  // Replayed lines name these types, so they must be registered before any manager decodes the
  // journal.
  void SetUp() override {
    core::Reg<Note>();
    core::Reg<Plain>();
    char tmpl[] = "/tmp/store_mgr_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // EXPECT rather than ASSERT because ASSERT cannot return a value; a failed open yields nullptr.
  std::unique_ptr<StoreMgr> Open() {
    auto m = StoreMgr::New(dir_, [] { return kNow; });
    EXPECT_TRUE(m) << m.error().Text();
    return m ? std::move(*m) : nullptr;
  }
  std::string Journal() {
    std::ifstream in(dir_ + "/events-v2.jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs the replay, hands every message it emits to Respond, as the main loop would, and
  // returns what the runner ended with once it is cancelled after "db:finished".
  core::Error Replay(StoreMgr& mgr, std::vector<core::MsgPtr>* seen = nullptr) {
    // A bus of 4, smaller than a replay batch, so the runner has to wait on the loop below while
    // it emits.
    core::Context root = core::Context::NewContext(core::Context(), 4);
    auto [ctx, cancel] = root.WithCancel();
    core::Error result;
    // The runner closes the bus once Run returns, which is what ends the Recv loop; without it the
    // test would block forever.
    std::thread runner([&, ctx = ctx] {
      result = mgr.Run(ctx);
      root.bus().Close();
    });
    // Finished must stay false for each message before Respond sees it, including StoreFinished
    // itself; cancelling right after StoreFinished makes Run end with ErrCanceled.
    while (auto m = root.bus().Recv()) {
      EXPECT_FALSE(mgr.Finished());
      EXPECT_FALSE(core::IsErr(mgr.Respond(*m)));
      if (seen) seen->push_back(*m);
      if (core::As<model::StoreFinished>(*m)) cancel();
    }
    runner.join();
    return result;
  }
  // Unstamped and without a source, so Respond treats it as a new own message.
  std::shared_ptr<Note> Own(const std::string& text) {
    auto n = std::make_shared<Note>();
    n->text = text;
    return n;
  }

  std::string dir_;
};

// An empty directory replays to StoreFinished alone, and live own messages are then numbered 1 and
// 2 and appended in order.
TEST_F(StoreMgrTest, FirstStartEmitsFinishedAndStampsFromOne) {
  auto mgr = Open();
  std::vector<core::MsgPtr> seen;
  EXPECT_EQ(Replay(*mgr, &seen), core::ErrCanceled);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(core::As<model::StoreFinished>(seen[0]));
  EXPECT_TRUE(mgr->Finished());
  EXPECT_TRUE(fs::exists(dir_ + "/events-v2.jsonl"));

  auto a = Own("a"), b = Own("b");
  EXPECT_FALSE(mgr->Respond(a));
  EXPECT_FALSE(mgr->Respond(b));
  EXPECT_EQ(a->id, 1u);
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(a->time, 1765000000123);
  EXPECT_EQ(Journal(),
            *core::DefaultCoder.Encode(*a) + "\n" + *core::DefaultCoder.Encode(*b) + "\n");
}

// Own ids 1 to 5 with a peer's 40 and 41 between them: the next own message gets 6, and the
// peer's message is written with the peer's stamp.
TEST_F(StoreMgrTest, RestartContinuesTheOwnCounter) {
  // Seven lines plus StoreFinished give the 8 messages seen; the peer's ids 40 and 41 sit between
  // own ids and must not raise the own counter.
  std::ofstream(dir_ + "/events-v2.jsonl") << NoteLine(1, "", "1") + NoteLine(2, "", "2") +
                                                  NoteLine(40, kPeer, "p") + NoteLine(3, "", "3") +
                                                  NoteLine(41, kPeer, "q") + NoteLine(4, "", "4") +
                                                  NoteLine(5, "", "5");
  auto mgr = Open();
  std::vector<core::MsgPtr> seen;
  (void)Replay(*mgr, &seen);
  ASSERT_EQ(seen.size(), 8u);
  EXPECT_EQ(core::As<Note>(seen[2])->text, "p");
  EXPECT_EQ(mgr->Counter(), 5u);
  const std::string before = Journal();

  auto own = Own("six");
  ASSERT_FALSE(mgr->Respond(own));
  EXPECT_EQ(own->id, 6u);
  auto peer = Own("from peer");
  // A message with a source keeps its id 42 and time 9, and the counter stays at 6.
  peer->SetSource(*core::NewDeviceId(kPeer));
  peer->id = 42;
  peer->time = 9;
  ASSERT_FALSE(mgr->Respond(peer));
  EXPECT_EQ(peer->id, 42u);
  EXPECT_EQ(peer->time, 9);
  EXPECT_EQ(mgr->Counter(), 6u);
  EXPECT_EQ(Journal(), before + *core::DefaultCoder.Encode(*own) + "\n" +
                           *core::DefaultCoder.Encode(*peer) + "\n");
}

// The rows share one manager and run in order, so each counter_after builds on the row before: the
// replayed 7 raises it, 3 leaves it at 7, and Plain then gets 7 + 1 = 8.
TEST_F(StoreMgrTest, WhatTheResponderDoesByMessage) {
  auto mgr = Open();
  struct Case {
    const char* name;
    core::MsgPtr msg;
    bool finished;
    core::Error want;
    uint64_t counter_after;
    bool written;
  };
  auto stamped = [&](uint64_t id) {
    auto n = Own("x");
    n->id = id;
    return n;
  };
  auto plain = std::make_shared<Plain>();
  auto reset = std::make_shared<core::Reset>();
  const std::vector<Case> cases = {
      {"not persistent", reset, false, core::ErrNA, 0, false},
      {"replayed own moves the counter", stamped(7), false, {}, 7, false},
      {"replayed own never moves it back", stamped(3), false, {}, 7, false},
      {"not persistent, live", reset, true, core::ErrNA, 7, false},
      {"persistent without a source", plain, true, {}, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // StoreFinished is sent once, at the first row that wants live handling; earlier rows are
    // handled as replay, which moves the counter but writes nothing.
    if (c.finished && !mgr->Finished()) {
      ASSERT_FALSE(mgr->Respond(std::make_shared<model::StoreFinished>()));
    }
    // Written means the file grew during this row's Respond.
    const size_t size_before = Journal().size();
    EXPECT_EQ(mgr->Respond(c.msg), c.want);
    EXPECT_EQ(mgr->Counter(), c.counter_after);
    EXPECT_EQ(Journal().size() > size_before, c.written);
  }
  EXPECT_EQ(plain->id, 8u);
}

// A write that fails is the responder's result, so the message goes no further; it uses up no
// id, keeps its old stamp, and the hook hears of it. The next message gets the id.
TEST_F(StoreMgrTest, WriteFailureIsReturnedAndUsesNoId) {
  // Fails every write with ENOSPC while full is set, and passes through to the real calls
  // otherwise.
  struct FullDisk : JournalFs {
    bool full = false;
    long Write(int fd, const void* buf, size_t n, int64_t offset) override {
      if (full) return errno = ENOSPC, -1;
      return JournalFs::Write(fd, buf, n, offset);
    }
  } disk;
  auto m = StoreMgr::New(
      dir_, [] { return kNow; }, disk);
  ASSERT_TRUE(m);
  auto& mgr = *m;
  std::vector<std::pair<std::string, bool>> heard;
  // heard ends with three entries, so the hook is called for the three notes, with the write's
  // error, and not for StoreFinished.
  mgr->OnWritten([&](const core::Msg& msg, const core::Error& err) {
    heard.emplace_back(static_cast<const Note&>(msg).text, !err);
  });
  ASSERT_FALSE(mgr->Respond(std::make_shared<model::StoreFinished>()));
  ASSERT_FALSE(mgr->Respond(Own("one")));
  disk.full = true;
  auto lost = Own("lost");
  // A failed write must leave this id alone rather than restamp it.
  lost->id = 99;  // whatever it held before
  core::Error e = mgr->Respond(lost);
  EXPECT_EQ(e.Text(), "write " + dir_ + "/events-v2.jsonl: No space left on device");
  // Still 1: the lost note used no id, so "two" below gets 2.
  EXPECT_EQ(mgr->Counter(), 1u);
  EXPECT_EQ(lost->id, 99u);
  disk.full = false;
  auto two = Own("two");
  ASSERT_FALSE(mgr->Respond(two));
  EXPECT_EQ(two->id, 2u);
  EXPECT_EQ(heard, (std::vector<std::pair<std::string, bool>>{
                       {"one", true}, {"lost", false}, {"two", true}}));
  // kNow in milliseconds, the time both written lines carry.
  const std::string t = "1765000000123";
  EXPECT_EQ(Journal(), R"({"type":"test:mgr_note","data":{"id":1,"time":)" + t +
                           R"(,"src":"","text":"one"}})" + "\n" +
                           R"({"type":"test:mgr_note","data":{"id":2,"time":)" + t +
                           R"(,"src":"","text":"two"}})" + "\n");

  (void)mgr->store().Close();
  // Once the store is closed, Respond reports an error for a new own message.
  EXPECT_TRUE(core::IsErr(mgr->Respond(Own("closed"))));
}

// The second line's data is an array, so replay stops at it with its decode error: only the first
// note reaches the loop, StoreFinished never comes, and the file is left as it was.
TEST_F(StoreMgrTest, BadLineEndsTheReplayWithItsError) {
  const std::string content = NoteLine(1, "", "1") + "{\"type\":\"test:mgr_note\",\"data\":[]}\n";
  std::ofstream(dir_ + "/events-v2.jsonl") << content;
  auto mgr = Open();
  std::vector<core::MsgPtr> seen;
  core::Error e = Replay(*mgr, &seen);
  EXPECT_TRUE(core::IsErr(e));
  EXPECT_NE(e, core::ErrCanceled);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(mgr->Finished());
  EXPECT_EQ(Journal(), content);
}

// A journal of several batches, replayed through a bus smaller than one, reaches the loop
// whole and in the file's order, then "db:finished"; the counter is the last own id.
TEST_F(StoreMgrTest, ALongReplayArrivesWholeAndInOrder) {
  // Three batches and five more, so several batches pass through the 4-slot bus.
  const int n = 3 * static_cast<int>(StoreMgr::kReplayBatch) + 5;
  std::string content;
  // Each line whose number divides by 3 is the peer's; the rest are own.
  for (int i = 1; i <= n; ++i) content += NoteLine(i, i % 3 ? "" : kPeer, std::to_string(i));
  std::ofstream(dir_ + "/events-v2.jsonl") << content;
  auto mgr = Open();
  std::vector<core::MsgPtr> seen;
  EXPECT_EQ(Replay(*mgr, &seen), core::ErrCanceled);
  ASSERT_EQ(seen.size(), static_cast<size_t>(n) + 1);
  for (int i = 0; i < n; ++i) {
    auto* note = core::As<Note>(*seen[i]);
    ASSERT_NE(note, nullptr) << i;
    ASSERT_EQ(note->text, std::to_string(i + 1));
  }
  EXPECT_TRUE(core::As<model::StoreFinished>(*seen.back()));
  // n = 3 * kReplayBatch + 5 always leaves 2 when divided by 3, so line n is own and the expected
  // counter is n.
  EXPECT_EQ(mgr->Counter(), static_cast<uint64_t>(n % 3 ? n : n - 1));
}

// The one-argument New fails when the directory is not there.
TEST_F(StoreMgrTest, OpenFailsWithoutTheDirectory) {
  auto m = StoreMgr::New(dir_ + "/nope");
  EXPECT_FALSE(m);
}

}  // namespace
}  // namespace tandrel::store
