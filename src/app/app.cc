// Assembly of the agent.
#include "app/app.h"

#include "core/fd_stream.h"
#include "core/log.h"
#include "fs/fs_mgr.h"
#include "model/permission.h"
#include "model/responder.h"
#include "store/config_dir.h"

namespace tandrel::app {

core::Result<std::unique_ptr<App>> NewApp(const core::Context& ctx) {
  std::unique_ptr<App> app(new App());
  app->ctx_ = ctx;
  store::ConfigDir dir = store::GetConfigDir();
  if (dir.err) return core::Fail(dir.err);
  app->config_dir_ = dir.dir;

  auto me = identity::LoadOrNewIdentity(app->config_dir_);
  if (!me) return core::Fail(me.error());
  app->me_ = std::make_unique<identity::DeviceIdentity>(std::move(*me));
  core::Logf("I am {}", app->me_->Id().String());

  app->state_ = model::NewState(app->me_->Id());
  // The connection manager binds its sockets now, before the journal is opened.
  auto conn_mgr = net::NewConnMgr(ctx, *app->me_);
  if (!conn_mgr) return core::Fail(conn_mgr.error());
  app->conn_mgr_ = std::move(*conn_mgr);

  auto store_mgr = store::NewStoreMgr(app->config_dir_);
  if (!store_mgr) return core::Fail(store_mgr.error());
  app->store_mgr_ = std::move(*store_mgr);
  app->local_mgr_ = local::NewLocalMgr(*app->conn_mgr_, app->state_);
  app->transmit_mgr_ = transmit::NewTransmitMgr(*app->conn_mgr_, app->state_);

  app->chain_.Add("fs", fs::NewFsMgr(ctx, app->state_))
      .Add("perm", model::NewPermissionMgr(app->state_))
      .Add("model", model::NewResponder(ctx, app->state_))
      .Add("db", *app->store_mgr_)
      .Add("net", *app->conn_mgr_)
      .Add("local", app->local_mgr_)
      .Add("tx", app->transmit_mgr_);

  app->tg_ = std::make_unique<core::TaskGroup>();
  return app;
}

core::Error App::Run(const core::Context& ctx) {
  return core::RunMulti(
      ctx, {store_mgr_.get(), conn_mgr_.get(), local_mgr_.get(), transmit_mgr_.get(), tg_.get()});
}

core::Result<std::unique_ptr<AppWrapper>> NewAppWrapper(const core::Context& ctx, bool debug) {
  auto in = NewStdinClient();
  auto app = NewApp(ctx);
  if (!app) return core::Fail(app.error());
  auto out = core::NewMixedWriter(std::make_shared<core::FdStream>(1, false), core::DefaultCoder);
  return std::make_unique<AppWrapper>(debug, std::move(*app), std::move(in), std::move(out));
}

}  // namespace tandrel::app
