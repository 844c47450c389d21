// The message of the data stream and the registration of the transmission module's messages.
#pragma once

#include <cstdint>

#include "core/msg.h"

namespace tandrel::transmit {

// "transmit:request": the receiver's one line on a data stream, asking for the manifest's bytes
// from Offset on, Size of them. Public as a whole; its keys are capitalised.
struct TransmitRequest : core::MsgOf<TransmitRequest, "transmit:request">, core::Public {
  int64_t Offset = 0;
  int64_t Size = 0;
  TANDREL_JSON_FIELDS(core::json::Field("Offset", &TransmitRequest::Offset),
                      core::json::Field("Size", &TransmitRequest::Size))
  TANDREL_PUBLIC_SELF
};

// "transmit:redial": the transmit manager's own reminder, on its bus only, to dial again the
// data streams of active transfers that have none while their other device is connected (a
// dial can fail while the control stream stays up). Never decoded, never shown.
struct TransmitRedial : core::MsgOf<TransmitRedial, "transmit:redial"> {
  TANDREL_JSON_FIELDS()
};

// Registers "transmit:request". Call once at start-up, before any decode.
void RegisterMessages();

}  // namespace tandrel::transmit
