// The front-end channel: what the standard-input reader puts on the bus and why it stops, and
// what the wrapper writes to standard output for each chain result.
#include "app/wrapper.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/coder.h"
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
  ours->Close();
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
    auto [in_ours, in_theirs] = core::NewPipe();
    auto app = std::make_unique<FakeApp>();
    app->result = c.chain;
    AppWrapper w(
        c.debug, std::move(app), std::make_unique<StdinClient>(std::move(in_theirs)),
        core::NewMixedWriter(std::shared_ptr<core::Stream>(std::move(theirs)), core::DefaultCoder));
    auto msg = std::make_shared<core::Reset>();
    EXPECT_EQ(w.Respond(msg), c.want);
    // A marker line shows where the output ends.
    auto& fake = static_cast<FakeApp&>(w.app());
    fake.result = {};
    bool debug_marker = c.debug;
    if (!debug_marker) {
      ASSERT_FALSE(w.Respond(std::make_shared<model::StoreFinished>()));
    }
    ours->SetReadDeadline(core::StreamClock::now() + std::chrono::seconds(5));
    std::string out;
    if (!debug_marker) {
      char buf[256];
      while (out.find("db:finished") == std::string::npos) {
        auto n = ours->Read(buf, sizeof buf);
        ASSERT_TRUE(n);
        out.append(buf, *n);
      }
    }
    const std::string reset = "{\"type\":\"app:reset\",\"data\":{}}\n";
    EXPECT_EQ(out.find(reset) == 0, c.written) << out;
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

}  // namespace
}  // namespace tandrel::app
