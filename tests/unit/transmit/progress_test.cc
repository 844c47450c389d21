// Counting the bytes that pass, sampling them and the status updater's moving average, driven
// by a ticker that the test moves.
#include "transmit/progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/chan.h"
#include "model/messages.h"
#include "transmit/testing.h"

namespace tandrel::transmit {
namespace {

using testing::TempDir;

// A ticker that ticks when the test says so.
class ManualTicker : public Ticker {
 public:
  explicit ManualTicker(std::shared_ptr<core::Chan<int>> ticks) : ticks_(std::move(ticks)) {}
  bool Wait(const core::Context& ctx) override { return ticks_->Recv(ctx.Token()).has_value(); }

 private:
  std::shared_ptr<core::Chan<int>> ticks_;
};

// Reports the deltas it is given, one per sample.
class ScriptedProgress : public Progress {
 public:
  explicit ScriptedProgress(std::vector<int64_t> deltas) : deltas_(std::move(deltas)) {}
  std::pair<int64_t, int64_t> Sample() override {
    int64_t d = i_ < deltas_.size() ? deltas_[i_++] : 0;
    offset_ += d;
    return {offset_, d};
  }

 private:
  std::vector<int64_t> deltas_;
  size_t i_ = 0;
  int64_t offset_ = 0;
};

std::vector<std::shared_ptr<model::TransferStatusMsg>> Statuses(const core::Context& ctx) {
  std::vector<std::shared_ptr<model::TransferStatusMsg>> out;
  while (auto m = ctx.bus().TryRecv()) {
    auto s = core::As<model::TransferStatusMsg>(*m);
    EXPECT_NE(s, nullptr) << (*m)->TypeId();
    if (s) out.push_back(s);
  }
  return out;
}

TEST(Progress, WriterCountsFromItsStartOffsetAndSamplesDeltas) {
  TempDir dir;
  testing::WriteFile(dir / "f", "abcd");
  model::DstPaths dst{{{"f", "f"}}, dir.path()};
  Writer w(model::Manifest{{"f", 10}}, dst);
  w.SetGlobal(4);
  ProgressWriter pw(w, 4);
  EXPECT_EQ(pw.Sample(), std::make_pair(int64_t{4}, int64_t{0}));
  ASSERT_FALSE(pw.Write("xyz", 3).err);
  EXPECT_EQ(pw.Sample(), std::make_pair(int64_t{7}, int64_t{3}));
  // No traffic between two samples: the same offset and a delta of 0.
  EXPECT_EQ(pw.Sample(), std::make_pair(int64_t{7}, int64_t{0}));
  // A failed write counts what the file took: nothing here, past the end.
  EXPECT_TRUE(pw.Write("0123", 4).err);
  EXPECT_EQ(pw.Sample(), std::make_pair(int64_t{10}, int64_t{3}));
}

TEST(Progress, ReaderCounts) {
  TempDir dir;
  testing::WriteFile(dir / "a", "hello");
  model::SrcPaths src;
  src["a"] = dir / "a";
  Reader r(model::Manifest{{"a", 5}}, src);
  r.SetGlobal(1);
  ProgressReader pr(r, 1);
  char buf[8];
  EXPECT_EQ(pr.Read(buf, sizeof buf).n, 4u);
  EXPECT_EQ(pr.Read(buf, sizeof buf).err, core::ErrEOF);
  EXPECT_EQ(pr.Sample(), std::make_pair(int64_t{5}, int64_t{4}));
}

TEST(Progress, SpeedIsAMovingAverageStartingAtZero) {
  // 1000 bytes a second for three seconds, then a stall: 0.4 of the first second, then
  // 0.6 of the previous value plus 0.4 of the new sample.
  auto ctx = core::Context::NewContext(core::Context(), 16);
  ScriptedProgress p({1000, 1000, 1000, 0});
  Updater u(model::Uuid::NewV4(), p, NewTicker(kInterval));
  for (int i = 0; i < 4; ++i) u.Update(ctx);
  auto st = Statuses(ctx);
  ASSERT_EQ(st.size(), 4u);
  const double want_speed[] = {400, 640, 784, 470.4};
  const int64_t want_offset[] = {1000, 2000, 3000, 3000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_NEAR(st[i]->speed, want_speed[i], 1e-9) << i;
    EXPECT_EQ(st[i]->offset, want_offset[i]) << i;
  }
}

TEST(Progress, UpdaterReportsOnEveryTickUntilCancelled) {
  auto root = core::Context::NewContext(core::Context(), 16);
  auto [ctx, cancel] = root.WithCancel();
  auto ticks = std::make_shared<core::Chan<int>>(8);
  ScriptedProgress p({10, 20});
  const model::Uuid tid = model::Uuid::NewV4();
  Updater u(tid, p, std::make_unique<ManualTicker>(ticks));
  ticks->Send(1);
  ticks->Send(1);
  std::jthread run([&, c = ctx] { EXPECT_FALSE(u.Run(c)); });
  for (int i = 0; i < 200 && ctx.bus().Size() < 2; ++i) ctx.WaitFor(std::chrono::milliseconds(5));
  cancel();
  run.join();
  auto st = Statuses(root);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0]->tid, tid);
  EXPECT_EQ(st[1]->offset, 30);
}

TEST(Progress, ClockTickerTicksAtItsPeriodAndStopsWithTheContext) {
  auto [ctx, cancel] = core::Context().WithCancel();
  auto t = NewTicker(std::chrono::milliseconds(20));
  auto start = core::Clock::now();
  EXPECT_TRUE(t->Wait(ctx));
  EXPECT_TRUE(t->Wait(ctx));
  EXPECT_GE(core::Clock::now() - start, std::chrono::milliseconds(40));
  cancel();
  EXPECT_FALSE(t->Wait(ctx));
}

}  // namespace
}  // namespace tandrel::transmit
