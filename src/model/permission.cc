// Permission rules for transfer messages from peers; main loop only.
#include "model/permission.h"

#include "model/errors.h"
#include "model/messages.h"

namespace tandrel::model {

std::shared_ptr<PermissionMgr> NewPermissionMgr(std::shared_ptr<State> state) {
  return std::make_shared<PermissionMgr>(std::move(state));
}

core::Error PermissionMgr::Respond(const core::MsgPtr& msg) {
  core::AssertMainLoop();
  // Only messages from peers are checked; asking for the source first spares the cast for all
  // the others.
  const core::PeerMsg* peer = core::AsPeer(*msg);
  if (peer == nullptr || !peer->HasSource()) return core::ErrNA;
  TransferMsg* tm = AsTransferMsg(*msg);
  if (tm == nullptr) return core::ErrNA;
  const core::DeviceId& src = tm->Peer().Source();
  if (auto t = state_->GetTransfer(tm->TransferId())) {
    return (*t)->With() == src ? core::Error() : ErrPermission;
  }
  auto create = core::As<TransferCreateMsg>(msg);
  if (create && create->src_did == src && create->dst_did == state_->me.did) return {};
  return ErrPermission;
}

}  // namespace tandrel::model
