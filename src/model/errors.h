// The model's fixed error values, compared by identity; their texts appear in the log.
// Immutable; any thread.
#pragma once

#include "core/error.h"

namespace tandrel::model {

extern const core::Error& ErrDeviceNotFound;    // "device doesn't exists"
extern const core::Error& ErrTransferNotFound;  // "transfer doesn't exists"
extern const core::Error& ErrRedundant;         // "redundant message"
extern const core::Error& ErrInconsistent;      // "inconsistent state transition"
extern const core::Error& ErrPermission;        // "permission denied"
extern const core::Error& ErrWrongState;        // "transition is impossible"
extern const core::Error& ErrMissingInfo;       // "missing data to make transition"
extern const core::Error& ErrUnrecognized;      // "unrecognized message"
extern const core::Error& ErrInvalidOffset;     // "invalid offset"

}  // namespace tandrel::model
