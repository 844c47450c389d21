// Cancellation trees, timeouts and callbacks; the pipe's deadlines and Close.
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/pipe.h"

namespace tandrel::core {
namespace {

using std::chrono::milliseconds;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::NewContext(Context(), 4);
  auto [child, cancel_child] = root.WithCancel();
  auto [grandchild, cancel_gc] = child.WithCancel();
  auto [sibling, cancel_sibling] = root.WithCancel();
  EXPECT_FALSE(child.Err());
  cancel_child();
  EXPECT_EQ(child.Err(), ErrCanceled);
  EXPECT_EQ(grandchild.Err(), ErrCanceled);
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(sibling.Err());
  // Children share the root's bus and pending list.
  EXPECT_EQ(&grandchild.bus(), &root.bus());
  EXPECT_EQ(&sibling.pending(), &root.pending());
  cancel_child();  // again: no effect
  EXPECT_EQ(child.Err(), ErrCanceled);
}

TEST(Context, ChildOfCancelledParentStartsCancelled) {
  auto [p, cancel] = Context().WithCancel();
  cancel();
  auto [c, cancel_c] = p.WithCancel();
  EXPECT_TRUE(c.Done());
  EXPECT_EQ(c.Err(), ErrCanceled);
}

TEST(Context, TimeoutCancelsWithDeadlineError) {
  auto [ctx, cancel] = Context().WithTimeout(milliseconds(10));
  auto [child, cancel_child] = ctx.WithCancel();
  ASSERT_TRUE(ctx.GetDeadline());
  EXPECT_EQ(child.GetDeadline(), ctx.GetDeadline());
  child.Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadline);
  EXPECT_EQ(child.Err(), ErrDeadline);
  // Cancelled before its deadline: the first cause stays.
  auto [early, cancel_early] = Context().WithTimeout(std::chrono::hours(1));
  cancel_early();
  EXPECT_EQ(early.Err(), ErrCanceled);
}

TEST(Context, OnCancelRunsOnceAndNotAfterItIsDropped) {
  auto [ctx, cancel] = Context().WithCancel();
  std::atomic<int> calls{0}, dropped_calls{0};
  auto keep = ctx.OnCancel([&] { ++calls; });
  {
    auto drop = ctx.OnCancel([&] { ++dropped_calls; });
  }
  std::thread t([c = cancel] { c(); });
  t.join();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped_calls, 0);
  // Registered after cancellation: runs at once.
  int late = 0;
  auto after = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, WaitForReturnsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context().WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(10));
    c();
  });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1)));
  t.join();
  EXPECT_FALSE(Context().WaitFor(milliseconds(1)));
}

TEST(Chan, HandOverThatGivesUpDoesNotBlockLaterOnes) {
  Chan<int> ch(0);
  std::stop_source stop;
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(10));
    stop.request_stop();
  });
  EXPECT_FALSE(ch.Send(1, stop.get_token()));  // nobody takes it
  t.join();
  std::thread recv([&] { EXPECT_EQ(ch.Recv(), 2); });
  EXPECT_TRUE(ch.Send(2));  // must return once taken
  recv.join();
}

// A batch goes on in order, through a channel smaller than the batch that a receiver drains
// meanwhile; on a closed channel, or once stop is requested while it waits for room, it
// fails and keeps what it had put on before.
TEST(Chan, SendAllKeepsOrderAndStopsOnCloseOrStop) {
  Chan<int> ch(4);
  std::vector<int> got;
  std::thread recv([&] {
    while (auto v = ch.Recv()) got.push_back(*v);
  });
  std::vector<int> batch;
  for (int i = 0; i < 50; ++i) batch.push_back(i);
  EXPECT_TRUE(ch.SendAll(batch));
  EXPECT_TRUE(batch.empty());
  batch = {50, 51};
  EXPECT_TRUE(ch.SendAll(batch));
  ch.Close();
  recv.join();
  ASSERT_EQ(got.size(), 52u);
  for (int i = 0; i < 52; ++i) ASSERT_EQ(got[i], i);

  batch = {1, 2};
  EXPECT_FALSE(ch.SendAll(batch));
  EXPECT_TRUE(batch.empty());

  Chan<int> full(2);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(milliseconds(10));
    stop.request_stop();
  });
  batch = {7, 8, 9, 10};
  EXPECT_FALSE(full.SendAll(batch, stop.get_token()));
  stopper.join();
  EXPECT_EQ(full.TryRecv(), 7);
  EXPECT_EQ(full.TryRecv(), 8);
  EXPECT_EQ(full.TryRecv(), std::nullopt);

  // A hand-over channel takes a batch one value at a time.
  Chan<int> hand(0);
  std::vector<int> taken;
  std::thread taker([&] {
    for (int i = 0; i < 3; ++i) taken.push_back(*hand.Recv());
  });
  batch = {1, 2, 3};
  EXPECT_TRUE(hand.SendAll(batch));
  taker.join();
  EXPECT_EQ(taken, (std::vector<int>{1, 2, 3}));
}

// A blocked Read returns when its deadline passes, when a past deadline is set from another
// thread, and when the stream is closed.
TEST(Pipe, BlockedReadReturns) {
  struct Case {
    const char* name;
    std::function<void(Stream&)> setup;  // before the read, on this thread
    std::function<void(Stream&)> later;  // from another thread while the read waits
    Error want;
  } cases[] = {
      {"deadline passes",
       [](Stream& s) { s.SetReadDeadline(StreamClock::now() + milliseconds(10)); }, nullptr,
       ErrTimeout},
      {"past deadline set later", nullptr,
       [](Stream& s) { s.SetReadDeadline(StreamClock::now() - milliseconds(1)); }, ErrTimeout},
      {"closed", nullptr, [](Stream& s) { (void)s.Close(); }, ErrClosed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = NewPipe();
    if (c.setup) c.setup(*a);
    std::thread t;
    if (c.later) {
      t = std::thread([&, s = a.get()] {
        std::this_thread::sleep_for(milliseconds(10));
        c.later(*s);
      });
    }
    char buf[4];
    auto got = a->Read(buf, sizeof buf);
    if (t.joinable()) t.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want);
  }
}

TEST(Pipe, BlockedWriteReturnsOnDeadline) {
  auto [a, b] = NewPipe(8);
  a->SetWriteDeadline(StreamClock::now() + milliseconds(10));
  char buf[16] = {};
  EXPECT_EQ(a->Write(buf, sizeof buf), ErrTimeout);
}

}  // namespace
}  // namespace tandrel::core
