// The front-end wrapper that Main runs: the standard-input reader beside the application, and
// every message the chain lets through written to standard output. Run is called once by Main;
// Respond only on the main loop, which is therefore the only writer of standard output.
#pragma once

#include <memory>
#include <vector>

#include "app/stdin_client.h"
#include "core/io.h"
#include "core/responder.h"

namespace tandrel::app {

class AppWrapper final : public core::RespondRunner {
 public:
  // app is the application's chain and runners; out receives the front-end lines.
  AppWrapper(bool debug, std::unique_ptr<core::RespondRunner> app,
             std::unique_ptr<StdinClient> stdin_client, std::unique_ptr<core::MixedWriter> out);

  // The reader and the application side by side; the first to end stops the other.
  core::Error Run(const core::Context& ctx) override;

  // The chain's result when it skipped or failed the message (nothing is written); otherwise
  // the message is written as one flushed line, unless in debug mode, and the write's result
  // is returned. Once "db:finished" has been through the chain the reader's held messages are
  // let through.
  core::Error Respond(const core::MsgPtr& m) override;

  core::RespondRunner& app() { return *app_; }

 private:
  bool debug_;
  std::unique_ptr<core::RespondRunner> app_;
  std::unique_ptr<StdinClient> stdin_;
  std::unique_ptr<core::MixedWriter> stdout_;
};

}  // namespace tandrel::app
