// Renamer candidates, byte sizes and sleeping with a context.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "core/log.h"
#include "util/bytefmt.h"
#include "util/renamer.h"
#include "util/sleep.h"

namespace tandrel::util {
namespace {

// Each case gives the first three candidates: the " (n)" counter goes before the last dot after
// the last slash, so a leading dot leaves an empty stem (".profile" gives " (1).profile"). A dot
// inside a directory part is ignored, and names with is_dir set get the counter appended at the
// end. After Next(), Name() returns that same latest candidate.
TEST(Renamer, Candidates) {
  struct Case {
    std::string want;
    bool is_dir;
    std::string first, second, third;
  } cases[] = {
      {"photo.jpg", false, "photo.jpg", "photo (1).jpg", "photo (2).jpg"},
      {"archive.tar.gz", false, "archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz"},
      {".profile", false, ".profile", " (1).profile", " (2).profile"},
      {"report.final", true, "report.final", "report.final (1)", "report.final (2)"},
      {"a.b/c", false, "a.b/c", "a.b/c (1)", "a.b/c (2)"},
      {"name.", false, "name.", "name (1).", "name (2)."},
      {"plain", false, "plain", "plain (1)", "plain (2)"},
  };
  for (const auto& c : cases) {
    Renamer r = NewRenamer(c.want, c.is_dir);
    EXPECT_EQ(r.Name(), c.first);
    EXPECT_EQ(r.Next(), c.second);
    EXPECT_EQ(r.Next(), c.third);
    EXPECT_EQ(r.Name(), c.third);
  }
}

std::mutex g_mu;
std::vector<std::string> g_lines;
// Log sink for the test: it drops the first 20 characters of each line and keeps the rest under
// g_mu.
void Capture(std::string_view line) {
  std::lock_guard l(g_mu);
  g_lines.emplace_back(line.substr(20));
}

// FindName logs "retry <name>" for every taken candidate and then advances. attempt() ends at 3
// because x (3).txt is the first free name. The second call starts from that position rather than
// from x.txt, so once x (3).txt is taken it returns x (4).txt.
TEST(Renamer, FindNameSkipsTakenAndKeepsItsPlace) {
  std::set<std::string> taken = {"x.txt", "x (1).txt", "x (2).txt"};
  Renamer r("x.txt", false);
  g_lines.clear();
  // SetLogSink returns the previous sink, which is restored once FindName returns.
  auto prev = core::SetLogSink(&Capture);
  std::string got = r.FindName([&](const std::string& n) { return taken.count(n) > 0; });
  core::SetLogSink(prev);
  EXPECT_EQ(got, "x (3).txt");
  EXPECT_EQ(r.attempt(), 3);
  EXPECT_EQ(g_lines,
            (std::vector<std::string>{"retry x.txt\n", "retry x (1).txt\n", "retry x (2).txt\n"}));
  taken.insert("x (3).txt");
  core::SetLogSink(&Capture);
  EXPECT_EQ(r.FindName([&](const std::string& n) { return taken.count(n) > 0; }), "x (4).txt");
  core::SetLogSink(prev);
}

// Values below 1024 print as whole bytes; larger ones get one decimal with a trailing ".0"
// dropped, so 1075/1024≈1.05 gives "1K". 1048575 rounds to "1024K" without moving up to M.
TEST(ByteSize, Table) {
  struct Case {
    uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0B"},           {1, "1B"},          {1023, "1023B"},        {1024, "1K"},
      {1075, "1K"},        {1127, "1.1K"},     {1280, "1.2K"},  // exactly 1.25: ties to even
      {1536, "1.5K"},      {1048575, "1024K"}, {1000000000, "953.7M"}, {1ull << 40, "1T"},
      {UINT64_MAX, "16E"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSize(c.n), c.text) << c.n;
}

// A live context yields an empty result for zero, negative or short sleeps. A cancelled one yields
// ErrCanceled even at zero.
TEST(SleepContext, Results) {
  core::Context live;
  EXPECT_FALSE(SleepContext(live, std::chrono::milliseconds(0)));
  EXPECT_FALSE(SleepContext(live, std::chrono::milliseconds(-5)));
  EXPECT_FALSE(SleepContext(live, std::chrono::milliseconds(5)));

  auto [done, cancel] = live.WithCancel();
  cancel();
  EXPECT_EQ(SleepContext(done, std::chrono::milliseconds(0)), core::ErrCanceled);
  EXPECT_EQ(SleepContext(done, std::chrono::hours(1)), core::ErrCanceled);

  // Cancelled while sleeping: returns early with the cancellation error.
  auto [mid, cancel_mid] = live.WithCancel();
  // Cancels mid after 10 ms, so the hour-long sleep below must return early.
  std::thread t([c = cancel_mid] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    c();
  });
  EXPECT_EQ(SleepContext(mid, std::chrono::hours(1)), core::ErrCanceled);
  t.join();
}

}  // namespace
}  // namespace tandrel::util
