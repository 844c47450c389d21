// Assembly of the agent.
#include "app/app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "core/fd_stream.h"
#include "core/log.h"
#include "fs/fs_mgr.h"
#include "fs/messages.h"
#include "local/messages.h"
#include "model/messages.h"
#include "model/permission.h"
#include "model/responder.h"
#include "net/messages.h"
#include "store/config_dir.h"
#include "transmit/messages.h"

namespace tandrel::app {

const core::Error& ErrDirInUse = core::Error::Fixed("configuration directory in use");

namespace {

constexpr size_t kStdoutBuffer = 64 * 1024;

// Locks dir for this process with flock(2) on the directory itself, so nothing is added to
// it; the lock goes with the descriptor, which is kept open until the App is destroyed or the
// process ends (a killed agent leaves no stale lock).
core::Result<int> LockConfigDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::ErrnoError("open " + dir, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
  int err = errno;
  if (err == EWOULDBLOCK) {
    ::close(fd);
    return core::Fail(core::Error::Wrap(
        fmt::format("configuration directory {} is in use by another agent", dir), ErrDirInUse));
  }
  // A file system without locks: the agent still runs, unguarded.
  core::Logf("cannot lock the configuration directory {}: {}", dir, core::ErrnoError("flock", err));
  return fd;
}

}  // namespace

App::~App() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void RegisterAllMessages() {
  core::RegisterMessages();
  model::RegisterMessages();
  fs::RegisterMessages();
  net::RegisterMessages();
  local::RegisterMessages();
  transmit::RegisterMessages();
}

core::Result<std::unique_ptr<App>> NewApp(const core::Context& ctx) {
  std::unique_ptr<App> app(new App());
  app->ctx_ = ctx;
  store::ConfigDir dir = store::GetConfigDir();
  if (dir.err) return core::Fail(dir.err);
  app->config_dir_ = dir.dir;
  // Before anything in the directory is read or written: a second agent on the same journal
  // would interleave its own stamp counter with ours.
  auto lock = LockConfigDir(app->config_dir_);
  if (!lock) return core::Fail(lock.error());
  app->lock_fd_ = *lock;

  bool new_identity = false;
  auto me = identity::LoadOrNewIdentity(app->config_dir_, &new_identity);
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
  if (!new_identity && app->store_mgr_->store().Empty()) {
    // An identity from an earlier start and no journal: what this device knew is gone.
    core::Logf(
        "SERIOUS: the journal {} is empty although this device's identity exists: starting as "
        "a first start, with ids from 1; earlier settings and transfers are not known",
        app->store_mgr_->store().FileName());
  }
  app->store_mgr_->OnWritten([state = app->state_](const core::Msg& m, const core::Error& err) {
    state->JournalResult(m, !err);
  });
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
  // A pipe's worth at a time: a burst (the replay above all) goes out in few writes, and the
  // loop still writes out what it holds whenever it is about to wait.
  auto out = core::NewMixedWriter(std::make_shared<core::FdStream>(1, false), core::DefaultCoder,
                                  kStdoutBuffer);
  return std::make_unique<AppWrapper>(debug, std::move(*app), std::move(in), std::move(out));
}

}  // namespace tandrel::app
