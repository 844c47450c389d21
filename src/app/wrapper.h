// The front-end wrapper that Main runs: the standard-input reader beside the application, and
// every message the chain lets through written to standard output. Run is called once by Main;
// Respond and Idle only on the main loop, which is therefore the only writer of standard
// output. Lines are written in batches: each waits in the buffer until the loop is idle or the
// buffer is full.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/stdin_client.h"
#include "core/io.h"
#include "core/responder.h"

namespace tandrel::app {

class AppWrapper final : public core::RespondRunner {
 public:
  // How long a write to the front end may make no progress once the agent is stopping;
  // after that the rest of the output (and of the log) is dropped so that the stop completes.
  static constexpr auto kStopStall = std::chrono::seconds(2);

  // app is the application's chain and runners; out receives the front-end lines.
  AppWrapper(bool debug, std::unique_ptr<core::RespondRunner> app,
             std::unique_ptr<StdinClient> stdin_client, std::unique_ptr<core::MixedWriter> out);

  // The reader and the application side by side; the first to end stops the other. Returns
  // the result of the side that ended first, the cancellation of ctx, or, when standard
  // output failed, that failure ("standard output: ...").
  core::Error Run(const core::Context& ctx) override;

  // The chain's result when it skipped or failed the message (nothing is written); otherwise
  // the message is put in the output buffer, unless in debug mode, and the write's result is
  // returned. Once "db:finished" has been through the chain the reader's held messages are
  // let through. A failed write to standard output is logged and stops the agent in order.
  core::Error Respond(const core::MsgPtr& m) override;
  // Writes out the output buffer: the bus has nothing ready.
  void Idle() override;

  core::RespondRunner& app() { return *app_; }

 private:
  void Stopping();
  void OutputFailed(const core::Error& e);

  bool debug_;
  std::unique_ptr<core::RespondRunner> app_;
  std::unique_ptr<StdinClient> stdin_;
  std::unique_ptr<core::MixedWriter> stdout_;
  std::atomic<bool> stopping_{false};
  bool output_failed_ = false;  // main loop only
  std::mutex mu_;               // guards run_ctx_ and stop_err_
  std::optional<core::Context> run_ctx_;
  core::Error stop_err_;  // a failure of the output before Run started
};

}  // namespace tandrel::app
