// The assembled agent behind the front-end channel: the shared state, every manager, the
// responder chain in its fixed order and the runners. Built once by the command line's thread;
// Respond then runs on the main loop, Run in a task of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/wrapper.h"
#include "core/context.h"
#include "core/responder.h"
#include "core/tasks.h"
#include "identity/identity.h"
#include "local/local_mgr.h"
#include "model/state.h"
#include "net/conn_mgr.h"
#include "store/store_mgr.h"
#include "transmit/transmit_mgr.h"

namespace tandrel::app {

// The configuration directory is locked by another process (its error wraps this one).
extern const core::Error& ErrDirInUse;

class App final : public core::RespondRunner {
 public:
  ~App() override;

  // The managers' runners side by side until the first ends: the journal replay, the
  // connection manager, peer control, the transmit manager, the application's task group.
  core::Error Run(const core::Context& ctx) override;
  // The chain: "fs", "perm", "model", "db", "net", "local", "tx".
  core::Error Respond(const core::MsgPtr& m) override { return chain_.Respond(m); }

  model::State& state() { return *state_; }
  store::StoreMgr& storeMgr() { return *store_mgr_; }
  net::ConnMgr& connMgr() { return *conn_mgr_; }
  const identity::DeviceIdentity& me() const { return *me_; }
  const std::string& config_dir() const { return config_dir_; }

 private:
  friend core::Result<std::unique_ptr<App>> NewApp(const core::Context& ctx);

  App() = default;

  core::Context ctx_;
  std::string config_dir_;
  int lock_fd_ = -1;  // holds the configuration directory's lock
  std::unique_ptr<identity::DeviceIdentity> me_;
  std::shared_ptr<model::State> state_;
  std::unique_ptr<store::StoreMgr> store_mgr_;
  std::unique_ptr<net::ConnMgr> conn_mgr_;
  std::shared_ptr<local::LocalMgr> local_mgr_;
  std::shared_ptr<transmit::TransmitMgr> transmit_mgr_;
  core::SerialResponder chain_;
  std::unique_ptr<core::TaskGroup> tg_;
};

// Finds and locks the configuration directory, loads or makes the identity, logs "I am", and
// builds the state, the managers and the chain. Errors of the directory, the identity and the
// journal come back unchanged; a directory locked by another agent gives an error that
// Is(ErrDirInUse) and names the directory.
core::Result<std::unique_ptr<App>> NewApp(const core::Context& ctx);

// Registers the message types of every module, as the agent decodes them. Once, at start.
void RegisterAllMessages();

// The front-end wrapper around a new App, over the process's standard input and output.
core::Result<std::unique_ptr<AppWrapper>> NewAppWrapper(const core::Context& ctx, bool debug);

}  // namespace tandrel::app
