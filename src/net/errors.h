// The shared error values of the transports and the opening handshake. Any thread.
#pragma once

#include "core/error.h"

namespace tandrel::net {

extern const core::Error& ErrCert;          // "couldn't validate device cert"
extern const core::Error& ErrDidMismatch;   // "device id mismatch"
extern const core::Error& ErrPublicIP;      // "public ip addresses are not allowed"
extern const core::Error& ErrTopicTooLong;  // "topic too long"

}  // namespace tandrel::net
