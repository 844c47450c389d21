// The front-end channel: what the standard-input reader puts on the bus and why it stops, and
// what the wrapper writes to standard output for each chain result.
#include "app/wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "core/coder.h"
#include "core/log.h"
#include "core/pipe.h"
#include "model/store_finished.h"

namespace tandrel::app {
namespace {

struct Result {
  std::vector<std::string> emitted;
  core::Error err;
};

// Feeds `input` to a reader, closes the input, lets the reader through and collects what it
// puts on the bus until it returns.
Result ReadAll(const std::string& input) {
  auto [ours, theirs] = core::NewPipe();
  StdinClient client(std::move(theirs));
  EXPECT_FALSE(ours->Write(input.data(), input.size()));
  (void)ours->Close();
  core::Context ctx = core::Context::NewContext(core::Context(), 16);
  client.Open();
  Result r;
  r.err = client.Run(ctx);
  ctx.bus().Close();
  while (auto m = ctx.bus().TryRecv()) r.emitted.push_back(std::string((*m)->TypeId()));
  return r;
}

TEST(StdinClient, EmitsInOrderUntilItStops) {
  const std::string reset = "{\"type\":\"app:reset\",\"data\":{}}\n";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> emitted;
    core::Error err;       // when set, exactly this error
    std::string err_text;  // otherwise, the error's text
  };
  const std::vector<Case> cases = {
      {"exit",
       reset + reset + "{\"type\":\"app:exit\",\"data\":{}}\n" + reset,
       {"app:reset", "app:reset"},
       ErrSyntheticEof,
       ""},
      {"end of input", reset, {"app:reset"}, core::ErrEOF, ""},
      {"unterminated last line",
       reset + "{\"type\":\"app:reset\",\"data\":{}}",
       {"app:reset"},
       core::ErrEOF,
       ""},
      {"exit without data",
       reset + "{\"type\":\"app:exit\"}\n" + reset,
       {"app:reset"},
       {},
       "unexpected end of JSON input"},
      {"unregistered",
       "{\"type\":\"x:y\",\"data\":{}}\n" + reset,
       {},
       {},
       "message type x:y is not registered"},
  };
  core::RegisterMessages();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = ReadAll(c.input);
    EXPECT_EQ(r.emitted, c.emitted);
    if (c.err) {
      EXPECT_EQ(r.err, c.err) << r.err.Text();
    } else {
      EXPECT_EQ(r.err.Text(), c.err_text);
    }
  }
}

// Nothing read is put on the bus before Open; once opened, everything comes in order.
TEST(StdinClient, HoldsMessagesUntilOpened) {
  core::RegisterMessages();
  auto [ours, theirs] = core::NewPipe();
  auto client = std::make_unique<StdinClient>(std::move(theirs));
  core::Context ctx = core::Context::NewContext(core::Context(), 16);
  core::Error err;
  std::thread runner([&] { err = client->Run(ctx); });
  const std::string line = "{\"type\":\"app:reset\",\"data\":{}}\n";
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(ours->Write(line.data(), line.size()));
  // A message that is only handed over once the three before it have been taken by the reader.
  const std::string exit = "{\"type\":\"app:exit\",\"data\":{}}\n";
  ASSERT_FALSE(ours->Write(exit.data(), exit.size()));
  EXPECT_EQ(ctx.bus().Size(), 0u);
  client->Open();
  runner.join();
  EXPECT_EQ(err, ErrSyntheticEof);
  EXPECT_EQ(ctx.bus().Size(), 3u);
}

TEST(StdinClient, CancelledWhileHeld) {
  auto [ours, theirs] = core::NewPipe();
  StdinClient client(std::move(theirs));
  core::Context root = core::Context::NewContext(core::Context(), 4);
  auto [ctx, cancel] = root.WithCancel();
  cancel();
  EXPECT_EQ(client.Run(ctx), core::ErrCanceled);
}

// A stand-in application whose chain returns a chosen result.
class FakeApp final : public core::RespondRunner {
 public:
  core::Error result;
  core::Error Respond(const core::MsgPtr&) override { return result; }
  core::Error Run(const core::Context& ctx) override {
    ctx.Wait();
    return ctx.Err();
  }
};

TEST(AppWrapper, WritesWhatTheChainLetsThrough) {
  const core::Error failure = core::Error::New("boom");
  struct Case {
    const char* name;
    core::Error chain;
    bool debug;
    core::Error want;
    bool written;
  };
  const std::vector<Case> cases = {
      {"handled", {}, false, {}, true},
      {"not applicable anywhere", core::ErrNA, false, {}, true},
      {"skipped", core::ErrSkip, false, core::ErrSkip, false},
      {"failed", failure, false, failure, false},
      {"handled, debug", {}, true, {}, false},
      {"failed, debug", failure, true, failure, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ours, theirs] = core::NewPipe();
    std::shared_ptr<core::Stream> out_end(std::move(theirs));
    auto [in_ours, in_theirs] = core::NewPipe();
    auto app = std::make_unique<FakeApp>();
    app->result = c.chain;
    AppWrapper w(c.debug, std::move(app), std::make_unique<StdinClient>(std::move(in_theirs)),
                 core::NewMixedWriter(out_end, core::DefaultCoder));
    EXPECT_EQ(w.Respond(std::make_shared<core::Reset>()), c.want);
    w.Idle();
    ASSERT_FALSE(out_end->Close());
    // Everything written, up to the end of the stream.
    ours->SetReadDeadline(core::StreamClock::now() + std::chrono::seconds(5));
    std::string out;
    char buf[256];
    for (;;) {
      auto n = ours->Read(buf, sizeof buf);
      if (!n) {
        ASSERT_EQ(n.error(), core::ErrEOF);
        break;
      }
      out.append(buf, *n);
    }
    EXPECT_EQ(out, c.written ? "{\"type\":\"app:reset\",\"data\":{}}\n" : "");
  }
}

// Exit, end of input or a bad line from the front end: the wrapper's Run returns that reason,
// not the cancellation it causes in the application.
TEST(AppWrapper, RunReturnsWhyTheReaderStopped) {
  core::RegisterMessages();
  auto [in_ours, in_theirs] = core::NewPipe();
  auto [out_ours, out_theirs] = core::NewPipe();
  AppWrapper w(false, std::make_unique<FakeApp>(),
               std::make_unique<StdinClient>(std::move(in_theirs)),
               core::NewMixedWriter(std::shared_ptr<core::Stream>(std::move(out_theirs)),
                                    core::DefaultCoder));
  core::Context ctx = core::Context::NewContext(core::Context(), 4);
  const std::string bad = "not json\n";
  ASSERT_FALSE(in_ours->Write(bad.data(), bad.size()));
  ASSERT_FALSE(w.Respond(std::make_shared<model::StoreFinished>()));  // opens the reader
  core::Error e = w.Run(ctx);
  auto want = core::DefaultCoder.Decode("not json\n");
  ASSERT_FALSE(want);
  EXPECT_EQ(e.Text(), want.error().Text());
}

namespace batching {

struct Note : core::MsgOf<Note, "test:note"> {
  int n = 0;
  TANDREL_JSON_FIELDS(core::json::Field("n", &Note::n))
};

core::MsgPtr MakeNote(int n) {
  auto m = std::make_shared<Note>();
  m->n = n;
  return m;
}

// The write end of a pipe that counts the writes it is given.
class CountingStream final : public core::Stream {
 public:
  explicit CountingStream(std::unique_ptr<core::Stream> s) : s_(std::move(s)) {}
  core::Result<size_t> Read(void* buf, size_t n) override { return s_->Read(buf, n); }
  core::Error Write(const void* buf, size_t n) override {
    ++writes;
    return s_->Write(buf, n);
  }
  core::Error Close() override { return s_->Close(); }
  void SetReadDeadline(core::StreamDeadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(core::StreamDeadline t) override { s_->SetWriteDeadline(t); }
  std::atomic<int> writes{0};

 private:
  std::unique_ptr<core::Stream> s_;
};

// An application whose chain lets everything through and whose runner emits `count` notes,
// counting them, then waits for its context.
class Emitter final : public core::RespondRunner {
 public:
  explicit Emitter(int count) : count_(count) {}
  core::Error Respond(const core::MsgPtr&) override { return {}; }
  core::Error Run(const core::Context& ctx) override {
    for (int i = 0; i < count_; ++i) {
      if (!ctx.Emit(MakeNote(i))) break;
      ++emitted;
    }
    ctx.Wait();
    return ctx.Err();
  }
  std::atomic<int> emitted{0};

 private:
  int count_;
};

// Main over a wrapper whose standard output is a pipe of `pipe_size` bytes, run on a thread
// of its own; the reader is let through at once (as after "db:finished").
struct Agent {
  Agent(int count, size_t pipe_size, size_t bus) {
    auto [ours, theirs] = core::NewPipe(pipe_size);
    front_end = std::move(ours);
    counting = std::make_shared<CountingStream>(std::move(theirs));
    auto [in_ours, in_theirs] = core::NewPipe();
    input = std::move(in_ours);
    auto app = std::make_unique<Emitter>(count);
    emitter = app.get();
    auto client = std::make_unique<StdinClient>(std::move(in_theirs));
    client->Open();
    wrapper = std::make_unique<AppWrapper>(false, std::move(app), std::move(client),
                                           core::NewMixedWriter(counting, core::DefaultCoder));
    auto [c, cancel] = core::Context::NewContext(core::Context(), bus).WithCancel();
    ctx = c;
    stop = cancel;
  }
  void Start() {
    done = std::async(std::launch::async, [this] { return core::Main(ctx, *wrapper); });
  }
  // Reads lines until `n` have come or 10 s have passed.
  std::vector<std::string> ReadLines(size_t n) {
    std::vector<std::string> lines;
    front_end->SetReadDeadline(core::StreamClock::now() + std::chrono::seconds(10));
    char buf[4096];
    while (lines.size() < n) {
      auto k = front_end->Read(buf, sizeof buf);
      if (!k) break;
      partial.append(buf, *k);
      size_t pos;
      while ((pos = partial.find('\n')) != std::string::npos) {
        lines.push_back(partial.substr(0, pos));
        partial.erase(0, pos + 1);
      }
    }
    return lines;
  }
  // Main's result, or a failure when it has not returned within `limit`.
  core::Error Wait(std::chrono::seconds limit) {
    if (done.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "Main has not returned";
      (void)front_end->Close();  // let it go, so that the test can end
    }
    return done.get();
  }

  std::unique_ptr<core::Stream> front_end, input;
  std::shared_ptr<CountingStream> counting;
  Emitter* emitter;
  std::unique_ptr<AppWrapper> wrapper;
  core::Context ctx;
  core::Context::CancelFunc stop;
  std::future<core::Error> done;
  std::string partial;
};

std::string Line(int n) {
  return "{\"type\":\"test:note\",\"data\":{\"n\":" + std::to_string(n) + "}}";
}

// One message and then nothing: its line must reach the pipe while the loop waits for the
// next, not wait in the buffer.
TEST(AppWrapperOutput, ALineIsOnThePipeBeforeTheLoopWaits) {
  Agent a(1, 64 * 1024, 16);
  a.Start();
  EXPECT_EQ(a.ReadLines(1), std::vector<std::string>{Line(0)});
  a.stop();
  EXPECT_EQ(a.Wait(std::chrono::seconds(10)), core::ErrCanceled);
}

// A burst that is ready at once arrives whole and in order, in far fewer writes than lines.
TEST(AppWrapperOutput, ABurstArrivesWholeInOrderAndBatched) {
  const int n = 3000;
  Agent a(0, 64 * 1024, n);
  for (int i = 0; i < n; ++i) ASSERT_TRUE(a.ctx.Emit(MakeNote(i)));  // all ready before the loop
  a.Start();
  auto lines = a.ReadLines(n);
  ASSERT_EQ(lines.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(lines[i], Line(i));
  EXPECT_LT(a.counting->writes * 20, n) << a.counting->writes << " writes";
  a.stop();
  EXPECT_EQ(a.Wait(std::chrono::seconds(10)), core::ErrCanceled);
}

// A front end that stops reading holds the agent up (the bus fills, the emitter waits) instead
// of making it buffer; once it reads again, everything arrives in order.
TEST(AppWrapperOutput, AStalledReaderBlocksInsteadOfBuffering) {
  const int n = 20000;
  Agent a(n, 4096, 16);
  a.Start();
  int last = -1;
  for (int i = 0; i < 100 && a.emitter->emitted != last; ++i) {
    last = a.emitter->emitted;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // What can be in flight: the pipe, the output buffer, the bus and the one in hand.
  EXPECT_LT(a.emitter->emitted, 1000);
  auto lines = a.ReadLines(n);
  ASSERT_EQ(lines.size(), static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(lines[i], Line(i));
  a.stop();
  EXPECT_EQ(a.Wait(std::chrono::seconds(10)), core::ErrCanceled);
}

// Interrupted while the loop is blocked on a reader that has stopped reading: the agent still
// stops, once a write has made no progress for the stall limit, with the interrupt's result.
TEST(AppWrapperOutput, StopsInOrderWhileOutputIsBlocked) {
  Agent a(5000, 4096, 16);
  a.Start();
  while (a.emitter->emitted < 100) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  a.stop();
  EXPECT_EQ(a.Wait(AppWrapper::kStopStall * 3 + std::chrono::seconds(5)), core::ErrCanceled);
  // What the pipe held is intact: whole lines, in order, from the first.
  ASSERT_FALSE(a.counting->Close());
  auto lines = a.ReadLines(5000);
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], Line(static_cast<int>(i)));
}

// The front end has closed its end: the failure is noticed, logged, and stops the agent
// in order with that failure as the result, although nothing else asked it to stop.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void Capture(std::string_view line) {
  std::lock_guard l(g_log_mu);
  g_log.emplace_back(line.substr(20));  // without "YYYY/MM/DD hh:mm:ss "
}

TEST(AppWrapperOutput, AClosedOutputStopsTheAgent) {
  Agent a(3, 64 * 1024, 16);
  (void)a.front_end->Close();
  g_log.clear();
  core::LogSink prev = core::SetLogSink(&Capture);
  a.Start();
  core::Error e = a.Wait(std::chrono::seconds(10));
  core::SetLogSink(prev);
  EXPECT_EQ(e.Text(), "standard output: write: broken pipe");
  std::lock_guard l(g_log_mu);
  EXPECT_EQ(g_log, std::vector<std::string>{
                       "standard output: write: broken pipe: the front end is gone, stopping\n"});
}

}  // namespace batching
}  // namespace
}  // namespace tandrel::app
