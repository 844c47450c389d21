// Registration of the transmission module's messages.
#include "transmit/messages.h"

namespace tandrel::transmit {

void RegisterMessages() { core::Reg<TransmitRequest>(); }

}  // namespace tandrel::transmit
