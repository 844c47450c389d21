// The main loop and the responder chain with its log line.
#include "core/responder.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace tandrel::core {
namespace {

std::atomic<std::thread::id> g_loop_thread{};

// The runner's result, read by Main after the loop.
struct RunResult {
  std::mutex mu;
  bool done = false;
  Error err;
};

}  // namespace

void AssertMainLoop() {
#ifndef NDEBUG
  std::thread::id loop = g_loop_thread.load(std::memory_order_relaxed);
  if (loop != std::thread::id{} && loop != std::this_thread::get_id()) {
    Fatal("main loop object used off the main loop thread");
  }
#endif
}

Error Main(const Context& ctx, RespondRunner& app) {
  g_loop_thread.store(std::this_thread::get_id());
  SetLogBatching(true);
  // The runner gets a child, so that a loop that ends on ErrFinished can stop it without
  // cancelling the caller's context.
  auto [run_ctx, stop_runner] = ctx.WithCancel();
  RunResult result;
  std::jthread runner([&app, &result, c = run_ctx] {
    Error err = app.Run(c);
    {
      std::lock_guard l(result.mu);
      result.done = true;
      result.err = err;
    }
    c.bus().Close();
  });

  PendingList& pending = ctx.pending();
  size_t next = 0;
  bool finished = false;
  for (;;) {
    MsgPtr m;
    if (next == pending.size()) {
      PendingList().swap(pending);  // release the storage of a burst
      next = 0;
      auto got = ctx.bus().TryRecv();
      if (!got) {
        app.Idle();
        FlushLog();
        got = ctx.bus().Recv();
      }
      if (!got) break;
      m = std::move(*got);
    } else {
      m = pending[next++];
    }
    if (app.Respond(m) == ErrFinished) {
      finished = true;
      break;
    }
  }
  g_loop_thread.store(std::thread::id{});
  app.Idle();
  SetLogBatching(false);
  FlushLog();

  if (finished) {
    // The rest is abandoned. The runner refers to app, so it is not left running: it is
    // cancelled, and the bus is closed so that an Emit it is blocked in returns, and then
    // waited for.
    bool ended_before;
    {
      std::lock_guard l(result.mu);
      ended_before = result.done;
    }
    stop_runner();
    ctx.bus().Close();
    runner.join();
    return ended_before ? result.err : Error{};
  }
  runner.join();
  return result.err;
}

SerialResponder& SerialResponder::Add(std::string name, std::shared_ptr<Responder> resp) {
  responders_.push_back({std::move(name), std::move(resp)});
  return *this;
}

SerialResponder& SerialResponder::Add(std::string name, Responder& resp) {
  return Add(std::move(name), std::shared_ptr<Responder>(std::shared_ptr<Responder>(), &resp));
}

Error SerialResponder::Respond(const MsgPtr& m) {
  // Built as the chain runs and written once at its end. Local, since a responder may itself
  // run a chain.
  std::string line;
  std::string err_text;
  line.reserve(32 * responders_.size() + 64);
  line += '[';
  bool stop = false;
  Error result;
  for (size_t i = 0; i < responders_.size(); ++i) {
    const NameResp& nr = responders_[i];
    if (i > 0) AppendStyled(line, Style::kFaint, " \u2192 ");
    if (stop) {
      AppendStyled(line, Style::kCrossed, nr.name);
      continue;
    }
    result = nr.resp->Respond(m);
    if (!result) {
      AppendStyled(line, Style::kGreen, nr.name);
    } else if (result == ErrNA) {
      AppendStyled(line, Style::kFaint, nr.name);
    } else if (result == ErrSkip) {
      AppendStyled(line, Style::kYellow, nr.name);
      stop = true;
    } else {
      AppendStyled(err_text, Style::kRed, " " + result.Text());
      AppendStyled(line, Style::kRed, nr.name);
      stop = true;
    }
  }
  line += "] ";
  line += m->TypeId();
  line += err_text;
  line += '\n';
  LogLine(line);
  return result;
}

std::shared_ptr<SerialResponder> NewSerialResponder() {
  return std::make_shared<SerialResponder>();
}

}  // namespace tandrel::core
