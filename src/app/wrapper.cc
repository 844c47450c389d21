// The front-end wrapper.
#include "app/wrapper.h"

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
  return core::RunMulti(ctx, {stdin_.get(), app_.get()});
}

core::Error AppWrapper::Respond(const core::MsgPtr& m) {
  core::Error r = app_->Respond(m);
  // Whatever the chain made of it, the replay is over: holding the front end back any longer
  // would only stop it for good.
  if (core::As<model::StoreFinished>(m)) stdin_->Open();
  if (core::IsErr(r)) return r;
  if (debug_) return {};
  return stdout_->Send(*m);
}

}  // namespace tandrel::app
