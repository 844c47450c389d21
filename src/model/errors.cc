// The model's fixed error values.
#include "model/errors.h"

namespace tandrel::model {

// These namespace-scope references are bound during static initialisation, and the order of that
// across files is unspecified, so no other file's static initialiser may read them.
const core::Error& ErrDeviceNotFound = core::Error::Fixed("device doesn't exists");
const core::Error& ErrTransferNotFound = core::Error::Fixed("transfer doesn't exists");
const core::Error& ErrRedundant = core::Error::Fixed("redundant message");
const core::Error& ErrInconsistent = core::Error::Fixed("inconsistent state transition");
// Returned by the permission responder when a transfer message comes from a device other than the
// transfer's counterpart, or when an unknown transfer is not a create sent from its source to this
// device.
const core::Error& ErrPermission = core::Error::Fixed("permission denied");
const core::Error& ErrWrongState = core::Error::Fixed("transition is impossible");
const core::Error& ErrMissingInfo = core::Error::Fixed("missing data to make transition");
const core::Error& ErrUnrecognized = core::Error::Fixed("unrecognized message");
const core::Error& ErrInvalidOffset = core::Error::Fixed("invalid offset");

}  // namespace tandrel::model
