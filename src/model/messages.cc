// Registration and text forms of the model's messages. RegisterMessages runs once at start-up.
#include "model/messages.h"

#include <fmt/format.h>

#include "util/bytefmt.h"

namespace tandrel::model {

std::string TransferStatusMsg::String() const {
  // An exact zero speed means no transmission is running, so the raw byte offset is shown instead
  // of a total and a rate.
  if (speed == 0) return fmt::format("not transferring, offset: {}", offset);
  // The conversion to unsigned for ByteSize drops the fraction of the speed.
  return fmt::format("total: {} ({}/s)", util::ByteSize(static_cast<uint64_t>(offset)),
                     util::ByteSize(static_cast<uint64_t>(speed)));
}

void RegisterMessages() {
  core::Reg<Init>();
  core::Reg<Setup>();
  core::Reg<DeviceIdentifyMsg>();
  core::Reg<TransferCreateMsg>();
  core::Reg<TransferAcceptMsg>();
  core::Reg<TransferFinishMsg>();
  core::Reg<TransferStatusMsg>();
  core::Reg<TransmitFinished>();
  core::Reg<TransferRemoveMsg>();
  core::Reg<TransferDeleteFilesMsg>();
}

}  // namespace tandrel::model
