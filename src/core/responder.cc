// The main loop and the responder chain with its log line.
#include "core/responder.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.h"

namespace tandrel::core {
namespace {

std::atomic<std::thread::id> g_loop_thread{};

// The runner's result, read by Main after the loop; the runner may outlive Main on
// ErrFinished, so it is shared.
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
  auto result = std::make_shared<RunResult>();
  std::jthread runner([ctx, &app, result] {
    Error err = app.Run(ctx);
    {
      std::lock_guard l(result->mu);
      result->done = true;
      result->err = err;
    }
    ctx.bus().Close();
  });

  PendingList& pending = ctx.pending();
  size_t next = 0;
  bool finished = false;
  for (;;) {
    MsgPtr m;
    if (next == pending.size()) {
      PendingList().swap(pending);  // release the storage of a burst
      next = 0;
      auto got = ctx.bus().Recv();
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

  if (finished) {
    runner.detach();
    std::lock_guard l(result->mu);
    return result->done ? result->err : Error{};
  }
  runner.join();
  return result->err;
}

SerialResponder& SerialResponder::Add(std::string name, std::shared_ptr<Responder> resp) {
  responders_.push_back({std::move(name), std::move(resp)});
  return *this;
}

SerialResponder& SerialResponder::Add(std::string name, Responder& resp) {
  return Add(std::move(name), std::shared_ptr<Responder>(std::shared_ptr<Responder>(), &resp));
}

Error SerialResponder::Respond(const MsgPtr& m) {
  std::string names;
  std::string err_text;
  const std::string arrow = Faint(" \u2192 ");
  bool stop = false;
  Error result;
  for (size_t i = 0; i < responders_.size(); ++i) {
    const NameResp& nr = responders_[i];
    if (i > 0) names += arrow;
    if (stop) {
      names += Crossed(nr.name);
      continue;
    }
    result = nr.resp->Respond(m);
    if (!result) {
      names += Green(nr.name);
    } else if (result == ErrNA) {
      names += Faint(nr.name);
    } else if (result == ErrSkip) {
      names += Yellow(nr.name);
      stop = true;
    } else {
      err_text = Red(" " + result.Text());
      names += Red(nr.name);
      stop = true;
    }
  }
  Logf("[{}] {}{}\n", names, m->TypeId(), err_text);
  return result;
}

std::shared_ptr<SerialResponder> NewSerialResponder() {
  return std::make_shared<SerialResponder>();
}

}  // namespace tandrel::core
