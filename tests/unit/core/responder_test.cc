// The main loop's order of handling and the responder chain's results and log lines.
#include "core/responder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace tandrel::core {
namespace {

struct Note : MsgOf<Note, "test:note"> {
  std::string text;
  TANDREL_JSON_FIELDS(json::Field("text", &Note::text))
};

MsgPtr MakeNote(std::string text) {
  auto n = std::make_shared<Note>();
  n->text = std::move(text);
  return n;
}

// Log lines written while a test runs, without their date prefix.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void Capture(std::string_view line) {
  std::lock_guard l(g_log_mu);
  g_log.emplace_back(line.substr(20));  // "YYYY/MM/DD hh:mm:ss "
}

class LogCapture {
 public:
  LogCapture() {
    g_log.clear();
    prev_ = SetLogSink(&Capture);
  }
  ~LogCapture() { SetLogSink(prev_); }
  std::vector<std::string> Lines() {
    std::lock_guard l(g_log_mu);
    return g_log;
  }

 private:
  LogSink prev_;
};

// An app whose Respond records the order of handling and queues follow-ups; its runner emits
// the given messages and returns `result`.
class Recorder : public RespondRunner {
 public:
  Recorder(Context ctx, std::vector<MsgPtr> emit, Error result)
      : ctx_(std::move(ctx)), emit_(std::move(emit)), result_(std::move(result)) {}

  Error Run(const Context& ctx) override {
    for (auto& m : emit_) ctx.Emit(m);
    return result_;
  }
  Error Respond(const MsgPtr& m) override {
    auto n = As<Note>(m);
    seen.push_back(n->text);
    if (n->text == "M") {
      ctx_.Queue(MakeNote("A"));
      ctx_.Queue(MakeNote("B"));
    } else if (n->text == "A") {
      ctx_.Queue(MakeNote("C"));
    }
    return {};
  }
  std::vector<std::string> seen;

 private:
  Context ctx_;
  std::vector<MsgPtr> emit_;
  Error result_;
};

TEST(Main, QueuedMessagesComeBeforeTheNextBusMessage) {
  Context ctx = Context::NewContext(Context(), 16);
  Error done = Error::New("runner done");
  Recorder app(ctx, {MakeNote("M"), MakeNote("N")}, done);
  EXPECT_EQ(Main(ctx, app), done);
  EXPECT_EQ(app.seen, (std::vector<std::string>{"M", "A", "B", "C", "N"}));
  EXPECT_TRUE(ctx.pending().empty());
}

TEST(Main, RunnerErrorStillDeliversWhatIsOnTheBus) {
  Context ctx = Context::NewContext(Context(), 16);
  Error e = Error::New("E");
  Recorder app(ctx, {MakeNote("x"), MakeNote("y"), MakeNote("z")}, e);
  EXPECT_EQ(Main(ctx, app), e);
  EXPECT_EQ(app.seen, (std::vector<std::string>{"x", "y", "z"}));
}

TEST(Main, PendingListOutlivesTheClosedBus) {
  // M is the last bus message; the bus closes while A, B and C are still pending.
  Context ctx = Context::NewContext(Context(), 16);
  Recorder app(ctx, {MakeNote("M")}, {});
  EXPECT_FALSE(Main(ctx, app));
  EXPECT_EQ(app.seen, (std::vector<std::string>{"M", "A", "B", "C"}));
  EXPECT_FALSE(ctx.Emit(MakeNote("late")));  // dropped once the bus has closed
}

// ErrFinished ends the loop at once: what is left is not handled, and the runner, which
// refers to the app, has ended by the time Main returns (the app here lives on the stack).
TEST(Main, FinishedEndsTheLoopAndStopsTheRunner) {
  struct App : RespondRunner {
    Error Run(const Context& ctx) override {
      ctx.Emit(MakeNote("stop"));
      ctx.Emit(MakeNote("left"));
      // Blocks on the full bus until the loop has gone: the bus must be closed for it.
      for (int i = 0; i < 8; ++i) ctx.Emit(MakeNote("more"));
      ctx.Wait();
      ended = true;
      return Error::New("runner result");
    }
    Error Respond(const MsgPtr& m) override {
      seen.push_back(As<Note>(m)->text);
      return ErrFinished;
    }
    std::atomic<bool> ended{false};
    std::vector<std::string> seen;
  };
  Context ctx = Context::NewContext(Context(), 4);
  {
    App app;
    // The runner had not ended when the loop did: no error.
    EXPECT_FALSE(Main(ctx, app));
    EXPECT_TRUE(app.ended);
    EXPECT_EQ(app.seen, std::vector<std::string>{"stop"});
  }
  EXPECT_FALSE(ctx.Done());  // the caller's context is the caller's
}

// A responder that returns a fixed result and counts its calls.
struct Fixed : Responder {
  explicit Fixed(Error e) : result(std::move(e)) {}
  Error Respond(const MsgPtr&) override {
    ++calls;
    return result;
  }
  Error result;
  int calls = 0;
};

TEST(SerialResponder, ResultsAndLogLines) {
  ::unsetenv("NO_COLOR");
  InitStyles();
  const std::string arrow = "\x1b[2m \u2192 \x1b[0m";
  Error failed = Error::New("no room");
  struct Case {
    std::string name;
    std::vector<Error> results;
    Error want;
    std::vector<int> calls;
    std::string line;
  } cases[] = {
      {"all decline",
       {ErrNA, ErrNA},
       ErrNA,
       {1, 1},
       "[\x1b[2ma\x1b[0m" + arrow + "\x1b[2mb\x1b[0m] test:note\n"},
      {"handled then declined",
       {Error{}, ErrNA},
       ErrNA,
       {1, 1},
       "[\x1b[32ma\x1b[0m" + arrow + "\x1b[2mb\x1b[0m] test:note\n"},
      {"first skips",
       {ErrSkip, Error{}, Error{}},
       ErrSkip,
       {1, 0, 0},
       "[\x1b[33ma\x1b[0m" + arrow + "\x1b[9;2mb\x1b[0m" + arrow +
           "\x1b[9;2mc\x1b[0m] test:note\n"},
      {"second fails",
       {Error{}, failed, Error{}},
       failed,
       {1, 1, 0},
       "[\x1b[32ma\x1b[0m" + arrow + "\x1b[31mb\x1b[0m" + arrow +
           "\x1b[9;2mc\x1b[0m] test:note\x1b[31m no room\x1b[0m\n"},
      {"empty chain", {}, Error{}, {}, "[] test:note\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<Fixed>> resps;
    auto chain = NewSerialResponder();
    const char* names[] = {"a", "b", "c"};
    for (size_t i = 0; i < c.results.size(); ++i) {
      resps.push_back(std::make_shared<Fixed>(c.results[i]));
      chain->Add(names[i], resps.back());
    }
    LogCapture log;
    EXPECT_EQ(chain->Respond(MakeNote("")), c.want);
    for (size_t i = 0; i < resps.size(); ++i) EXPECT_EQ(resps[i]->calls, c.calls[i]);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

TEST(SerialResponder, NoColorWritesNoEscapes) {
  ::setenv("NO_COLOR", "", 1);
  InitStyles();
  Fixed na(ErrNA), bad(Error::New("bad thing"));
  SerialResponder chain;
  chain.Add("fs", na).Add("perm", na).Add("model", bad).Add("db", na);
  LogCapture log;
  (void)chain.Respond(MakeNote(""));
  ::unsetenv("NO_COLOR");
  InitStyles();
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "[fs \u2192 perm \u2192 model \u2192 db] test:note bad thing\n"});
}

TEST(IsErr, OnlyRealFailures) {
  EXPECT_FALSE(IsErr(Error{}));
  EXPECT_FALSE(IsErr(ErrNA));
  EXPECT_TRUE(IsErr(ErrSkip));
  EXPECT_TRUE(IsErr(Error::New("x")));
}

}  // namespace
}  // namespace tandrel::core
