// The shared error values of the transports and the opening handshake.
#include "net/errors.h"

namespace tandrel::net {

const core::Error ErrCert = core::Error::New("couldn't validate device cert");
const core::Error ErrDidMismatch = core::Error::New("device id mismatch");
const core::Error ErrPublicIP = core::Error::New("public ip addresses are not allowed");

}  // namespace tandrel::net
