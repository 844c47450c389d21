// The front-end wrapper.
#include "app/wrapper.h"

#include "core/log.h"
#include "core/tasks.h"
#include "model/store_finished.h"

namespace tandrel::app {

AppWrapper::AppWrapper(bool debug, std::unique_ptr<core::RespondRunner> app,
                       std::unique_ptr<StdinClient> stdin_client,
                       std::unique_ptr<core::MixedWriter> out)
    : debug_(debug),
      app_(std::move(app)),
      stdin_(std::move(stdin_client)),
      stdout_(std::move(out)) {}

core::Error AppWrapper::Run(const core::Context& ctx) {
  auto [run_ctx, cancel] = ctx.WithCancel();
  {
    std::lock_guard l(mu_);
    run_ctx_ = run_ctx;
    if (stop_err_) run_ctx.Cancel(stop_err_);
  }
  // The agent is stopping from the moment either side ends or ctx is cancelled; the latter
  // can come while the main loop is blocked on a reader that has stopped reading, and a
  // blocked loop must then be let go so that the runners (waiting on a full bus) can end.
  core::CancelCallback on_stop = run_ctx.OnCancel([this] { Stopping(); });
  std::vector<core::RunFn> sides = {
      [this](const core::Context& c) {
        core::Error e = stdin_->Run(c);
        Stopping();
        return e;
      },
      [this](const core::Context& c) {
        core::Error e = app_->Run(c);
        Stopping();
        return e;
      },
  };
  core::Error err = core::RunMulti(run_ctx, sides);
  {
    std::lock_guard l(mu_);
    run_ctx_.reset();
  }
  cancel();
  return err;
}

void AppWrapper::Stopping() {
  stopping_.store(true);
  stdout_->stream().SetWriteDeadline(core::StreamClock::now() + kStopStall);
  core::SetLogStallLimit(kStopStall);
}

core::Error AppWrapper::Respond(const core::MsgPtr& m) {
  core::Error r = app_->Respond(m);
  // Whatever the chain made of it, the replay is over: holding the front end back any longer
  // would only stop it for good.
  if (core::As<model::StoreFinished>(m)) stdin_->Open();
  if (core::IsErr(r)) return r;
  if (debug_) return {};
  if (stopping_.load()) {
    stdout_->stream().SetWriteDeadline(core::StreamClock::now() + kStopStall);
  }
  core::Error e = stdout_->Put(*m);
  if (e && e == stdout_->Err()) OutputFailed(e);
  return e;
}

void AppWrapper::Idle() {
  app_->Idle();
  if (debug_) return;
  if (stopping_.load()) {
    stdout_->stream().SetWriteDeadline(core::StreamClock::now() + kStopStall);
  }
  if (core::Error e = stdout_->Flush()) OutputFailed(e);
}

void AppWrapper::OutputFailed(const core::Error& e) {
  if (output_failed_) return;
  output_failed_ = true;
  if (stopping_.load()) {
    core::Logf("standard output: {}: the rest of the output is dropped", e);
    return;
  }
  // Nobody reads what the agent does any more: stop, in the same order as on "app:exit".
  core::Logf("standard output: {}: the front end is gone, stopping", e);
  core::Error stop = core::Error::Wrap("standard output: " + e.Text(), e);
  std::lock_guard l(mu_);
  if (run_ctx_) {
    run_ctx_->Cancel(stop);
  } else {
    stop_err_ = stop;
  }
}

}  // namespace tandrel::app
