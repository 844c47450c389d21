// The model's fixed error values.
#include "model/errors.h"

namespace tandrel::model {

const core::Error ErrDeviceNotFound = core::Error::New("device doesn't exists");
const core::Error ErrTransferNotFound = core::Error::New("transfer doesn't exists");
const core::Error ErrRedundant = core::Error::New("redundant message");
const core::Error ErrInconsistent = core::Error::New("inconsistent state transition");
const core::Error ErrPermission = core::Error::New("permission denied");
const core::Error ErrWrongState = core::Error::New("transition is impossible");
const core::Error ErrMissingInfo = core::Error::New("missing data to make transition");
const core::Error ErrUnrecognized = core::Error::New("unrecognized message");
const core::Error ErrInvalidOffset = core::Error::New("invalid offset");

}  // namespace tandrel::model
