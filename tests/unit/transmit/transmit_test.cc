// Transmissions over an in-memory data stream: the receiver's request, the sender's raw bytes,
// resumption, the messages each side emits, and a hostile or broken other end.
#include "transmit/transmit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/chan.h"
#include "model/messages.h"
#include "transmit/messages.h"
#include "transmit/testing.h"

namespace tandrel::transmit {
namespace {

using testing::ConnPair;
using testing::Exists;
using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A ticker that fires only when a test sends a value on the shared channel. Wait returns false
// when Recv gives no value, for example once the context's token ends.
class ManualTicker : public Ticker {
 public:
  explicit ManualTicker(std::shared_ptr<core::Chan<int>> ticks) : ticks_(std::move(ticks)) {}
  bool Wait(const core::Context& ctx) override { return ticks_->Recv(ctx.Token()).has_value(); }

 private:
  std::shared_ptr<core::Chan<int>> ticks_;
};

// What one side put on its bus, as type ids and the records.
struct Emitted {
  // The messages in the order they were taken off the bus.
  std::vector<core::MsgPtr> msgs;
  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    for (auto& m : msgs) t.emplace_back(m->TypeId());
    return t;
  }
  // The first message of type T, or null. For a type emitted several times, only the first is
  // returned.
  template <class T>
  std::shared_ptr<T> Get() const {
    for (auto& m : msgs) {
      if (auto x = core::As<T>(m)) return x;
    }
    return nullptr;
  }
};

// Takes whatever is already queued on the context's bus without waiting. Tests therefore drain
// only after Run has returned, or later messages would be missed.
Emitted Drain(const core::Context& ctx) {
  Emitted e;
  while (auto m = ctx.bus().TryRecv()) e.msgs.push_back(*m);
  return e;
}

class TransmitTest : public ::testing::Test {
 protected:
  // The source tree is a (300 × 1024 + 17 = 307217 bytes), an empty b, and sub/c (1048579 bytes),
  // with different seeds so a and c differ. In the manifest's order the global offsets put a at
  // [0, 307217), b at 307217, and c at [307217, 1355796).
  TransmitTest() {
    transmit::RegisterMessages();
    data_a_ = Pattern(300 * 1024 + 17, 1);
    data_c_ = Pattern(1024 * 1024 + 3, 2);
    WriteFile(dir_ / "src/a", data_a_);
    WriteFile(dir_ / "src/b", "");
    WriteFile(dir_ / "src/sub/c", data_c_);
    std::filesystem::create_directories(dir_ / "dst");
    src_["top"] = dir_ / "src";
    // The receiver maps the top directory "top" to "top (1)" under dst, and Dst() builds paths
    // under that name.
    dst_ = {{{"top", "top (1)"}}, dir_ / "dst"};
    manifest_ = {{"top/a", static_cast<int64_t>(data_a_.size())},
                 {"top/b", 0},
                 {"top/sub/c", static_cast<int64_t>(data_c_.size())}};
  }
  int64_t Total() const { return model::ManifestSize(manifest_); }
  std::string Dst(const std::string& rel) { return dir_ / ("dst/top (1)/" + rel); }
  // Transmissions whose status clock only ticks when the test says so.
  std::shared_ptr<IngressTransmit> In(net::ConnPtr c, int64_t offset) {
    // A receiving transmission that starts from the offset recorded for it.
    auto t = std::make_shared<IngressTransmit>(tid_, std::move(c), manifest_, dst_, offset);
    // Each ticker the transmission makes waits on in_ticks_, so status messages appear only when a
    // test sends a tick.
    t->SetTickerFactory([this] { return std::make_unique<ManualTicker>(in_ticks_); });
    // Checkpoints only where a test asks for them.
    t->SetCheckpointInterval(std::chrono::hours(1));
    return t;
  }
  // A sender that records the request and sends the stream from its offset in pieces of
  // `piece` bytes; it stops quietly when the receiver closes.
  std::jthread Serve(net::ConnPtr sc, TransmitRequest& seen, size_t piece = 64 * 1024) {
    // `seen` is captured by reference, so the caller's request must outlive the returned thread.
    // Callers keep the thread in an inner scope so it joins first.
    return std::jthread([this, sc, &seen, piece] {
      if (sc->Expect(seen)) return;
      Reader reader(manifest_, src_);
      // The reader is placed at the requested global offset. For example, offset 307222 starts 5
      // bytes into c.
      reader.SetGlobal(seen.Offset);
      std::vector<char> buf(piece);
      for (;;) {
        IoResult r = reader.Read(buf.data(), buf.size());
        // Bytes from the last read are written before r.err is checked, since one read can return
        // data together with its end. A failed write or flush means the receiver has gone, so the
        // thread stops quietly.
        if (r.n && (sc->Write(buf.data(), r.n) || sc->Flush())) return;
        if (r.err) break;
      }
      (void)sc->ExpectEnd();
    });
  }
  std::shared_ptr<EgressTransmit> Out(net::ConnPtr c, int64_t offset) {
    // A sending transmission with its own recorded offset, which the tests show is replaced by the
    // receiver's request.
    auto t = std::make_shared<EgressTransmit>(tid_, std::move(c), manifest_, src_, offset);
    t->SetTickerFactory([this] { return std::make_unique<ManualTicker>(out_ticks_); });
    return t;
  }
  // Runs both sides to their ends; their results.
  std::pair<core::Error, core::Error> RunBoth(int64_t in_offset, int64_t out_offset = 0) {
    // The receiver runs on this thread and the sender on a jthread. Leaving the inner block joins
    // the sender before its result is read.
    auto [rc, sc] = ConnPair(Topic());
    auto in = In(rc, in_offset);
    auto out = Out(sc, out_offset);
    core::Error in_err, out_err;
    {
      std::jthread s([&] { out_err = out->Run(send_ctx_); });
      in_err = in->Run(recv_ctx_);
    }
    return {in_err, out_err};
  }
  std::string Topic() const { return "transmit/" + tid_.String(); }

  TempDir dir_;
  std::string data_a_, data_c_;
  model::SrcPaths src_;
  model::DstPaths dst_;
  model::Manifest manifest_;
  model::Uuid tid_ = model::Uuid::NewV4();
  // Two separate contexts give each side its own bus, so each side's messages can be drained and
  // checked apart.
  core::Context recv_ctx_ = core::Context::NewContext(core::Context(), 1024);
  core::Context send_ctx_ = core::Context::NewContext(core::Context(), 1024);
  // Each tick channel holds up to 8 values.
  std::shared_ptr<core::Chan<int>> in_ticks_ = std::make_shared<core::Chan<int>>(8);
  std::shared_ptr<core::Chan<int>> out_ticks_ = std::make_shared<core::Chan<int>>(8);
};

// On success the receiver emits "transmit:finish" then "transfer:finish", and the sender only
// "transmit:finish". Both report the offset Total().
TEST_F(TransmitTest, WholeTransferArrivesAndBothSidesReport) {
  auto [in_err, out_err] = RunBoth(0);
  EXPECT_FALSE(in_err) << in_err.Text();
  EXPECT_FALSE(out_err) << out_err.Text();
  EXPECT_EQ(ReadFile(Dst("a")), data_a_);
  // The empty b is created, though no bytes go to it.
  EXPECT_TRUE(Exists(Dst("b")));
  EXPECT_EQ(ReadFile(Dst("sub/c")), data_c_);

  Emitted r = Drain(recv_ctx_);
  ASSERT_EQ(r.Types(), (std::vector<std::string>{"transmit:finish", "transfer:finish"}));
  auto tf = r.Get<model::TransmitFinished>();
  EXPECT_EQ(tf->tid, tid_);
  EXPECT_EQ(tf->offset, Total());
  EXPECT_GE(tf->duration, 0);
  auto fin = r.Get<model::TransferFinishMsg>();
  EXPECT_EQ(fin->tid, tid_);
  EXPECT_EQ(fin->err, "");
  EXPECT_EQ(fin->err_details, "");

  Emitted s = Drain(send_ctx_);
  ASSERT_EQ(s.Types(), std::vector<std::string>{"transmit:finish"});
  EXPECT_EQ(s.Get<model::TransmitFinished>()->offset, Total());
}

// Resumption is driven by the receiver: recorded 1000 with 1000 good bytes on disk gives a request
// of Offset 1000 and Size 1355796 − 1000.
TEST_F(TransmitTest, ResumesFromTheReceiversRecordedOffset) {
  // The receiver holds the first 1000 bytes of a; the sender's own record is older.
  WriteFile(Dst("a"), data_a_.substr(0, 1000));
  auto [rc, sc] = ConnPair(Topic());
  auto in = In(rc, 1000);
  // Watch the request on the wire through a second pair: relay it to the sender.
  TransmitRequest seen;
  // The init-capture copies the sender's ConnPtr into the thread. A failing ASSERT there returns
  // only from the lambda.
  std::jthread sender([&, sc = sc] {
    ASSERT_FALSE(sc->Expect(seen));
    EXPECT_EQ(seen.Offset, 1000);
    EXPECT_EQ(seen.Size, Total() - 1000);
    // The rest of the stream, as the sender's reader gives it from that offset.
    Reader reader(manifest_, src_);
    reader.SetGlobal(seen.Offset);
    std::vector<char> buf(64 * 1024);
    for (;;) {
      IoResult r = reader.Read(buf.data(), buf.size());
      if (r.n) {
        ASSERT_FALSE(sc->Write(buf.data(), r.n));
      }
      if (r.err) break;
    }
    ASSERT_FALSE(sc->Flush());
  });
  // The file ends whole, so the 1000 bytes already on disk were kept and only the rest appended.
  EXPECT_FALSE(in->Run(recv_ctx_));
  EXPECT_EQ(ReadFile(Dst("a")), data_a_);
  EXPECT_EQ(ReadFile(Dst("sub/c")), data_c_);
  EXPECT_EQ(Drain(recv_ctx_).Get<model::TransmitFinished>()->offset, Total());
}

// at = 307217 + 5 = 307222. The receiver holds all of a, the empty b and 5 bytes of c, while the
// sender's own record is 0.
TEST_F(TransmitTest, SenderStartsInsideTheEntryOfTheRequestedOffset) {
  WriteFile(Dst("a"), data_a_);
  const int64_t at = static_cast<int64_t>(data_a_.size()) + 5;  // 5 bytes into c
  WriteFile(Dst("b"), "");
  WriteFile(Dst("sub/c"), data_c_.substr(0, 5));
  auto [in_err, out_err] = RunBoth(at, 0);
  EXPECT_FALSE(in_err);
  EXPECT_FALSE(out_err);
  EXPECT_EQ(ReadFile(Dst("sub/c")), data_c_);
  // The sender's offset counts from the request, whatever it had recorded.
  EXPECT_EQ(Drain(send_ctx_).Get<model::TransmitFinished>()->offset, Total());
}

// Three setups with nothing left to transfer. Each must still produce both finishing messages,
// with the offset the receiver started from, and no error.
TEST_F(TransmitTest, NothingToSendFinishesAtOnce) {
  struct Case {
    const char* name;
    model::Manifest m;
    int64_t offset;
  };
  // The array is built before the loop, so the third case copies the fixture's original manifest
  // and its total.
  const Case cases[] = {
      {"no entries", {}, 0},
      {"only empty files", {{"top/e1", 0}, {"top/e2", 0}}, 0},
      {"offset at the total", manifest_, Total()},
  };
  for (const Case& c : cases) {
    manifest_ = c.m;
    auto [in_err, out_err] = RunBoth(c.offset);
    EXPECT_FALSE(in_err) << c.name;
    EXPECT_FALSE(out_err) << c.name;
    Emitted r = Drain(recv_ctx_);
    ASSERT_EQ(r.Types(), (std::vector<std::string>{"transmit:finish", "transfer:finish"}))
        << c.name;
    EXPECT_EQ(r.Get<model::TransmitFinished>()->offset, c.offset) << c.name;
    EXPECT_EQ(r.Get<model::TransferFinishMsg>()->err, "") << c.name;
    // Clears the sender's bus so the next round's messages stand alone.
    Drain(send_ctx_);
  }
  // The empty files are there.
  EXPECT_TRUE(Exists(Dst("e1")));
  EXPECT_TRUE(Exists(Dst("e2")));
}

// Hand-written request lines. Offset −1; a Size too short for the rest; an offset one past the
// end; two INT64_MAX values whose sum overflows; and a message of another type. The sender answers
// each with the listed error text.
TEST_F(TransmitTest, SenderRefusesBadRequests) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  const int64_t total = Total();
  const Case cases[] = {
      {"negative offset",
       fmt::format(R"({{"type":"transmit:request","data":{{"Offset":-1,"Size":{}}}}})", total + 1),
       "invalid transmit request"},
      {"short size", R"({"type":"transmit:request","data":{"Offset":0,"Size":1}})",
       "invalid transmit request"},
      {"past the end",
       fmt::format(R"({{"type":"transmit:request","data":{{"Offset":{},"Size":-1}}}})", total + 1),
       "invalid transmit request"},
      {"overflowing",
       R"({"type":"transmit:request","data":{"Offset":9223372036854775807,"Size":9223372036854775807}})",
       "invalid transmit request"},
      {"other type", R"({"type":"app:reset","data":{}})",
       "expected msg type transmit:request, got app:reset"},
  };
  for (const Case& c : cases) {
    auto [rc, sc] = ConnPair(Topic());
    auto out = Out(sc, 123);
    // Writes the raw line through rw(), so malformed values reach the sender unchanged.
    std::jthread hostile([&, rc = rc] {
      ASSERT_FALSE(rc->rw().Write(c.line + "\n"));
      ASSERT_FALSE(rc->Flush());
      char b;
      // The sender sends nothing and closes.
      auto got = rc->Read(&b, 1);
      EXPECT_FALSE(got.has_value()) << c.name;
    });
    // Run's error carries the text. On refusal the sender's finish reports its own recorded 123,
    // unchanged.
    EXPECT_EQ(out->Run(send_ctx_).Text(), c.error) << c.name;
    hostile.join();
    Emitted s = Drain(send_ctx_);
    ASSERT_EQ(s.Types(), std::vector<std::string>{"transmit:finish"}) << c.name;
    EXPECT_EQ(s.Get<model::TransmitFinished>()->offset, 123) << c.name;
  }
}

// c shrinks to 7 bytes against an entry of 1048579. The sender fails the transfer with err "io"
// before its own "transmit:finish". The receiver only sees the stream end early.
TEST_F(TransmitTest, ChangedSourceFailsTheTransferOnTheSender) {
  WriteFile(dir_ / "src/sub/c", "shorter");
  auto [in_err, out_err] = RunBoth(0);
  EXPECT_EQ(out_err.Text(), "file seems to have changed unexpectedly");
  EXPECT_EQ(in_err, core::ErrUnexpectedEOF);
  Emitted s = Drain(send_ctx_);
  ASSERT_EQ(s.Types(), (std::vector<std::string>{"transfer:finish", "transmit:finish"}));
  auto fin = s.Get<model::TransferFinishMsg>();
  EXPECT_EQ(fin->err, "io");
  EXPECT_EQ(fin->err_details, "file seems to have changed unexpectedly");
  // The receiver records what it wrote and does not finish the transfer.
  Emitted r = Drain(recv_ctx_);
  ASSERT_EQ(r.Types(), std::vector<std::string>{"transmit:finish"});
  // The receiver's offset is 307217, the whole of a.
  EXPECT_EQ(r.Get<model::TransmitFinished>()->offset, static_cast<int64_t>(data_a_.size()));
  EXPECT_EQ(ReadFile(Dst("a")), data_a_);
}

// The sender delivers 1000 bytes and closes. The receiver keeps them, reports offset 1000, and
// sends no "transfer:finish".
TEST_F(TransmitTest, StreamEndingEarlyRecordsTheOffsetWithoutFinishing) {
  auto [rc, sc] = ConnPair(Topic());
  auto in = In(rc, 0);
  std::jthread sender([&, sc = sc] {
    TransmitRequest req;
    ASSERT_FALSE(sc->Expect(req));
    ASSERT_FALSE(sc->Write(data_a_.data(), 1000));
    ASSERT_FALSE(sc->Flush());
    (void)sc->Close();
  });
  EXPECT_EQ(in->Run(recv_ctx_), core::ErrUnexpectedEOF);
  Emitted r = Drain(recv_ctx_);
  ASSERT_EQ(r.Types(), std::vector<std::string>{"transmit:finish"});
  EXPECT_EQ(r.Get<model::TransmitFinished>()->offset, 1000);
  EXPECT_EQ(ReadFile(Dst("a")), data_a_.substr(0, 1000));
}

// dst/top (1) is a symlink. The receiver refuses to open through it, fails the transfer at offset
// 0, and writes nothing into the link's target.
TEST_F(TransmitTest, ReceiverWriteFailureFailsTheTransfer) {
  // The top-level directory has become a link to somewhere else.
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "dst/top (1)");
  auto [in_err, out_err] = RunBoth(0);
  const std::string want = "open " + (dir_ / "dst/top (1)") + ": not a directory";
  EXPECT_EQ(in_err.Text(), want);
  Emitted r = Drain(recv_ctx_);
  ASSERT_EQ(r.Types(), (std::vector<std::string>{"transmit:finish", "transfer:finish"}));
  EXPECT_EQ(r.Get<model::TransmitFinished>()->offset, 0);
  auto fin = r.Get<model::TransferFinishMsg>();
  EXPECT_EQ(fin->err, "io");
  EXPECT_EQ(fin->err_details, want);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
  // The sender only sees its stream closed.
  EXPECT_EQ(Drain(send_ctx_).Types(), std::vector<std::string>{"transmit:finish"});
}

// A single 10-byte entry. The receiver requests all 10, reads them, then sends one byte more, and
// the sender ends with ErrTooMuch.
TEST_F(TransmitTest, ReceiverSendingMoreAfterItsRequestIsRefused) {
  manifest_ = {{"top/a", 10}};
  WriteFile(dir_ / "src/a", data_a_.substr(0, 10));
  auto [rc, sc] = ConnPair(Topic());
  auto out = Out(sc, 0);
  std::jthread receiver([&, rc = rc] {
    TransmitRequest req;
    req.Size = 10;
    ASSERT_FALSE(rc->Send(req));
    char buf[10];
    ASSERT_FALSE(rc->ReadFull(buf, 10));
    ASSERT_FALSE(rc->Write("x", 1));
    ASSERT_FALSE(rc->Flush());
  });
  EXPECT_EQ(out->Run(send_ctx_), core::ErrTooMuch);
  EXPECT_EQ(Drain(send_ctx_).Types(), std::vector<std::string>{"transmit:finish"});
}

// A stalled stream ends by the main loop's hand: cancelled, its deadline passed, or the agent
// stopping. Both sides record what they reached and neither finishes the transfer.
TEST_F(TransmitTest, StalledStreamEndsByCancelDeadlineOrStop) {
  // Each round uses a fresh pair with a 16 KiB buffer and a cancellable child of send_ctx_. Its
  // messages still land on send_ctx_'s bus, where Drain finds them.
  enum How { kCancel, kDeadline, kStop };
  for (How how : {kCancel, kDeadline, kStop}) {
    auto [rc, sc] = ConnPair(Topic(), 16 * 1024);
    auto out = Out(sc, 0);
    auto [ctx, stop] = send_ctx_.WithCancel();
    // A receiver that asks for everything and then reads nothing: the sender blocks.
    TransmitRequest req;
    req.Size = Total();
    ASSERT_FALSE(rc->Send(req));
    core::Error err;
    // The child context is copied into the thread, so `stop` cancels only this round.
    std::jthread run([&, c = ctx] { err = out->Run(c); });
    // Once bytes flow, the sender is about to block on the full stream.
    char buf[1000];
    ASSERT_FALSE(rc->ReadFull(buf, sizeof buf));
    if (how == kCancel) out->Cancel();
    if (how == kDeadline) {
      // A deadline 50 ms ahead ends the blocked write.
      out->SetDeadline(core::StreamClock::now() + std::chrono::milliseconds(50));
    }
    if (how == kStop) stop();
    run.join();
    EXPECT_TRUE(err) << how;
    Emitted s = Drain(send_ctx_);
    ASSERT_EQ(s.Types(), std::vector<std::string>{"transmit:finish"}) << how;
    int64_t reached = s.Get<model::TransmitFinished>()->offset;
    // The reached offset lies strictly between 0 and Total(): some bytes went out, and not all.
    EXPECT_GT(reached, 0) << how;
    EXPECT_LT(reached, Total()) << how;
  }
}

// The sender writes 1000 bytes and then waits on `more`. The test waits up to 400 × 5 ms for the
// file to reach 1000 bytes, then sends one tick, so exactly one status precedes the finish.
TEST_F(TransmitTest, StatusEverySecondPrecedesTheFinish) {
  auto [rc, sc] = ConnPair(Topic());
  auto in = In(rc, 0);
  core::Chan<int> more(1);
  std::jthread sender([&, sc = sc] {
    TransmitRequest req;
    ASSERT_FALSE(sc->Expect(req));
    ASSERT_FALSE(sc->Write(data_a_.data(), 1000));
    ASSERT_FALSE(sc->Flush());
    more.Recv();
    Reader reader(manifest_, src_);
    reader.SetGlobal(1000);
    std::vector<char> buf(64 * 1024);
    for (;;) {
      IoResult r = reader.Read(buf.data(), buf.size());
      if (r.n) {
        ASSERT_FALSE(sc->Write(buf.data(), r.n));
      }
      if (r.err) break;
    }
    ASSERT_FALSE(sc->Flush());
  });
  core::Error err;
  std::jthread receiver([&] { err = in->Run(recv_ctx_); });
  // Once the first 1000 bytes are in the file, one tick: one status.
  std::error_code ec;
  for (int i = 0; i < 400 && std::filesystem::file_size(Dst("a"), ec) != 1000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  in_ticks_->Send(1);
  // The status must be the first message on the bus, within 5 s.
  auto status = recv_ctx_.bus().RecvUntil(core::Clock::now() + std::chrono::seconds(5));
  ASSERT_TRUE(status.has_value());
  auto st = core::As<model::TransferStatusMsg>(*status);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->tid, tid_);
  EXPECT_EQ(st->offset, 1000);
  // The speed is compared with the value the receiver computes for this tick.
  EXPECT_DOUBLE_EQ(st->speed, 400);
  // Releases the sender to stream the rest from offset 1000.
  more.Send(1);
  receiver.join();
  EXPECT_FALSE(err);
  EXPECT_EQ(Drain(recv_ctx_).Types(),
            (std::vector<std::string>{"transmit:finish", "transfer:finish"}));
}

// While bytes arrive the receiver records checkpoints of how far its files reach, in order
// and below the end; the end itself is recorded by the closing "transmit:finish" alone.
TEST_F(TransmitTest, ReceiverRecordsCheckpointsWhileBytesArrive) {
  auto [rc, sc] = ConnPair(Topic(), 16 * 1024);
  auto in = In(rc, 0);
  // A zero interval allows a checkpoint at every opportunity. The 16 KiB pipe and 32 KiB pieces
  // split the data into many writes.
  in->SetCheckpointInterval(std::chrono::milliseconds(0));
  TransmitRequest seen;
  {
    std::jthread sender = Serve(sc, seen, 32 * 1024);
    EXPECT_FALSE(in->Run(recv_ctx_));
  }
  EXPECT_EQ(ReadFile(Dst("a")), data_a_);
  EXPECT_EQ(ReadFile(Dst("sub/c")), data_c_);
  Emitted r = Drain(recv_ctx_);
  std::vector<int64_t> checkpoints;
  std::vector<std::string> rest;
  for (auto& m : r.msgs) {
    auto tf = core::As<model::TransmitFinished>(m);
    if (tf && tf->checkpoint) {
      EXPECT_TRUE(rest.empty()) << "a checkpoint after the end";
      EXPECT_EQ(tf->tid, tid_);
      checkpoints.push_back(tf->offset);
    } else {
      rest.emplace_back(m->TypeId());
    }
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"transmit:finish", "transfer:finish"}));
  ASSERT_GE(checkpoints.size(), 10u);
  EXPECT_GT(checkpoints.front(), 0);
  EXPECT_LT(checkpoints.back(), Total());
  // With std::less_equal, is_sorted fails on any two equal neighbours, so the offsets must
  // strictly increase.
  EXPECT_TRUE(std::is_sorted(checkpoints.begin(), checkpoints.end(), std::less_equal<>()))
      << "offsets must grow";
}

// A stream that breaks after some checkpoints records the bytes it wrote past the last one.
TEST_F(TransmitTest, BrokenStreamRecordsWhatItWrotePastTheLastCheckpoint) {
  auto [rc, sc] = ConnPair(Topic());
  auto in = In(rc, 0);
  // Three 1000-byte writes 20 ms apart, then a close. The final non-checkpoint finish must report
  // all 3000 bytes, even those past the last checkpoint.
  in->SetCheckpointInterval(std::chrono::milliseconds(0));
  std::jthread sender([&, sc = sc] {
    TransmitRequest req;
    ASSERT_FALSE(sc->Expect(req));
    for (int i = 0; i < 3; ++i) {
      ASSERT_FALSE(sc->Write(data_a_.data() + i * 1000, 1000));
      ASSERT_FALSE(sc->Flush());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    (void)sc->Close();
  });
  EXPECT_EQ(in->Run(recv_ctx_), core::ErrUnexpectedEOF);
  Emitted r = Drain(recv_ctx_);
  ASSERT_FALSE(r.msgs.empty());
  auto last = core::As<model::TransmitFinished>(r.msgs.back());
  ASSERT_NE(last, nullptr);
  EXPECT_FALSE(last->checkpoint);
  EXPECT_EQ(last->offset, 3000);
  for (size_t i = 0; i + 1 < r.msgs.size(); ++i) {
    auto cp = core::As<model::TransmitFinished>(r.msgs[i]);
    ASSERT_NE(cp, nullptr);
    EXPECT_TRUE(cp->checkpoint);
    EXPECT_LE(cp->offset, 3000);
  }
}

// After a crash the destination may hold more or less than the recorded offset says, when
// someone shortened, removed or lengthened its files: the receiver asks for what is missing,
// and a file longer than its entry fails the transfer rather than leave a wrong copy.
TEST_F(TransmitTest, ResumeTakesWhatTheDestinationStillHolds) {
  // a = 307217. Recorded offsets past it point into c, for example a + 10 is 10 bytes into c.
  const int64_t a = static_cast<int64_t>(data_a_.size());
  struct Case {
    const char* name;
    int64_t recorded;
    std::function<void()> disk;  // the destination as found at the restart
    int64_t requested;
    std::string fails;  // the transfer's error text; empty when the copy must be whole
  };
  const std::string changed = "file seems to have changed unexpectedly";
  // The expected requests show that the receiver asks from the first place the disk falls short.
  // For example, an empty b missing while a is whole gives a, and a shortened to 10 gives 10,
  // whatever was recorded.
  const Case cases[] = {
      {"more than recorded, with foreign bytes inside the entry", 1000,
       [&] { WriteFile(Dst("a"), data_a_.substr(0, 1000) + std::string(4000, 'x')); }, 1000,
       ""},
      {"current file shortened below the record", 1000,
       [&] { WriteFile(Dst("a"), data_a_.substr(0, 400)); }, 400, ""},
      {"current file removed", 1000, [] {}, 0, ""},
      {"a completed file shortened", a + 10,
       [&] {
         WriteFile(Dst("a"), data_a_.substr(0, 10));
         WriteFile(Dst("b"), "");
         WriteFile(Dst("sub/c"), data_c_.substr(0, 10));
       },
       10, ""},
      {"a completed empty file removed", a + 10,
       [&] {
         WriteFile(Dst("a"), data_a_);
         WriteFile(Dst("sub/c"), data_c_.substr(0, 10));
       },
       a, ""},
      {"a completed file lengthened", a + 10,
       [&] {
         WriteFile(Dst("a"), data_a_ + "tail");
         WriteFile(Dst("b"), "");
         WriteFile(Dst("sub/c"), data_c_.substr(0, 10));
       },
       0, changed},
      {"the current file lengthened past its entry", a + 10,
       [&] {
         WriteFile(Dst("a"), data_a_);
         WriteFile(Dst("b"), "");
         WriteFile(Dst("sub/c"), data_c_ + "tail");
       },
       a, changed},
      {"a file swapped for a link", a + 10,
       [&] {
         WriteFile(dir_ / "elsewhere/a", data_a_);
         std::filesystem::create_directories(dir_ / "dst/top (1)");
         std::filesystem::create_symlink(dir_ / "elsewhere/a", Dst("a"));
         WriteFile(Dst("b"), "");
         WriteFile(Dst("sub/c"), data_c_.substr(0, 10));
       },
       0, "open " + Dst("a") + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty dst and no elsewhere, and only disk() shapes what the
    // receiver finds.
    std::filesystem::remove_all(dir_ / "dst");
    std::filesystem::remove_all(dir_ / "elsewhere");
    std::filesystem::create_directories(dir_ / "dst");
    c.disk();
    auto [rc, sc] = ConnPair(Topic());
    auto in = In(rc, c.recorded);
    TransmitRequest seen;
    core::Error err;
    {
      std::jthread sender = Serve(sc, seen);
      err = in->Run(recv_ctx_);
    }
    // The request is checked in every case, failing ones included, with Size always Total() minus
    // the requested offset.
    EXPECT_EQ(seen.Offset, c.requested) << c.name;
    EXPECT_EQ(seen.Size, Total() - c.requested) << c.name;
    Emitted r = Drain(recv_ctx_);
    auto fin = r.Get<model::TransferFinishMsg>();
    ASSERT_NE(fin, nullptr) << c.name;
    if (c.fails.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Text();
      EXPECT_EQ(fin->err, "") << c.name;
      EXPECT_EQ(ReadFile(Dst("a")), data_a_) << c.name;
      EXPECT_TRUE(Exists(Dst("b"))) << c.name;
      EXPECT_EQ(ReadFile(Dst("sub/c")), data_c_) << c.name;
    } else {
      EXPECT_EQ(fin->err, "io") << c.name;
      EXPECT_EQ(fin->err_details, c.fails) << c.name;
    }
    // Only the link case creates elsewhere/a. Its content must stay a's original bytes, so nothing
    // was written through the link.
    if (Exists(dir_ / "elsewhere/a")) {
      EXPECT_EQ(ReadFile(dir_ / "elsewhere/a"), data_a_) << c.name;  // the link's target
    }
  }
}

// A transfer with source paths yields an EgressTransmit, and one without yields an
// IngressTransmit. The two Conns only need to exist.
TEST(NewTransmit, ChoosesTheSideFromTheTransfer) {
  auto [a, b] = ConnPair("transmit/x");
  auto out = model::NewTransfer(model::Uuid::NewV4(), testing::Did('S'), testing::Did('R'), {},
                                model::SrcPaths{});
  auto in = model::NewTransfer(model::Uuid::NewV4(), testing::Did('S'), testing::Did('R'), {},
                               std::nullopt);
  EXPECT_NE(std::dynamic_pointer_cast<EgressTransmit>(NewTransmit(*out, a)), nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<IngressTransmit>(NewTransmit(*in, b)), nullptr);
}

}  // namespace
}  // namespace tandrel::transmit
