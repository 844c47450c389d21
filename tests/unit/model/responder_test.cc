// The transfer state machine, permission rules, deletion plans, device identification,
// suggested identity and first-start initialisation.
#include "model/responder.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "model/errors.h"
#include "model/permission.h"
#include "model/store_finished.h"
#include "model/suggested.h"
#include "test_util.h"

namespace tandrel::model {
namespace {

using testing::Did;
using testing::LogCapture;

// A transfer's stage, or kAbsent for one the state does not hold.
enum class St { kAbsent, kCreated, kActive, kFinished, kRemoved };

// Maps the model's stage onto the test enum; a missing transfer is kAbsent, and the trailing
// return covers stage values outside the switch.
St StateOf(const State& s, const Uuid& tid) {
  auto t = s.GetTransfer(tid);
  if (!t) return St::kAbsent;
  switch ((*t)->stage) {
    case TransferStage::kCreated:
      return St::kCreated;
    case TransferStage::kActive:
      return St::kActive;
    case TransferStage::kFinished:
      return St::kFinished;
    case TransferStage::kRemoved:
      return St::kRemoved;
  }
  return St::kAbsent;
}

// The Responder and the PermissionMgr share one State for device M, so transfers inserted by Bring
// are visible to both.
class Fixture : public ::testing::Test {
 protected:
  // Members initialise in declaration order: ctx_ and state_ are built before model_ and perm_,
  // which take them.
  Fixture()
      : ctx_(core::Context::NewContext(core::Context(), 16)),
        state_(NewState(Did('M'))),
        model_(ctx_, state_),
        perm_(state_) {}

  // An incoming transfer from peer P, of one 10-byte file, in the given state.
  void Bring(St st) {
    // Stages are reached by calling the real transitions in order (Accept, Finish, Remove) and
    // stopping at the requested one, so the transfer is consistent with a real run. An ASSERT
    // failure only returns from Bring.
    if (st == St::kAbsent) return;
    auto t = NewTransfer(tid_, Did('P'), Did('M'), {{"a", 10}}, std::nullopt);
    state_->transfers.emplace(tid_, t);
    if (st == St::kCreated) return;
    ASSERT_FALSE(t->Accept("/d", TopNameMap{{"a", "a"}}));
    if (st == St::kActive) return;
    ASSERT_FALSE(t->Finish("", ""));
    if (st == St::kFinished) return;
    ASSERT_FALSE(t->Remove());
  }

  // Permission runs first; ErrNA means the permission manager has no opinion on the message, so it
  // falls through to the model. Any other error stops the message before the model sees it.
  core::Error Apply(const core::MsgPtr& m) {
    if (core::Error err = perm_.Respond(m); err && err != core::ErrNA) return err;
    return model_.Respond(m);
  }

  core::Context ctx_;
  std::shared_ptr<State> state_;
  Responder model_;
  PermissionMgr perm_;
  // A fresh random id for each test, reused by Bring and Msg.
  Uuid tid_ = Uuid::NewV4();
};

template <class T>
std::shared_ptr<T> Msg(const Uuid& tid) {
  auto m = std::make_shared<T>();
  m->tid = tid;
  return m;
}

class StateMachine : public Fixture {};

// Applies each row's message in each of the five starting states and checks the error text and the
// resulting stage.
TEST_F(StateMachine, MessagesByState) {
  using MakeFn = core::MsgPtr (*)(const Uuid&);
  struct Row {
    const char* name;
    MakeFn make;
    // Expected error text ("" for success, "skip" for ErrSkip) and state after, per state.
    std::pair<const char*, St> by_state[5];
  };
  const char* kNotFound = "transfer doesn't exists";
  const char* kInconsistent = "inconsistent state transition";
  const char* kWrongState = "transition is impossible";
  // Create is skipped once the transfer exists. Accept works only from kCreated. Finish works from
  // kCreated or kActive. Status works only in kActive. Transmit finish succeeds in every existing
  // stage without moving it. Remove works only after finish and is redundant once removed.
  const Row rows[] = {
      {"create",
       [](const Uuid& tid) -> core::MsgPtr {
         // The create comes from M, this device, so it is outgoing and needs src_paths; without
         // them it fails with ErrMissingInfo, as the next test shows.
         auto m = Msg<TransferCreateMsg>(tid);
         m->src_did = Did('M');
         m->dst_did = Did('P');
         m->manifest = {{"a", 10}};
         m->src_paths = SrcPaths();
         m->src_paths->emplace("a", "/x/a");
         return m;
       },
       {{"", St::kCreated},
        {"message skipped", St::kCreated},
        {"message skipped", St::kActive},
        {"message skipped", St::kFinished},
        {"message skipped", St::kRemoved}}},
      {"accept",
       [](const Uuid& tid) -> core::MsgPtr {
         auto m = Msg<TransferAcceptMsg>(tid);
         m->dst_dir = "/d";
         m->dst_top_names = TopNameMap{{"a", "a (1)"}};
         return m;
       },
       {{kNotFound, St::kAbsent},
        {"", St::kActive},
        {kInconsistent, St::kActive},
        {kInconsistent, St::kFinished},
        {kInconsistent, St::kRemoved}}},
      {"finish",
       [](const Uuid& tid) -> core::MsgPtr { return Msg<TransferFinishMsg>(tid); },
       {{kNotFound, St::kAbsent},
        {"", St::kFinished},
        {"", St::kFinished},
        {kWrongState, St::kFinished},
        {kWrongState, St::kRemoved}}},
      {"status",
       [](const Uuid& tid) -> core::MsgPtr { return Msg<TransferStatusMsg>(tid); },
       {{kNotFound, St::kAbsent},
        {kInconsistent, St::kCreated},
        {"", St::kActive},
        {kInconsistent, St::kFinished},
        {kInconsistent, St::kRemoved}}},
      {"transmit finish",
       [](const Uuid& tid) -> core::MsgPtr {
         auto m = Msg<TransmitFinished>(tid);
         m->offset = 7;
         return m;
       },
       {{kNotFound, St::kAbsent},
        {"", St::kCreated},
        {"", St::kActive},
        {"", St::kFinished},
        {"", St::kRemoved}}},
      {"remove",
       [](const Uuid& tid) -> core::MsgPtr { return Msg<TransferRemoveMsg>(tid); },
       {{kNotFound, St::kAbsent},
        {kWrongState, St::kCreated},
        {kWrongState, St::kActive},
        {"", St::kRemoved},
        {"redundant message", St::kRemoved}}},
  };
  // Index i selects both the starting state and the by_state column, so this order must match the
  // rows' column order.
  const St states[] = {St::kAbsent, St::kCreated, St::kActive, St::kFinished, St::kRemoved};
  for (const Row& row : rows) {
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(std::string(row.name) + " in state " + std::to_string(i));
      // Clearing first means each iteration holds at most the one transfer that Bring adds.
      state_->transfers.clear();
      Bring(states[i]);
      // Goes straight to the model, skipping permission, because these messages carry no source.
      core::Error err = model_.Respond(row.make(tid_));
      EXPECT_EQ(err ? err.Text() : "", row.by_state[i].first);
      EXPECT_EQ(StateOf(*state_, tid_), row.by_state[i].second);
      // Transmit finish records its offset even on finished or removed transfers.
      if (std::string(row.name) == "transmit finish" && states[i] != St::kAbsent) {
        EXPECT_EQ(state_->transfers.at(tid_)->offset, 7);
      }
    }
  }
}

TEST_F(StateMachine, CreateNeedsSourcePathsOrValidPeerEntries) {
  // An own create with a destination but no src_paths is refused and leaves no transfer behind.
  auto own = Msg<TransferCreateMsg>(tid_);
  own->dst_did = Did('P');
  EXPECT_EQ(model_.Respond(own), ErrMissingInfo);
  EXPECT_EQ(StateOf(*state_, tid_), St::kAbsent);

  // A journaled create of an empty staging comes back without its empty source map.
  own->id = 4;
  // With id set to 4, the same message is accepted and the transfer is reported as outgoing.
  EXPECT_FALSE(model_.Respond(own));
  EXPECT_TRUE(state_->transfers.at(tid_)->IsOut());

  // The bad paths are a parent escape, an empty segment, an absolute path and an escape after a
  // normal segment. One bad entry refuses the whole create even though "fine" is valid, so nothing
  // is recorded.
  for (const char* bad : {"../evil", "a//b", "/etc/passwd", "ok/../../x"}) {
    SCOPED_TRACE(bad);
    auto peer = Msg<TransferCreateMsg>(Uuid::NewV4());
    peer->src_did = Did('P');
    peer->dst_did = Did('M');
    peer->manifest = {{"fine", 1}, {bad, 1}};
    peer->SetSource(Did('P'));
    // Goes through Apply so the peer-sourced create passes the permission check before the model
    // validates paths.
    core::Error err = Apply(peer);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Text().starts_with("invalid path [" + std::string(bad) + "] of len"));
    EXPECT_FALSE(state_->transfers.contains(peer->tid));
  }
  // A peer create with an empty manifest is accepted and recorded as incoming.
  auto empty = Msg<TransferCreateMsg>(Uuid::NewV4());
  empty->src_did = Did('P');
  empty->dst_did = Did('M');
  empty->SetSource(Did('P'));
  EXPECT_FALSE(Apply(empty));
  EXPECT_FALSE(state_->transfers.at(empty->tid)->IsOut());
}

TEST_F(StateMachine, IncomingAcceptNeedsDestination) {
  // An incoming accept must carry both dst_dir and dst_top_names; either one missing gives
  // ErrMissingInfo.
  Bring(St::kCreated);
  auto no_names = Msg<TransferAcceptMsg>(tid_);
  no_names->dst_dir = "/d";
  EXPECT_EQ(model_.Respond(no_names), ErrMissingInfo);
  auto no_dir = Msg<TransferAcceptMsg>(tid_);
  no_dir->dst_top_names = TopNameMap{{"a", "a"}};
  EXPECT_EQ(model_.Respond(no_dir), ErrMissingInfo);
  // A journaled accept whose names would leave the destination directory.
  for (const std::string& name :
       std::vector<std::string>{"..", "a/b", "", std::string("..\0", 3), "x\n"}) {
    SCOPED_TRACE(name);
    auto bad = Msg<TransferAcceptMsg>(tid_);
    bad->dst_dir = "/d";
    bad->dst_top_names = TopNameMap{{"a", name}};
    EXPECT_EQ(model_.Respond(bad).Text(), "invalid destination name [" + name + "]");
  }
  EXPECT_EQ(StateOf(*state_, tid_), St::kCreated);

  // An outgoing transfer accepts with neither.
  auto out = NewTransfer(Uuid::NewV4(), Did('M'), Did('P'), {{"a", 1}}, SrcPaths());
  // An outgoing transfer writes nothing locally, so it accepts with no directory and no names.
  EXPECT_FALSE(out->Accept("", std::nullopt));
  // An incoming transfer with nothing in it needs no names (none are journaled for it).
  auto empty = NewTransfer(Uuid::NewV4(), Did('P'), Did('M'), {}, std::nullopt);
  EXPECT_FALSE(empty->Accept("/d", std::nullopt));
}

TEST_F(StateMachine, FinishCancelsTransmitterAndRemoveWaitsForIt) {
  // Counts Cancel calls; Run and SetDeadline do nothing, so the test controls when the transmitter
  // goes away.
  struct FakeTx : Transmitter {
    int cancels = 0;
    void Cancel() override { ++cancels; }
    core::Error Run(const core::Context&) override { return {}; }
    void SetDeadline(core::StreamDeadline) override {}
  };
  Bring(St::kActive);
  auto tx = std::make_shared<FakeTx>();
  auto& t = *state_->transfers.at(tid_);
  t.transmit = tx;
  // Finishing an active transfer cancels its attached transmitter exactly once.
  EXPECT_FALSE(model_.Respond(Msg<TransferFinishMsg>(tid_)));
  EXPECT_EQ(tx->cancels, 1);
  // Remove is refused while a transmitter is still attached, even after finish. Once it is
  // cleared, Remove succeeds, and a second Remove gives ErrRedundant.
  EXPECT_EQ(model_.Respond(Msg<TransferRemoveMsg>(tid_)), ErrWrongState);
  t.transmit = nullptr;
  EXPECT_FALSE(model_.Respond(Msg<TransferRemoveMsg>(tid_)));
  EXPECT_EQ(model_.Respond(Msg<TransferRemoveMsg>(tid_)), ErrRedundant);
}

class Permission : public Fixture {};

TEST_F(Permission, Rules) {
  // Known: an incoming transfer from P.
  Bring(St::kCreated);
  struct Case {
    const char* name;
    core::MsgPtr msg;
    core::Error want;
  };
  // src is the device the message arrived from; from and to become the sender and receiver ids.
  auto create = [&](char src, char from, char to, Uuid tid) {
    auto m = Msg<TransferCreateMsg>(tid);
    m->SetSource(Did(src));
    m->src_did = Did(from);
    m->dst_did = Did(to);
    return m;
  };
  // A generic lambda that sets the source and returns the same typed pointer, so Msg's type is
  // kept.
  auto from = [&]<class T>(std::shared_ptr<T> m, char src) {
    m->SetSource(Did(src));
    return m;
  };
  Uuid other = Uuid::NewV4();
  const Case cases[] = {
      {"peer creates for me", create('Q', 'Q', 'M', other), {}},
      {"peer creates as someone else", create('Q', 'P', 'M', other), ErrPermission},
      {"peer creates for someone else", create('Q', 'Q', 'R', other), ErrPermission},
      {"counterpart accepts", from(Msg<TransferAcceptMsg>(tid_), 'P'), {}},
      {"stranger accepts", from(Msg<TransferAcceptMsg>(tid_), 'Q'), ErrPermission},
      {"stranger finishes", from(Msg<TransferFinishMsg>(tid_), 'Q'), ErrPermission},
      {"finish of unknown transfer", from(Msg<TransferFinishMsg>(other), 'P'), ErrPermission},
      {"accept of unknown transfer", from(Msg<TransferAcceptMsg>(other), 'P'), ErrPermission},
      {"counterpart recreates", create('P', 'P', 'M', tid_), {}},
      {"own finish", Msg<TransferFinishMsg>(other), core::ErrNA},
      {"not a transfer message", from(std::make_shared<DeviceIdentifyMsg>(), 'Q'), core::ErrNA},
      {"local only", Msg<TransferRemoveMsg>(tid_), core::ErrNA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(perm_.Respond(c.msg), c.want);
  }
  // For an outgoing transfer the counterpart is the receiver.
  auto out = NewTransfer(other, Did('M'), Did('R'), {{"a", 1}}, SrcPaths());
  // Outgoing from M to R: only R may accept it, and P, the counterpart of tid_, is refused.
  state_->transfers.emplace(other, out);
  EXPECT_FALSE(perm_.Respond(from(Msg<TransferAcceptMsg>(other), 'R')));
  EXPECT_EQ(perm_.Respond(from(Msg<TransferAcceptMsg>(other), 'P')), ErrPermission);
}

// Plans which delivered files to delete after a failed incoming transfer. A top entry is included
// when its first byte lies before offset. With sizes 10, 10, 10, offset 10 covers only a, offset
// 11 reaches into b, and 30 covers all three. Entries sharing a top directory give one dir.
TEST(DeleteFiles, Plan) {
  // Builds an incoming transfer, accepts it with each top renamed to top+"-d" under /dst, finishes
  // it with an error, then forces the offset.
  auto make = [](std::vector<int64_t> sizes, std::vector<std::string> paths, int64_t offset) {
    Manifest m;
    for (size_t i = 0; i < sizes.size(); ++i) m.push_back({paths[i], sizes[i]});
    auto t = NewTransfer(Uuid::NewV4(), Did('P'), Did('M'), m, std::nullopt);
    TopNameMap names;
    for (const auto& e : m) names.emplace(e.Top().first, e.Top().first + "-d");
    EXPECT_FALSE(t->Accept("/dst", names));
    EXPECT_FALSE(t->Finish("io", "broken"));
    t->offset = offset;
    return t;
  };
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    std::vector<std::string> paths;
    int64_t offset;
    std::vector<std::string> dirs, files;
  } cases[] = {
      {"first only", {10, 10, 10}, {"a", "b", "c"}, 10, {}, {"/dst/a-d"}},
      {"two", {10, 10, 10}, {"a", "b", "c"}, 11, {}, {"/dst/a-d", "/dst/b-d"}},
      {"all", {10, 10, 10}, {"a", "b", "c"}, 30, {}, {"/dst/a-d", "/dst/b-d", "/dst/c-d"}},
      {"directory once", {5, 5, 5}, {"d/x", "d/y", "f"}, 15, {"/dst/d-d"}, {"/dst/f-d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = make(c.sizes, c.paths, c.offset)->PreDeleteFiles();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->dirs, c.dirs);
    EXPECT_EQ(plan->files, c.files);
  }

  // Refused with ErrWrongState when nothing arrived (offset 0), when the finish carried no error,
  // or when the transfer is outgoing.
  auto zero = make({10}, {"a"}, 0);
  EXPECT_EQ(zero->PreDeleteFiles().error(), ErrWrongState);
  auto ok = make({10}, {"a"}, 5);
  ok->err.clear();
  EXPECT_EQ(ok->PreDeleteFiles().error(), ErrWrongState);
  auto out = NewTransfer(Uuid::NewV4(), Did('M'), Did('P'), {{"a", 1}}, SrcPaths());
  ASSERT_FALSE(out->Finish("io", ""));
  out->offset = 1;
  EXPECT_EQ(out->PreDeleteFiles().error(), ErrWrongState);

  // Never the destination directory itself, nor anything outside it.
  for (std::string name : {"", ".", "..", "../x", "a/b", "a\nb"}) {
    SCOPED_TRACE(name);
    auto t = make({10}, {"a"}, 5);
    (*t->dst_top_names)["a"] = name;
    EXPECT_EQ(t->PreDeleteFiles().error(), ErrMissingInfo);
  }
  for (const std::string& name : {std::string("..\0", 3), std::string("a\0/..", 5)}) {
    auto t = make({10}, {"a"}, 5);
    (*t->dst_top_names)["a"] = name;
    EXPECT_EQ(t->PreDeleteFiles().error(), ErrMissingInfo);
  }
  // A top entry with no destination name also fails the plan.
  auto missing = make({10}, {"a"}, 5);
  missing->dst_top_names->clear();
  EXPECT_EQ(missing->PreDeleteFiles().error(), ErrMissingInfo);
}

TEST(DeviceIdentify, PeerAndOwn) {
  LogCapture log;
  auto state = NewState(Did('M'));
  DeviceIdentifyMsg own;
  own.info = {"Desktop", "Bob", "imac", "red"};
  // An own message, with no source, updates state->me, and repeating it is not an error.
  EXPECT_FALSE(state->DeviceIdentify(own));
  EXPECT_FALSE(state->DeviceIdentify(own));
  EXPECT_EQ(state->me.info, own.info);

  DeviceIdentifyMsg peer = own;
  peer.SetSource(Did('P'));
  EXPECT_FALSE(state->DeviceIdentify(peer));
  // An identical repeat from a peer gives ErrSkip, so "device info" is logged only once; a changed
  // color is accepted and stored.
  EXPECT_EQ(state->DeviceIdentify(peer), core::ErrSkip);
  EXPECT_EQ(LogCapture::Count("device info"), 1u);
  peer.info.color = "blue";
  EXPECT_FALSE(state->DeviceIdentify(peer));
  EXPECT_EQ((*state->GetDevice(Did('P')))->info.color, "blue");
}

// The cases show capitalisation of each hyphen or apostrophe part, lowering of all-caps, non-ASCII
// capitals, the login as fallback for an empty full name, and "Unknown" when both are empty.
TEST(Suggested, Owner) {
  struct {
    const char* full;
    const char* login;
    const char* want;
  } cases[] = {
      {"Jane Q. Public", "jq", "Jane"},
      {"Al Smith", "al", "Al Smith"},
      {"mary-ann smith", "m", "Mary-Ann"},
      {"", "bob", "Bob"},
      {"", "", "Unknown"},
      {"o'neil", "", "O'Neil"},
      {"JOHN", "", "John"},
      {"élodie dupont", "", "Élodie"},
  };
  for (const auto& c : cases) EXPECT_EQ(SuggestedOwner(c.full, c.login), c.want) << c.full;
}

TEST(Suggested, ByBattery) {
  Account a{"Jane Q. Public", "jane"};
  // The bool picks the laptop suggestion (true) or the desktop one (false); the color must come
  // from kColors.
  DeviceInfo laptop = SuggestedFor(a, true);
  EXPECT_EQ(laptop.name, "Macbook");
  EXPECT_EQ(laptop.variant, "macbook");
  EXPECT_EQ(laptop.owner, "Jane");
  DeviceInfo desktop = SuggestedFor(a, false);
  EXPECT_EQ(desktop.name, "Desktop");
  EXPECT_EQ(desktop.variant, "imac");
  EXPECT_NE(std::find(std::begin(kColors), std::end(kColors), desktop.color), std::end(kColors));
  // Reads this machine's real account, so only a non-empty owner is checked.
  auto real = Suggested();
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_FALSE(real->owner.empty());
}

class FirstStart : public Fixture {};

TEST_F(FirstStart, QueuesInitThenIdentifyOnce) {
  // HOME is saved and changed because Init's dirs come from it; setenv's third argument 1
  // overwrites any existing value.
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", "/home/tester", 1);
  // On a fresh state, StoreFinished queues Init first and then an own DeviceIdentify on ctx_. The
  // suggested info is already stored in state->me.
  EXPECT_FALSE(model_.Respond(std::make_shared<StoreFinished>()));
  auto& pending = ctx_.pending();
  ASSERT_EQ(pending.size(), 2u);
  auto init = core::As<Init>(pending[0]);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->did, Did('M'));
  EXPECT_EQ(init->dirs, std::vector<std::string>{"/home/tester/Downloads"});
  auto identify = core::As<DeviceIdentifyMsg>(pending[1]);
  ASSERT_TRUE(identify);
  EXPECT_FALSE(identify->HasSource());
  EXPECT_FALSE(identify->info.Empty());
  EXPECT_EQ(state_->me.info, identify->info);

  // Once identified, later starts do nothing.
  pending.clear();
  // Once me is identified, the responder treats StoreFinished as not applicable and queues
  // nothing.
  EXPECT_EQ(model_.Respond(std::make_shared<StoreFinished>()), core::ErrNA);
  EXPECT_TRUE(pending.empty());

  // Without HOME, Init carries no dirs. A fresh state for N and a new Responder on the same ctx_
  // add to the cleared pending queue.
  unsetenv("HOME");
  auto fresh = NewState(Did('N'));
  Responder r(ctx_, fresh);
  EXPECT_FALSE(r.Respond(std::make_shared<StoreFinished>()));
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(core::As<Init>(pending[0])->dirs, std::vector<std::string>{});
  // HOME is restored only if it was set before; otherwise it stays unset.
  if (old_home) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace tandrel::model
