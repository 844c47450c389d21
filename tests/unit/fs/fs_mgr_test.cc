// The staging manager on a temporary directory: replay, staging, completion of creates and
// accepts, deletion of a failed transfer's files.
#include "fs/fs_mgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/coder.h"
#include "core/log.h"
#include "model/errors.h"
#include "model/permission.h"
#include "model/responder.h"
#include "model/store_finished.h"
#include "store/store_mgr.h"

namespace tandrel::fs {
namespace {

namespace stdfs = std::filesystem;

// Builds a 44-character device id from one repeated character, so each test device is named by its
// letter (M is this device, P and Q are peers).
core::DeviceId Did(char c) { return *core::NewDeviceId(std::string(43, c) + "="); }

// A function-local static, so the vector exists before the sink first writes to it.
std::vector<std::string>& Logged() {
  static std::vector<std::string> lines;
  return lines;
}
void Capture(std::string_view line) { Logged().emplace_back(line); }
// Counts the captured lines that contain needle, not the number of occurrences: a line holding it
// twice counts once.
size_t LogCount(std::string_view needle) {
  size_t n = 0;
  for (const auto& l : Logged()) n += l.find(needle) != std::string::npos;
  return n;
}

// Each test gets its own context, a state for device M, an FsMgr over both and a fresh directory
// under /tmp. The log sink is switched to Capture for the length of the test.
class FsMgrTest : public ::testing::Test {
 protected:
  FsMgrTest()
      : ctx_(core::Context::NewContext(core::Context(), 16)),
        state_(model::NewState(Did('M'))),
        fs_(ctx_, state_) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array rather than a
    // string literal.
    char tmpl[] = "/tmp/tandrel-fs-XXXXXX";
    root_ = mkdtemp(tmpl);
    Logged().clear();
    prev_sink_ = core::SetLogSink(&Capture);
  }
  // The sink is restored first, so nothing logged while the directory is removed lands in Capture.
  ~FsMgrTest() override {
    core::SetLogSink(prev_sink_);
    stdfs::remove_all(root_);
  }

  // FsMgr answers ErrNA to its messages until it sees StoreFinished, which marks the end of
  // replay, so most tests call this first.
  void Enable() { ASSERT_FALSE(fs_.Respond(std::make_shared<model::StoreFinished>())); }
  // Writes size bytes of 'x' and creates any missing parent directories. The default of 4 matches
  // the sizes used in the manifests below.
  std::string File(const std::string& rel, size_t size = 4) {
    std::string p = root_ + "/" + rel;
    stdfs::create_directories(stdfs::path(p).parent_path());
    std::ofstream(p) << std::string(size, 'x');
    return p;
  }
  core::MsgPtr Add(std::vector<std::string> paths) {
    auto m = std::make_shared<StagingAdd>();
    m->paths = std::move(paths);
    return m;
  }
  // Returns the single pending message as a StagingSet and empties the list. It returns null when
  // zero or several messages are queued, so a stray extra message fails the test.
  std::shared_ptr<StagingSet> TakeSet() {
    auto& pending = ctx_.pending();
    if (pending.size() != 1) return nullptr;
    auto set = core::As<StagingSet>(pending[0]);
    pending.clear();
    return set;
  }

  core::Context ctx_;
  std::shared_ptr<model::State> state_;
  FsMgr fs_;
  std::string root_;
  core::LogSink prev_sink_;
};

TEST_F(FsMgrTest, DisabledUntilReplayFinished) {
  File("a.txt");
  auto add = Add({root_ + "/a.txt"});
  EXPECT_EQ(fs_.Respond(add), core::ErrNA);
  auto accept = std::make_shared<model::TransferAcceptMsg>();
  EXPECT_EQ(fs_.Respond(accept), core::ErrNA);
  auto create = std::make_shared<model::TransferCreateMsg>();
  create->dst_did = Did('P');
  EXPECT_EQ(fs_.Respond(create), core::ErrNA);
  // src_paths stays unset, so the create carries no sources that a later responder could act on.
  EXPECT_FALSE(create->src_paths);  // left for the model to refuse
  EXPECT_TRUE(state_->staging->entries.empty());
  EXPECT_TRUE(ctx_.pending().empty());
  Enable();
  EXPECT_FALSE(fs_.disabled());
}

TEST_F(FsMgrTest, StagingAddClear) {
  Enable();
  File("dir/x", 2);
  File("dir/y", 3);
  // The missing path is logged and skipped while the directory is still walked, and one "staging
  // add" line covers the whole call.
  EXPECT_FALSE(fs_.Respond(Add({root_ + "/missing", root_ + "/dir"})));
  EXPECT_EQ(LogCount("failed adding " + root_ + "/missing"), 1u);
  EXPECT_EQ(LogCount("staging add"), 1u);
  auto set = TakeSet();
  ASSERT_TRUE(set);
  // Entries are named relative to the parent of the added path, so root_/dir/x becomes "dir/x"
  // with its size of 2.
  EXPECT_EQ(set->staging.entries, (model::Manifest{{"dir/x", 2}, {"dir/y", 3}}));
  // src_paths maps each top-level name back to the absolute path it came from.
  EXPECT_EQ(set->staging.src_paths.at("dir"), root_ + "/dir");

  EXPECT_FALSE(fs_.Respond(std::make_shared<StagingClear>()));
  EXPECT_TRUE(ctx_.pending().empty());
  EXPECT_TRUE(state_->staging->entries.empty());
  EXPECT_TRUE(state_->staging->src_paths.empty());
}

TEST_F(FsMgrTest, StagingAddRefusesWithReasons) {
  Enable();
  File("three/a", 1);
  File("three/b", 1);
  File("three/c", 1);
  for (int i = 0; i < 1022; ++i) File("many/" + std::to_string(i), 1);
  // A NUL ends the path for the system: "\0" is the working directory, and used to be walked
  // into itself without end.
  std::string nul("\0", 1);
  // All three requests fail for different reasons, yet the call as a whole returns no error.
  ASSERT_FALSE(fs_.Respond(Add({root_ + "/three", nul, root_ + "/many"})));
  auto set = TakeSet();
  ASSERT_TRUE(set);
  // The three files fit. Adding the 1022 in "many" would make 1025, over the 1024 limit, so that
  // whole directory is refused rather than cut short.
  EXPECT_EQ(set->staging.entries.size(), 3u);  // 3 + 1022 would pass the 1024 of a manifest
  // Only "three" is recorded as a source; neither refused path appears.
  EXPECT_EQ(set->staging.src_paths.size(), 1u);
  // The NUL shows in the log as \x00, escaped like any other control byte.
  EXPECT_EQ(LogCount("staging: path [\\x00] holds a NUL byte"), 1u);
  EXPECT_EQ(LogCount("failed adding \\x00"), 1u);
  EXPECT_EQ(LogCount("staging: too many files: a transfer holds at most 1024 files"), 1u);
  EXPECT_EQ(LogCount("failed adding " + root_ + "/many"), 1u);
  // What is left still fits.
  stdfs::remove(root_ + "/many/0");
  // With one file removed, 3 + 1021 = 1024 is exactly the limit, and the add is accepted.
  ASSERT_FALSE(fs_.Respond(Add({root_ + "/many"})));
  set = TakeSet();
  ASSERT_TRUE(set);
  EXPECT_EQ(set->staging.entries.size(), 1024u);
}

TEST_F(FsMgrTest, CreateTakesTheStaging) {
  Enable();
  File("f.txt", 6);
  ASSERT_FALSE(fs_.Respond(Add({root_ + "/f.txt"})));
  ctx_.pending().clear();

  auto create = std::make_shared<model::TransferCreateMsg>();
  create->dst_did = Did('P');
  create->src_did = Did('X');  // overwritten
  // The staged manifest replaces whatever the message carried, so this entry disappears.
  create->manifest = {{"forged", 1}};
  ASSERT_FALSE(fs_.Respond(create));
  // src_did is set to this device, M, whatever the sender put there.
  EXPECT_EQ(create->src_did, Did('M'));
  EXPECT_EQ(create->dst_did, Did('P'));
  // In the canonical 8-4-4-4-12 form, index 14 holds the UUID version digit, so '4' shows a random
  // version-4 id.
  EXPECT_EQ(create->tid.String()[14], '4');
  EXPECT_EQ(create->manifest, (model::Manifest{{"f.txt", 6}}));
  ASSERT_TRUE(create->src_paths);
  EXPECT_EQ(create->src_paths->at("f.txt"), root_ + "/f.txt");
  // The create takes over the staging area, leaving it empty, and queues a StagingSet that reports
  // the empty state.
  auto set = TakeSet();
  ASSERT_TRUE(set);
  EXPECT_TRUE(set->staging.entries.empty());
  EXPECT_TRUE(state_->staging->entries.empty());

  // A create with nothing staged still succeeds. It gets a new tid, an empty manifest and an
  // src_paths map that is set but empty.
  auto second = std::make_shared<model::TransferCreateMsg>();
  ASSERT_FALSE(fs_.Respond(second));
  EXPECT_NE(second->tid, create->tid);
  EXPECT_TRUE(second->manifest.empty());
  ASSERT_TRUE(second->src_paths);
  EXPECT_TRUE(second->src_paths->empty());

  auto from_peer = std::make_shared<model::TransferCreateMsg>();
  // A create whose source is a peer is left to other responders, so FsMgr answers ErrNA.
  from_peer->SetSource(Did('P'));
  EXPECT_EQ(fs_.Respond(from_peer), core::ErrNA);
}

TEST_F(FsMgrTest, AcceptChoosesDestinationNames) {
  Enable();
  File("dst/a.txt");
  // An incoming transfer from P to M with one top-level file, "a.txt", and one top-level
  // directory, "d".
  auto t = model::NewTransfer(model::Uuid::NewV4(), Did('P'), Did('M'), {{"a.txt", 1}, {"d/x", 1}},
                              std::nullopt);
  state_->transfers.emplace(t->tid, t);
  auto accept = [&](model::Uuid tid, std::string dir) {
    auto m = std::make_shared<model::TransferAcceptMsg>();
    m->tid = tid;
    m->dst_dir = std::move(dir);
    return m;
  };
  struct Case {
    const char* name;
    std::shared_ptr<model::TransferAcceptMsg> msg;
    std::string log;
  } skipped[] = {
      {"unknown transfer", accept(model::Uuid::NewV4(), root_ + "/dst"), ""},
      {"destination is a file", accept(t->tid, root_ + "/dst/a.txt"), "expected dir: "},
      {"no destination", accept(t->tid, ""), "stat : no such file or directory"},
  };
  // Each case must give ErrSkip and leave the names unset; the unknown transfer logs nothing this
  // test checks.
  for (const auto& c : skipped) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs_.Respond(c.msg), core::ErrSkip);
    EXPECT_FALSE(c.msg->dst_top_names);
    if (!c.log.empty()) {
      EXPECT_EQ(LogCount(c.log), 1u);
    }
  }
  auto ok = accept(t->tid, root_ + "/dst");
  ASSERT_FALSE(fs_.Respond(ok));
  // "a.txt" already exists in dst, so it becomes "a (1).txt", with the suffix placed before the
  // extension; "d" is free and kept as it is.
  EXPECT_EQ(ok->dst_top_names, (model::TopNameMap{{"a.txt", "a (1).txt"}, {"d", "d"}}));
  auto peer = accept(t->tid, "");
  peer->SetSource(Did('P'));
  // A peer's accept is not resolved here, so FsMgr answers ErrNA.
  EXPECT_EQ(fs_.Respond(peer), core::ErrNA);
}

TEST_F(FsMgrTest, AcceptResolvesTheDestinationOnce) {
  Enable();
  File("other/a.txt");
  File("other/tree/x");
  stdfs::create_directories(root_ + "/elsewhere");
  stdfs::create_symlink(root_ + "/other/tree", root_ + "/elsewhere/link");
  auto t =
      model::NewTransfer(model::Uuid::NewV4(), Did('P'), Did('M'), {{"a.txt", 1}}, std::nullopt);
  state_->transfers.emplace(t->tid, t);
  auto accept = std::make_shared<model::TransferAcceptMsg>();
  accept->tid = t->tid;
  // ".." after a link is the link target's parent, not "elsewhere": the names must be free
  // there, and that is where the files go and are deleted from.
  accept->dst_dir = root_ + "/elsewhere/link/..";
  ASSERT_FALSE(fs_.Respond(accept));
  // dst_dir is rewritten to the resolved path, so the names are checked in the same directory
  // where files are later written and deleted.
  EXPECT_EQ(accept->dst_dir, root_ + "/other");
  EXPECT_EQ(accept->dst_top_names, (model::TopNameMap{{"a.txt", "a (1).txt"}}));

  auto nul = std::make_shared<model::TransferAcceptMsg>();
  nul->tid = t->tid;
  // The length argument keeps the NUL and the "/x" after it; a plain literal would end at the NUL.
  nul->dst_dir = root_ + "/other" + std::string("\0/x", 3);
  EXPECT_EQ(fs_.Respond(nul), core::ErrSkip);
  EXPECT_FALSE(nul->dst_top_names);
  EXPECT_EQ(LogCount("holds a NUL byte"), 1u);
}

// A failed incoming transfer accepted into root_/dst, with "album (1)" and "single" written.
class DeleteTest : public FsMgrTest {
 protected:
  // Sets up a transfer that was accepted with the names "album (1)" and "single", then failed with
  // an io error, and registers it in the state.
  DeleteTest() {
    Enable();
    dst_ = root_ + "/dst";
    File("dst/album (1)/a.jpg");
    File("dst/single");
    File("dst/keep");
    File("outside/precious");
    t_ = model::NewTransfer(model::Uuid::NewV4(), Did('P'), Did('M'),
                            {{"album/a.jpg", 4}, {"single", 4}}, std::nullopt);
    // Accept and Finish both return an empty error on success, so EXPECT_FALSE checks that each
    // step worked.
    EXPECT_FALSE(t_->Accept(dst_, model::TopNameMap{{"album", "album (1)"}, {"single", "single"}}));
    EXPECT_FALSE(t_->Finish("io", "reset"));
    t_->offset = 5;
    state_->transfers.emplace(t_->tid, t_);
  }
  // Sends one delete request for t_ and expects no error; the outcome is read from the message's
  // succeeded and failed lists.
  std::shared_ptr<model::TransferDeleteFilesMsg> Delete() {
    auto m = std::make_shared<model::TransferDeleteFilesMsg>();
    m->tid = t_->tid;
    EXPECT_FALSE(fs_.Respond(m));
    return m;
  }
  std::string dst_;
  std::shared_ptr<model::Transfer> t_;
};

TEST_F(DeleteTest, LinksSwappedInAreNeverFollowed) {
  // The destination itself replaced by a link to a tree holding the same names.
  File("outside/album (1)/mine.jpg");
  File("outside/single");
  // The real destination is moved aside and replaced by a directory link to "outside", which holds
  // the same top-level names.
  stdfs::rename(dst_, root_ + "/moved");
  stdfs::create_directory_symlink(root_ + "/outside", dst_);
  auto m = Delete();
  EXPECT_TRUE(m->succeeded.empty());
  // Opening the destination refuses the link, so both top-level names fail and nothing in
  // "outside" is removed.
  EXPECT_EQ(m->failed, (std::vector<std::string>{dst_ + "/album (1)", dst_ + "/single"}));
  EXPECT_TRUE(stdfs::exists(root_ + "/outside/album (1)/mine.jpg"));
  EXPECT_TRUE(stdfs::exists(root_ + "/outside/single"));
  EXPECT_EQ(LogCount("delete files: open " + dst_ + ": is a symbolic link"), 1u);
}

TEST_F(DeleteTest, LinksInsideAreRemovedNotFollowed) {
  // The transfer's directory replaced by a link, and a link inside a directory it wrote.
  stdfs::remove_all(dst_ + "/album (1)");
  // The directory the transfer wrote is now a link. It must go as a link, with its target left
  // alone.
  stdfs::create_directory_symlink(root_ + "/outside", dst_ + "/album (1)");
  stdfs::remove(dst_ + "/single");
  stdfs::create_directories(dst_ + "/single/deeper");
  stdfs::create_directory_symlink(root_ + "/outside", dst_ + "/single/deeper/out");
  auto m = Delete();
  EXPECT_EQ(m->succeeded, std::vector<std::string>{dst_ + "/album (1)"});
  // "single" was planned as a file; now it is a directory that is not empty.
  EXPECT_EQ(m->failed, std::vector<std::string>{dst_ + "/single"});
  // symlink_status looks at the link itself; exists on a plain path would follow it to "outside".
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dst_ + "/album (1)")));
  EXPECT_TRUE(stdfs::exists(root_ + "/outside/precious"));
  EXPECT_TRUE(stdfs::exists(dst_ + "/keep"));

  // As a directory in the plan, its tree goes, the link in it without its target.
  t_->manifest = {{"single/x", 4}};
  // With "single/x" in the manifest, "single" is a directory. Its whole tree is deleted, and the
  // inner link is removed without being followed.
  auto again = Delete();
  EXPECT_EQ(again->succeeded, std::vector<std::string>{dst_ + "/single"});
  EXPECT_FALSE(stdfs::exists(dst_ + "/single"));
  EXPECT_TRUE(stdfs::exists(root_ + "/outside/precious"));
}

TEST_F(DeleteTest, DestinationGoneOrNotClean) {
  // With the destination gone, a directory top counts as already deleted, while a file top counts
  // as failed.
  stdfs::remove_all(dst_);
  auto m = Delete();
  EXPECT_EQ(m->succeeded, std::vector<std::string>{dst_ + "/album (1)"});  // a tree: gone
  EXPECT_EQ(m->failed, std::vector<std::string>{dst_ + "/single"});        // a file: missing
  File("dst/album (1)/a.jpg");
  // This path leads to the same directory through "..", but it is refused because it is not in
  // clean form. Both names fail and the file stays.
  t_->dst_dir = root_ + "/outside/../dst";
  auto unclean = Delete();
  EXPECT_TRUE(unclean->succeeded.empty());
  EXPECT_EQ(unclean->failed.size(), 2u);
  EXPECT_TRUE(stdfs::exists(dst_ + "/album (1)/a.jpg"));
}

TEST_F(FsMgrTest, DeleteFilesOfFailedTransfer) {
  Enable();
  std::string dst = root_ + "/dst";
  File("dst/d (1)/x");
  File("dst/f (1).txt");
  File("dst/keep.txt");
  auto t = model::NewTransfer(model::Uuid::NewV4(), Did('P'), Did('M'),
                              {{"d/x", 4}, {"f.txt", 4}, {"later", 4}}, std::nullopt);
  ASSERT_FALSE(t->Accept(
      dst, model::TopNameMap{{"d", "d (1)"}, {"f.txt", "f (1).txt"}, {"later", "later"}}));
  ASSERT_FALSE(t->Finish("io", "reset"));
  // Of the 4-byte files d/x, f.txt and later, only the first two are deleted below.
  t->offset = 6;
  state_->transfers.emplace(t->tid, t);
  auto del = [&] {
    auto m = std::make_shared<model::TransferDeleteFilesMsg>();
    m->tid = t->tid;
    return m;
  };

  auto first = del();
  ASSERT_FALSE(fs_.Respond(first));
  // The files are removed under their destination names, and keep.txt, which the transfer never
  // wrote, stays.
  EXPECT_EQ(first->succeeded, (std::vector<std::string>{dst + "/d (1)", dst + "/f (1).txt"}));
  EXPECT_TRUE(first->failed.empty());
  EXPECT_FALSE(stdfs::exists(dst + "/d (1)"));
  EXPECT_FALSE(stdfs::exists(dst + "/f (1).txt"));
  EXPECT_TRUE(stdfs::exists(dst + "/keep.txt"));

  // On a repeat, the missing directory counts as deleted while the missing file counts as failed.
  auto again = del();
  ASSERT_FALSE(fs_.Respond(again));
  EXPECT_EQ(again->succeeded, std::vector<std::string>{dst + "/d (1)"});
  EXPECT_EQ(again->failed, std::vector<std::string>{dst + "/f (1).txt"});

  // A message that already carries results is not run a second time.
  EXPECT_EQ(fs_.Respond(first), core::ErrSkip);  // already carries results
  auto unknown = del();
  unknown->tid = model::Uuid::NewV4();
  EXPECT_EQ(fs_.Respond(unknown), core::ErrSkip);

  // A destination name that would resolve to the destination itself is refused outright.
  (*t->dst_top_names)["d"] = ".";
  // A top name of "." is refused before anything is touched, so keep.txt survives.
  EXPECT_EQ(fs_.Respond(del()), model::ErrMissingInfo);
  EXPECT_TRUE(stdfs::exists(dst + "/keep.txt"));
  (*t->dst_top_names)["d"] = "d (1)";

  // A relative dst_dir gives ErrDeleteInvariant, and the file at the absolute path stays.
  t->dst_dir = "dst";
  File("dst/d (1)/x");
  EXPECT_EQ(fs_.Respond(del()), ErrDeleteInvariant);
  EXPECT_TRUE(stdfs::exists(dst + "/d (1)/x"));

  // With its error cleared the transfer no longer counts as failed, so deleting its files is
  // refused as the wrong state.
  t->err.clear();
  EXPECT_EQ(fs_.Respond(del()), model::ErrWrongState);
}

TEST(StagingMessages, Forms) {
  RegisterMessages();
  StagingSet set;
  // An empty StagingSet writes its list and map as [] and {}.
  EXPECT_EQ(*core::DefaultCoder.Encode(set),
            R"({"type":"staging:set","data":{"entries":[],"src_paths":{}}})");
  auto add = core::DefaultCoder.Decode(R"({"type":"staging:add","data":{"paths":["/a","b"]}})");
  ASSERT_TRUE(add);
  EXPECT_EQ(core::As<StagingAdd>(*add)->paths, (std::vector<std::string>{"/a", "b"}));
  // An empty paths vector encodes as null, not [].
  EXPECT_EQ(*core::DefaultCoder.Encode(StagingAdd()),
            R"({"type":"staging:add","data":{"paths":null}})");
  auto clear = core::DefaultCoder.Decode(R"({"type":"staging:clear","data":{}})");
  ASSERT_TRUE(clear);
  EXPECT_TRUE(core::As<StagingClear>(*clear));
  // PublicCoder writes null data for StagingSet, since its fields are not published.
  EXPECT_EQ(core::PublicCoder.Encode(set).value(), R"({"type":"staging:set","data":null})");
}

}  // namespace
}  // namespace tandrel::fs

namespace tandrel::fs {
namespace {

// The chain up to the journal, on a disk that fills up: a message the journal cannot hold
// changes nothing in memory and uses up no id; once there is room again the same request works.
class FullDiskChain : public FsMgrTest {
 protected:
  // A journal file layer whose writes fail with ENOSPC while full is set, the way write(2) does on
  // a full disk.
  struct Disk : store::JournalFs {
    bool full = false;
    long Write(int fd, const void* buf, size_t n, int64_t offset) override {
      // The comma operator sets errno first and then returns -1, so the caller sees a failed write
      // with a reason.
      if (full) return errno = ENOSPC, -1;
      return JournalFs::Write(fd, buf, n, offset);
    }
  };

  // Opens the store on root_ through disk_ and reports each journal result to the state. It then
  // chains fs, perm, model and db in that order, and ends replay through the whole chain.
  FullDiskChain() {
    auto db = store::StoreMgr::New(root_, nullptr, disk_);
    EXPECT_TRUE(db);
    db_ = std::move(*db);
    // JournalResult is told the write succeeded when err is empty.
    db_->OnWritten([state = state_](const core::Msg& m, const core::Error& err) {
      state->JournalResult(m, !err);
    });
    chain_.Add("fs", fs_)
        .Add("perm", model::NewPermissionMgr(state_))
        .Add("model", model::NewResponder(ctx_, state_))
        .Add("db", *db_);
    auto done = std::make_shared<model::StoreFinished>();
    EXPECT_FALSE(chain_.Respond(done));
    ctx_.pending().clear();  // the first start's app:init and device:identify
  }
  // Passes what the chain queued through it, as the main loop does; the types that came out.
  std::vector<std::string> Drain() {
    std::vector<std::string> shown;
    // Messages are taken from the front, so they are handled in the order they were queued, and
    // anything queued while handling is drained too.
    while (!ctx_.pending().empty()) {
      auto m = ctx_.pending().front();
      ctx_.pending().erase(ctx_.pending().begin());
      // A message counts as shown when its result is not a real failure, so ErrNA counts but
      // ErrSkip and errors do not.
      if (!core::IsErr(chain_.Respond(m))) shown.emplace_back(m->TypeId());
    }
    return shown;
  }

  Disk disk_;
  std::unique_ptr<store::StoreMgr> db_;
  core::SerialResponder chain_;
};

TEST_F(FullDiskChain, NothingChangesUntilTheJournalHoldsIt) {
  File("photo.jpg", 5);
  ASSERT_FALSE(core::IsErr(chain_.Respond(Add({root_ + "/photo.jpg"}))));
  Drain();
  // The journal counter is noted so the test can show that failed writes use up no id.
  const uint64_t counter = db_->Counter();
  auto t = model::NewTransfer(model::Uuid::NewV4(), Did('P'), Did('M'), {{"a", 1}}, std::nullopt);
  state_->transfers.emplace(t->tid, t);
  std::string dst = root_ + "/dst";
  stdfs::create_directories(dst);
  const model::DeviceInfo me_before = state_->me.info;

  disk_.full = true;
  auto create = std::make_shared<model::TransferCreateMsg>();
  create->dst_did = Did('P');
  auto accept = std::make_shared<model::TransferAcceptMsg>();
  accept->tid = t->tid;
  accept->dst_dir = dst;
  auto identify = std::make_shared<model::DeviceIdentifyMsg>();
  identify->info = {"New", "Ann", "imac", "red"};
  auto peer_identify = std::make_shared<model::DeviceIdentifyMsg>();
  peer_identify->SetSource(Did('Q'));
  peer_identify->info = {"Peer", "Ann", "imac", "red"};
  auto finish = std::make_shared<model::TransferFinishMsg>();
  finish->tid = t->tid;
  for (const core::MsgPtr& m :
       std::vector<core::MsgPtr>{create, accept, identify, peer_identify, finish}) {
    SCOPED_TRACE(m->TypeId());
    // Each message fails with the journal's write error, passed unchanged back through the chain.
    EXPECT_EQ(chain_.Respond(m).Text(),
              "write " + root_ + "/events-v2.jsonl: No space left on device");
  }
  // The create's queued empty StagingSet fails too, so nothing comes out.
  EXPECT_TRUE(Drain().empty());  // the empty staging:set of the create is not shown
  EXPECT_EQ(state_->staging->entries, (model::Manifest{{"photo.jpg", 5}}));
  EXPECT_EQ(state_->transfers.size(), 1u);
  EXPECT_EQ(t->stage, model::TransferStage::kCreated);
  EXPECT_FALSE(t->dst_top_names);
  EXPECT_EQ(state_->me.info, me_before);
  EXPECT_FALSE(state_->devices.contains(Did('Q')));
  // No id was consumed by the five failed writes.
  EXPECT_EQ(db_->Counter(), counter);

  disk_.full = false;
  auto again = std::make_shared<model::TransferCreateMsg>();
  again->dst_did = Did('P');
  ASSERT_FALSE(chain_.Respond(again));
  // The first write after recovery takes the very next id.
  EXPECT_EQ(again->id, counter + 1);
  EXPECT_EQ(again->manifest, (model::Manifest{{"photo.jpg", 5}}));
  EXPECT_EQ(Drain(), std::vector<std::string>{"staging:set"});
  EXPECT_TRUE(state_->staging->entries.empty());
  EXPECT_EQ(state_->transfers.size(), 2u);
  // FsMgr set names on this message during the failed attempt. They are cleared so the retry works
  // like a new request.
  accept->dst_top_names.reset();
  ASSERT_FALSE(chain_.Respond(accept));
  EXPECT_EQ(t->stage, model::TransferStage::kActive);
}

}  // namespace
}  // namespace tandrel::fs
