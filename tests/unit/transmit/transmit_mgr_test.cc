// The transmit manager's decisions on the main loop: when it dials, which data streams it
// takes and which it refuses, and how progress moves a stream's deadline.
#include "transmit/transmit_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "model/errors.h"
#include "transmit/messages.h"
#include "transmit/testing.h"

namespace tandrel::transmit {
namespace {

using testing::ConnPair;
using testing::Did;

// One call of the dial callback, kept so a test can check which device was dialled, on which topic
// and at which addresses.
struct Dialled {
  core::DeviceId did;
  std::string topic;
  std::vector<core::AddrPort> addrs;
};

// A control stream that reports a fixed address and accepts every call without effect. The tests
// show that the dialled addresses equal its Addr(), so the address is the only thing the manager
// takes from it.
class FakeCtl : public model::CtlStream {
 public:
  explicit FakeCtl(core::AddrPort a) : addr_(std::move(a)) {}
  core::AddrPort Addr() const override { return addr_; }
  core::Error Close() override { return {}; }
  core::Error Send(const core::Msg&) override { return {}; }
  void SetDeadline(core::StreamDeadline) override {}

 private:
  core::AddrPort addr_;
};

// A transmission that only records that Run was called and the last deadline it was given. `ran`
// is atomic because Run is called away from the test thread, which polls the flag.
class FakeTransmit : public model::Transmitter {
 public:
  void Cancel() override {}
  core::Error Run(const core::Context&) override {
    ran = true;
    return {};
  }
  void SetDeadline(core::StreamDeadline t) override { deadline = t; }
  std::atomic<bool> ran{false};
  core::StreamDeadline deadline{};
};

// A fixed clock value one hour past the zero deadline. The fixture's clock returns it, so expected
// deadlines such as kNow + 4s compare exactly.
const core::StreamDeadline kNow = core::StreamDeadline{} + std::chrono::hours(1);

class TransmitMgrTest : public ::testing::Test {
 protected:
  // Member order matters here. state_, dialled_ and made_ are declared before mgr_, so they exist
  // when mgr_ is built with callbacks that use them. Run is started only in the body, after every
  // member, including ctx_, is initialised.
  TransmitMgrTest()
      : state_(model::NewState(Did('M'))),
        mgr_(
            [this](const core::DeviceId& d, const std::string& t,
                   const std::vector<core::AddrPort>& a) {
              dialled_.push_back({d, t, a});
            },
            state_) {
    // A frozen clock makes every deadline the manager sets a known value.
    mgr_.SetClock([] { return kNow; });
    // Every transmission the manager creates is kept in made_, so a test can read its deadline and
    // whether it ran. No real data moves.
    mgr_.SetTransmitFactory([this](const model::Transfer&, net::ConnPtr) {
      made_.push_back(std::make_shared<FakeTransmit>());
      return made_.back();
    });
    // The manager's Run loop runs on its own thread for the life of the fixture, while the tests
    // call Respond and Conn directly from the test thread. Run's result is ignored.
    run_ = std::jthread([this] { (void)mgr_.Run(ctx_); });
  }
  // cancel_ ends ctx_, so the Run started in the constructor can return. The join then waits for
  // it before the other members are destroyed.
  ~TransmitMgrTest() override {
    cancel_();
    run_.join();
  }

  // A transfer with device `with`: outgoing (this device sends) or incoming.
  model::Transfer& AddTransfer(char with, bool out,
                              model::TransferStage stage = model::TransferStage::kActive) {
    // A fresh id for each call lets several transfers with the same device coexist in state_.
    auto tid = model::Uuid::NewV4();
    // The device sending comes first: M for an outgoing transfer, which gets (empty) source paths.
    // An incoming transfer has no source paths.
    auto t = out ? model::NewTransfer(tid, Did('M'), Did(with), {}, model::SrcPaths{})
                 : model::NewTransfer(tid, Did(with), Did('M'), {}, std::nullopt);
    t->stage = stage;
    // The transfer is registered by tid and its device is ensured, so the manager can look up
    // both. The returned reference stays valid while state_ holds the shared pointer.
    state_->transfers[tid] = t;
    state_->EnsureDevice(Did(with));
    return *t;
  }
  void Connect(char d, std::string ip) {
    // Gives the device a local control stream at `ip`, port 7. This is what counts as "connected",
    // and it supplies the address the manager dials.
    state_->EnsureDevice(Did(d))->local_ctl = std::make_shared<FakeCtl>(core::AddrPort{ip, 7, ""});
  }

  std::shared_ptr<model::State> state_;
  std::vector<Dialled> dialled_;
  std::vector<std::shared_ptr<FakeTransmit>> made_;
  TransmitMgr mgr_;
  // root_ must come before cc_, and cc_ before ctx_ and cancel_, because each is initialised from
  // the one before it.
  core::Context root_ = core::Context::NewContext(core::Context(), 16);
  std::pair<core::Context, core::Context::CancelFunc> cc_ = root_.WithCancel();
  core::Context& ctx_ = cc_.first;
  core::Context::CancelFunc& cancel_ = cc_.second;
  // Declared last, so it is destroyed first, after the destructor has already joined it.
  std::jthread run_;
};

// A data stream from device `from` for `topic`.
net::ConnPtr StreamFrom(char from, const std::string& topic) {
  // Only the near end of the pipe is wrapped; the test never uses the far end.
  auto [a, b] = core::NewPipe();
  (void)b;
  // The Conn claims to come from device `from`, which is what the manager's permission checks go
  // by.
  return std::make_shared<net::Conn>(std::make_shared<testing::PipeConn>(std::move(a)), Did(from),
                                     topic, false);
}

// Reads one byte and reports true only when the read fails with ErrClosed, which the tests take to
// mean the manager closed the stream. Any other failure, or a byte, counts as not closed.
bool IsClosed(const net::ConnPtr& c) {
  char b;
  auto r = c->Read(&b, 1);
  return !r && r.error() == core::ErrClosed;
}

// Topics are "transmit/" plus the tid's string. Parsing refuses a missing prefix, an empty or
// malformed id, and anything after the id.
TEST(Topic, RoundTripAndRefusals) {
  auto tid = model::Uuid::NewV4();
  EXPECT_EQ(topicFromTid(tid), "transmit/" + tid.String());
  EXPECT_EQ(*tidFromTopic(topicFromTid(tid)), tid);
  for (std::string bad :
       std::vector<std::string>{"local_ctl", "transmit", "transmit/", "other/" + tid.String(),
                                "transmit/" + tid.String() + "/x", "transmit/not-a-uuid"}) {
    EXPECT_FALSE(tidFromTopic(bad).has_value()) << bad;
  }
  EXPECT_EQ(tidFromTopic("local_ctl").error(), ErrTopic);
  EXPECT_EQ(ErrTopic.Text(), "not a transmit topic");
}

// An accept for an incoming transfer dials only while the other device has a control stream.
// Before that, Respond answers ErrNA and dials nothing.
TEST_F(TransmitMgrTest, AcceptDialsTheOtherDeviceOnlyWhenConnected) {
  model::Transfer& t = AddTransfer('P', false);
  auto accept = std::make_shared<model::TransferAcceptMsg>();
  accept->tid = t.tid;
  EXPECT_EQ(mgr_.Respond(accept), core::ErrNA);
  EXPECT_TRUE(dialled_.empty());

  Connect('P', "10.0.0.2");
  // An empty Error converts to false, so EXPECT_FALSE here means success.
  EXPECT_FALSE(mgr_.Respond(accept));
  ASSERT_EQ(dialled_.size(), 1u);
  EXPECT_EQ(dialled_[0].did, Did('P'));
  EXPECT_EQ(dialled_[0].topic, topicFromTid(t.tid));
  // The dialled address is exactly the control stream's address, port 7 from Connect.
  EXPECT_EQ(dialled_[0].addrs, (std::vector<core::AddrPort>{{"10.0.0.2", 7, ""}}));

  auto unknown = std::make_shared<model::TransferAcceptMsg>();
  unknown->tid = model::Uuid::NewV4();
  // A tid absent from state_ is reported, not ignored.
  EXPECT_EQ(mgr_.Respond(unknown), model::ErrTransferNotFound);
}

// Of the five transfers, only the active ones with P are dialled, one dial each, in both
// directions. The created and finished transfers with P, and the transfer with Q, are skipped.
TEST_F(TransmitMgrTest, ConnectedDeviceGetsEveryActiveTransferDialled) {
  model::Transfer& in = AddTransfer('P', false);
  model::Transfer& out = AddTransfer('P', true);
  AddTransfer('P', true, model::TransferStage::kCreated);
  AddTransfer('P', false, model::TransferStage::kFinished);
  AddTransfer('Q', false);
  FakeCtl ctl({"10.0.0.2", 9, ""});
  // The control stream passed in supplies the address (port 9 here), not anything stored on the
  // device.
  EXPECT_FALSE(mgr_.DeviceConnected(Did('P'), &ctl));
  std::set<std::string> topics;
  for (auto& d : dialled_) {
    EXPECT_EQ(d.did, Did('P'));
    EXPECT_EQ(d.addrs, std::vector<core::AddrPort>{ctl.Addr()});
    topics.insert(d.topic);
  }
  EXPECT_EQ(topics, (std::set<std::string>{topicFromTid(in.tid), topicFromTid(out.tid)}));
  EXPECT_EQ(dialled_.size(), 2u);

  dialled_.clear();
  // R was never added to state_; a null control stream is also refused. Neither call dials.
  EXPECT_EQ(mgr_.DeviceConnected(Did('R'), &ctl), core::ErrNA);
  EXPECT_EQ(mgr_.DeviceConnected(Did('P'), nullptr), core::ErrNA);
  EXPECT_TRUE(dialled_.empty());
}

// Accepting a stream makes one transmission, stores it on the transfer, gives it a deadline 4 s
// after the clock, and runs it.
TEST_F(TransmitMgrTest, StreamStartsATransmissionWithAFourSecondDeadline) {
  model::Transfer& t = AddTransfer('P', false);
  auto c = StreamFrom('P', topicFromTid(t.tid));
  EXPECT_FALSE(mgr_.Conn(c));
  ASSERT_EQ(made_.size(), 1u);
  EXPECT_EQ(t.transmit, made_[0]);
  EXPECT_EQ(made_[0]->deadline, kNow + std::chrono::seconds(4));
  // Waits up to 200 × 5 ms = 1 s for Run to be called on the manager's side.
  for (int i = 0; i < 200 && !made_[0]->ran; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(made_[0]->ran);
  // The accepted stream is left open for the transmission.
  EXPECT_FALSE(IsClosed(c));

  // A second stream while one runs is refused.
  auto again = StreamFrom('P', topicFromTid(t.tid));
  // While t.transmit is set, a second stream for the same transfer is refused and closed, and no
  // transmission is made.
  EXPECT_EQ(mgr_.Conn(again), model::ErrInconsistent);
  EXPECT_TRUE(IsClosed(again));
  EXPECT_EQ(made_.size(), 1u);
}

// Each refusal also closes the stream and leaves the transfer without a transmission. Outgoing
// transfers are used, so P is the receiver asking for bytes.
TEST_F(TransmitMgrTest, StreamsThatAreNotForUsAreRefused) {
  model::Transfer& t = AddTransfer('P', true);
  model::Transfer& created = AddTransfer('P', true, model::TransferStage::kCreated);
  model::Transfer& done = AddTransfer('P', true, model::TransferStage::kFinished);
  struct Case {
    const char* name;
    char from;
    std::string topic;
    core::Error want;
  };
  const Case cases[] = {
      // A third device asking for the bytes of a transfer between M and P.
      {"third device", 'X', topicFromTid(t.tid), model::ErrPermission},
      {"not accepted", 'P', topicFromTid(created.tid), model::ErrInconsistent},
      {"finished", 'P', topicFromTid(done.tid), model::ErrInconsistent},
      {"unknown transfer", 'P', topicFromTid(model::Uuid::NewV4()), model::ErrInconsistent},
  };
  for (const Case& c : cases) {
    auto s = StreamFrom(c.from, c.topic);
    EXPECT_EQ(mgr_.Conn(s), c.want) << c.name;
    EXPECT_TRUE(IsClosed(s)) << c.name;
  }
  EXPECT_TRUE(made_.empty());
  EXPECT_EQ(t.transmit, nullptr);

  // Not a data-stream topic: left alone for whoever owns it.
  auto ctl = StreamFrom('P', "local_ctl");
  // A topic that tidFromTopic rejects gets ErrNA and stays open, so another handler can take it.
  EXPECT_EQ(mgr_.Conn(ctl), core::ErrNA);
  EXPECT_FALSE(IsClosed(ctl));
}

// Once a stream is accepted, the deadline starts at kNow + 4s. The clock then moves 10 s ahead, so
// a pushed deadline is visibly different.
TEST_F(TransmitMgrTest, ProgressPushesTheDeadlineOnlyWhenTheOffsetMoves) {
  model::Transfer& t = AddTransfer('P', false);
  ASSERT_FALSE(mgr_.Conn(StreamFrom('P', topicFromTid(t.tid))));
  auto tx = made_.at(0);
  core::StreamDeadline later = kNow + std::chrono::seconds(10);
  mgr_.SetClock([&] { return later; });

  auto status = std::make_shared<model::TransferStatusMsg>();
  status->tid = t.tid;
  status->offset = 0;  // what is recorded already
  // An offset equal to the recorded one (0) counts as no progress: ErrNA, and the deadline stays
  // at kNow + 4s.
  EXPECT_EQ(mgr_.Respond(status), core::ErrNA);
  EXPECT_EQ(tx->deadline, kNow + std::chrono::seconds(4));

  status->offset = 1000;
  // A new offset is recorded on the transfer, and the deadline becomes later + 4s, that is kNow +
  // 14s.
  EXPECT_FALSE(mgr_.Respond(status));
  EXPECT_EQ(t.offset, 1000);
  EXPECT_EQ(tx->deadline, later + std::chrono::seconds(4));
}

// The end of a transmission always clears it from the transfer, and dials again only when the
// transfer is still active and the device connected.
TEST_F(TransmitMgrTest, EndOfATransmissionRedialsWhileActiveAndConnected) {
  struct Case {
    const char* name;
    bool finished;
    bool connected;
    bool dials;
  };
  const Case cases[] = {
      {"active, connected", false, true, true},
      {"active, disconnected", false, false, false},
      {"finished meanwhile", true, true, false},
  };
  for (const Case& c : cases) {
    // Devices are cleared so one round's Connect does not carry over. Transfers from earlier
    // rounds stay in state_, and the expected counts show that an end dials only its own transfer.
    state_->devices.clear();
    model::Transfer& t = AddTransfer('P', false);
    if (c.connected) Connect('P', "10.0.0.2");
    // The running transmission is set directly, without going through Conn.
    t.transmit = std::make_shared<FakeTransmit>();
    if (c.finished) t.stage = model::TransferStage::kFinished;
    dialled_.clear();
    auto fin = std::make_shared<model::TransmitFinished>();
    fin->tid = t.tid;
    // Every case succeeds; only the dial count differs.
    EXPECT_FALSE(mgr_.Respond(fin)) << c.name;
    EXPECT_EQ(t.transmit, nullptr) << c.name;
    EXPECT_EQ(dialled_.size(), c.dials ? 1u : 0u) << c.name;
    // Another end without a running transmission (a replayed one) changes nothing.
    EXPECT_EQ(mgr_.Respond(fin), core::ErrNA) << c.name;
  }
}

// A receiver's checkpoint says its transmission goes on with new bytes on disk: the stream is
// kept and its deadline pushed, nothing is dialled, and the front end is spared the message.
TEST_F(TransmitMgrTest, CheckpointKeepsTheTransmissionAndPushesItsDeadline) {
  // A checkpoint from the receiver is the TransmitFinished message with checkpoint set and an
  // offset of 4096.
  model::Transfer& t = AddTransfer('P', false);
  Connect('P', "10.0.0.2");
  ASSERT_FALSE(mgr_.Conn(StreamFrom('P', topicFromTid(t.tid))));
  auto tx = made_.at(0);
  core::StreamDeadline later = kNow + std::chrono::seconds(10);
  mgr_.SetClock([&] { return later; });
  dialled_.clear();

  auto cp = std::make_shared<model::TransmitFinished>();
  cp->tid = t.tid;
  cp->offset = 4096;
  cp->checkpoint = true;
  // ErrSkip is the answer that, per the test's comment, spares the front end. The transmission
  // stays and its deadline becomes later + 4s.
  EXPECT_EQ(mgr_.Respond(cp), core::ErrSkip);
  EXPECT_EQ(t.transmit, tx);
  EXPECT_EQ(tx->deadline, later + std::chrono::seconds(4));
  EXPECT_TRUE(dialled_.empty());

  // Replayed at start, with no transmission: still only for the journal and the model.
  t.transmit.reset();
  EXPECT_EQ(mgr_.Respond(cp), core::ErrSkip);
  EXPECT_TRUE(dialled_.empty());
}

// A dial can fail while the control stream stays up: the reminder dials again what is active
// and has no stream, and nothing else.
TEST_F(TransmitMgrTest, RedialReachesActiveTransfersWithoutAStream) {
  // Five transfers, one dial expected. `running` already has a stream, the created and finished
  // transfers are not active, and Q has no control stream.
  model::Transfer& waiting = AddTransfer('P', false);
  model::Transfer& running = AddTransfer('P', true);
  running.transmit = std::make_shared<FakeTransmit>();
  AddTransfer('P', true, model::TransferStage::kCreated);
  AddTransfer('P', false, model::TransferStage::kFinished);
  AddTransfer('Q', false);  // Q is not connected
  Connect('P', "10.0.0.2");
  // The redial reminder answers ErrSkip like a checkpoint, and dials only `waiting`.
  EXPECT_EQ(mgr_.Respond(std::make_shared<TransmitRedial>()), core::ErrSkip);
  ASSERT_EQ(dialled_.size(), 1u);
  EXPECT_EQ(dialled_[0].topic, topicFromTid(waiting.tid));
}

}  // namespace
}  // namespace tandrel::transmit
