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
  std::thread runner([&] { (void)g.Run(Context()); });
  goer.join();
  g.Cancel();
  runner.join();
  EXPECT_TRUE(ran);
}

// A Go waiting for a Run that has not started held a lock that Cancel needed, so Cancel
// waited for ever. Cancel must return, and the waiting Go with it, with the function unrun.
TEST(TaskGroup, CancelEndsAGoThatWaitsForRun) {
  auto* g = new TaskGroup();  // left to leak if the test fails, as threads may still use it
  std::atomic<bool> ran{false}, go_done{false}, cancel_done{false};
  Error go_err;
  std::thread goer([&] {
    go_err = g->Go([&](const Context&) { ran = true; });
    go_done = true;
  });
  std::this_thread::sleep_for(milliseconds(20));  // the Go is waiting for a Run
  std::thread canceller([&] {
    g->Cancel();
    cancel_done = true;
  });
  for (int i = 0; i < 500 && !(go_done && cancel_done); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  if (!(go_done && cancel_done)) {
    goer.detach();
    canceller.detach();
    FAIL() << "Cancel or Go still blocked after 5 s";
  }
  goer.join();
  canceller.join();
  EXPECT_EQ(go_err, ErrCanceled);
  EXPECT_EQ(g->Run(Context()), ErrCanceled);
  EXPECT_FALSE(ran);
  delete g;
}

// Go and Cancel racing with a starting Run: every Go returns, and a function runs exactly
// when its Go reported success.
TEST(TaskGroup, GoRacingCancelIsAnsweredTruthfully) {
  for (int rep = 0; rep < 100; ++rep) {
    TaskGroup g;
    std::atomic<int> ran{0}, accepted{0};
    std::vector<std::thread> goers;
    for (int i = 0; i < 4; ++i) {
      goers.emplace_back([&] {
        if (!g.Go([&](const Context&) { ++ran; })) ++accepted;
      });
    }
    std::thread runner([&] { (void)g.Run(Context()); });
    g.Cancel();
    for (auto& t : goers) t.join();
    runner.join();
    ASSERT_EQ(ran, accepted) << "rep " << rep;
  }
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
  EXPECT_EQ(got, e) << got.Text();
}

// The runner that returned first decides the result, even though its return cancels the
// others at once and they answer with the cancellation; the first of these runs used to lose
// to "context canceled" now and then, so it is repeated.
TEST(RunMulti, TheFirstRunnersResultWinsOverItsCancellation) {
  Error e = Error::New("E");
  for (int i = 0; i < 2000; ++i) {
    Error got = RunMulti(Context(), std::vector<RunFn>{
                                        [&](const Context&) { return e; },
                                        [](const Context& c) {
                                          c.Wait();
                                          return c.Err();
                                        },
                                    });
    ASSERT_EQ(got, e) << "run " << i << ": " << got.Text();
  }
  // A runner that ends without an error wins the same way.
  for (int i = 0; i < 200; ++i) {
    Error got = RunMulti(Context(), std::vector<RunFn>{
                                        [](const Context& c) {
                                          c.Wait();
                                          return Error::New("late");
                                        },
                                        [](const Context&) { return Error{}; },
                                    });
    ASSERT_FALSE(got) << "run " << i << ": " << got.Text();
  }
}

// When the context ends first, its error is the result, whatever the runners answer.
TEST(RunMulti, ContextEndingFirstGivesItsError) {
  for (int i = 0; i < 200; ++i) {
    Context ctx = Context().WithCancel().first;
    std::atomic<int> started{0};
    std::thread canceller([&] {
      while (started < 2) std::this_thread::yield();
      ctx.Cancel(ErrDeadline);
    });
    auto runner = [&](const Context& c) {
      ++started;
      c.Wait();
      return Error::New("mine");
    };
    Error got = RunMulti(ctx, std::vector<RunFn>{runner, runner});
    canceller.join();
    ASSERT_EQ(got, ErrDeadline) << "run " << i << ": " << got.Text();
  }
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
    (void)g.Go([&](const Context& c) {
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
  EXPECT_FALSE(got) << got.Text();  // Quick's result, not the group's cancellation
}

}  // namespace
}  // namespace tandrel::core
