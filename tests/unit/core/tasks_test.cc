// Task groups and RunMulti: nothing returns before every task it started has ended.
#include "core/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tandrel::core {
namespace {

using std::chrono::milliseconds;

TEST(TaskGroup, GoAfterCancelFailsAndNeverRuns) {
  TaskGroup g;
  g.Cancel();
  g.Cancel();  // harmless
  std::atomic<bool> ran{false};
  EXPECT_EQ(g.Go([&](const Context&) { ran = true; }), ErrCanceled);
  EXPECT_EQ(g.Run(Context()), ErrCanceled);
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, ContextEndWaitsForEveryMember) {
  TaskGroup g;
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<int> ended{0};
  Error run_err;
  std::thread runner([&, c = ctx] { run_err = g.Run(c); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(g.Go([&](const Context& c) {
      c.Wait();
      std::this_thread::sleep_for(milliseconds(10));  // slow to notice
      ++ended;
    }));
  }
  // Short members come and go while the group runs.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(g.Go([](const Context&) {}));
  cancel();
  runner.join();
  EXPECT_EQ(ended, 5);
  EXPECT_EQ(run_err, ErrCanceled);
  EXPECT_EQ(g.Go([](const Context&) {}), ErrCanceled);
}

TEST(TaskGroup, GoWaitsForRunToStart) {
  TaskGroup g;
  std::atomic<bool> handed{false}, ran{false};
  std::thread goer([&] {
    EXPECT_FALSE(g.Go([&](const Context&) { ran = true; }));
    handed = true;
  });
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(handed);
  std::thread runner([&] { g.Run(Context()); });
  goer.join();
  g.Cancel();
  runner.join();
  EXPECT_TRUE(ran);
}

TEST(RunMulti, FirstErrorCancelsTheRestAndWaits) {
  Error e = Error::New("E");
  std::atomic<bool> second_ended{false};
  Error got = RunMulti(Context(), std::vector<RunFn>{
                                      [&](const Context&) { return e; },
                                      [&](const Context& c) {
                                        c.Wait();
                                        std::this_thread::sleep_for(milliseconds(20));
                                        second_ended = true;
                                        return Error{};
                                      },
                                  });
  EXPECT_TRUE(second_ended);
  EXPECT_TRUE(got == e || got == ErrCanceled) << got.Text();
}

TEST(RunMulti, NoRunnersWaitsForTheContext) {
  auto [ctx, cancel] = Context().WithTimeout(milliseconds(10));
  EXPECT_EQ(RunMulti(ctx, std::vector<Runner*>{}), ErrDeadline);
}

TEST(RunMulti, RunnersAndGroupsTogether) {
  // A group beside a runner that ends: the group is cancelled and its members waited for.
  struct Quick : Runner {
    Error Run(const Context&) override { return {}; }
  } quick;
  TaskGroup g;
  std::atomic<bool> member_ended{false};
  std::thread feeder([&] {
    g.Go([&](const Context& c) {
      c.Wait();
      member_ended = true;
    });
  });
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<bool> gate{false};
  Error got = RunMulti(ctx, std::vector<RunFn>{
                                [&](const Context& c) { return g.Run(c); },
                                [&](const Context& c) {
                                  feeder.join();  // the member is running before we end
                                  gate = true;
                                  return quick.Run(c);
                                },
                            });
  EXPECT_TRUE(gate);
  EXPECT_TRUE(member_ended);
  EXPECT_TRUE(!got || got == ErrCanceled);
}

}  // namespace
}  // namespace tandrel::core
