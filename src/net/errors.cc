// The shared error values of the transports and the opening handshake.
#include "net/errors.h"

namespace tandrel::net {

const core::Error& ErrCert = core::Error::Fixed("couldn't validate device cert");
const core::Error& ErrDidMismatch = core::Error::Fixed("device id mismatch");
const core::Error& ErrPublicIP = core::Error::Fixed("public ip addresses are not allowed");
const core::Error& ErrTopicTooLong = core::Error::Fixed("topic too long");

}  // namespace tandrel::net
