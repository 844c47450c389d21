// The network monitor with a scripted clock and address source: when "net:change" comes, and
// the sorting of interface addresses.
#include "net/net_monitor.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace tandrel::net {
namespace {

using std::chrono::seconds;
using SysTime = std::chrono::system_clock::time_point;

TEST(GetAddrs, SortsByText) {
  struct Case {
    std::vector<std::string> system;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{"192.168.1.20/24", "10.0.0.1/8", "::1/128", "127.0.0.1/8"},
       {"10.0.0.1/8", "127.0.0.1/8", "192.168.1.20/24", "::1/128"}},
      {{"fe80::5/64", "10.0.0.2/24", "10.0.0.10/24"},
       {"10.0.0.10/24", "10.0.0.2/24", "fe80::5/64"}},  // byte order, not numeric
      {{"10.0.0.1/8", "10.0.0.1/8"}, {"10.0.0.1/8", "10.0.0.1/8"}},
  };
  for (const auto& c : cases) {
    // The lambda stands in for the system listing, returning the case's addresses as a success.
    EXPECT_EQ(GetAddrs([&] { return core::Result<std::vector<std::string>>(c.system); }), c.want);
  }
}

// Collects every line written while the test sink is installed.
std::vector<std::string> g_log;

TEST(GetAddrs, FailureLogsAndGivesEmpty) {
  g_log.clear();
  auto prev = core::SetLogSink([](std::string_view l) { g_log.emplace_back(l); });
  auto got = GetAddrs(
      [] { return core::Result<std::vector<std::string>>(core::Fail(core::Error::New("boom"))); });
  // The old sink is restored before any assertion, so a failing ASSERT cannot leave the test sink
  // installed.
  core::SetLogSink(prev);
  EXPECT_TRUE(got.empty());
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_NE(g_log[0].find("couldn't get interface addrs"), std::string::npos);
}

TEST(GetAddrs, SystemListHasLoopback) {
  auto addrs = GetAddrs();
  EXPECT_NE(std::find(addrs.begin(), addrs.end(), "127.0.0.1/8"), addrs.end());
}

// One tick of the script: the wall-clock time since the start and the addresses the system
// lists from then on (nothing: the listing fails).
struct Tick {
  int64_t at_ms;
  std::optional<std::vector<std::string>> addrs;
};

// Hands out the script's ticks on the monitor's thread and notes how many "net:change" messages
// were on the bus before each tick, that is after the previous one was handled.
class ScriptClock : public MonitorClock {
 public:
  ScriptClock(SysTime start, std::vector<Tick> ticks, std::vector<std::string> initial,
              const core::Context& ctx)
      : start_(start), ticks_(std::move(ticks)), current_(std::move(initial)), ctx_(ctx) {}

  SysTime Now() override { return start_; }
  std::optional<SysTime> NextTick(const core::Context&) override {
    // Every call after the first records the bus size, so entry k is the count once tick k was
    // handled; the final call, returning nullopt, records the last tick.
    if (next_ > 0) counts_.push_back(ctx_.bus().Size());
    // Returning nullopt ends the monitor's run.
    if (next_ == ticks_.size()) return std::nullopt;
    const Tick& t = ticks_[next_++];
    // The tick's addresses take effect when the tick is handed out, so any listing made for that
    // tick sees them.
    current_ = t.addrs;
    return start_ + std::chrono::milliseconds(t.at_ms);
  }
  core::Result<std::vector<std::string>> List() const {
    if (!current_) return core::Fail(core::Error::New("no list"));
    return *current_;
  }
  const std::vector<size_t>& counts() const { return counts_; }

 private:
  SysTime start_;
  std::vector<Tick> ticks_;
  size_t next_ = 0;
  std::optional<std::vector<std::string>> current_;
  core::Context ctx_;
  std::vector<size_t> counts_;
};

TEST(NetMonitor, Script) {
  const std::vector<std::string> a = {"10.0.0.1/24", "127.0.0.1/8"};
  const std::vector<std::string> a_reordered = {"127.0.0.1/8", "10.0.0.1/24"};
  const std::vector<std::string> b = {"10.0.0.1/24", "10.0.0.7/24", "127.0.0.1/8"};
  // The ticks are 5 s apart. A changed list, a failed listing or a jump of more than 8 s between
  // ticks shows up in the count one tick later.
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
    std::vector<size_t> counts;  // changes emitted after each tick was handled
  } cases[] = {
      {"steady", {{5000, a}, {10000, a}, {15000, a}}, {0, 0, 0}},
      {"same addresses in another order",
       {{5000, a_reordered}, {10000, a}, {15000, a_reordered}},
       {0, 0, 0}},
      {"address added: reported at the next tick",
       {{5000, a}, {10000, b}, {15000, b}, {20000, b}},
       {0, 0, 1, 1}},
      {"changed before the first tick", {{5000, b}, {10000, b}, {15000, b}}, {0, 1, 1}},
      {"changes on consecutive ticks: one report per tick",
       {{5000, b}, {10000, a}, {15000, b}, {20000, b}, {25000, b}},
       {0, 1, 2, 3, 3}},
      {"machine slept a minute", {{5000, a}, {65000, a}, {70000, a}, {75000, a}}, {0, 0, 1, 1}},
      {"8 seconds is no sleep yet", {{5000, a}, {13000, a}, {18000, a}}, {0, 0, 0}},
      {"8.5 seconds is", {{5000, a}, {13500, a}, {18500, a}}, {0, 0, 1}},
      {"listing fails: an empty list",
       {{5000, a}, {10000, std::nullopt}, {15000, std::nullopt}},
       {0, 0, 1}},
  };
  for (const auto& c : cases) {
    // A fresh context per case keeps each case's bus count starting at zero.
    core::Context ctx = core::Context::NewContext(core::Context(), 64);
    auto clock = std::make_unique<ScriptClock>(SysTime(seconds(1'700'000'000)), c.ticks, a, ctx);
    // The raw pointer, taken before ownership moves into the monitor, lets the listing lambda and
    // the final check reach the script while the monitor lives.
    ScriptClock* script = clock.get();
    NetMonitor m(std::move(clock), [script] { return script->List(); });
    EXPECT_FALSE(m.Run(ctx)) << c.name;
    EXPECT_EQ(script->counts(), c.counts) << c.name;
    while (auto msg = ctx.bus().TryRecv()) EXPECT_EQ((*msg)->TypeId(), "net:change");
  }
}

// The real ticker gives non-decreasing times and no time once its context is cancelled.
TEST(NetMonitor, TickerTicksUntilCancelled) {
  auto clock = NewTickerClock(std::chrono::milliseconds(10));
  core::Context ctx;
  auto [child, cancel] = ctx.WithCancel();
  auto first = clock->NextTick(child);
  auto second = clock->NextTick(child);
  ASSERT_TRUE(first && second);
  EXPECT_LE(*first, *second);
  cancel();
  EXPECT_FALSE(clock->NextTick(child));
}

// With the context already cancelled, Run returns at once and nothing is posted on the bus.
TEST(NetMonitor, RealTickerEndsWithContext) {
  core::Context ctx = core::Context::NewContext(core::Context(), 4);
  auto [child, cancel] = ctx.WithCancel();
  cancel();
  NetMonitor m;
  EXPECT_FALSE(m.Run(child));
  EXPECT_EQ(ctx.bus().Size(), 0u);
}

}  // namespace
}  // namespace tandrel::net
