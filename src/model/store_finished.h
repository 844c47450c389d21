// "db:finished": the journal has replayed everything. Emitted once by the journal runner; never
// registered, so it cannot be decoded. Lives here so that the model and staging, which sit below
// the journal, can react to it.
#pragma once

#include "core/msg.h"

namespace tandrel::model {

struct StoreFinished : core::MsgOf<StoreFinished, "db:finished"> {
  TANDREL_JSON_FIELDS()
};

}  // namespace tandrel::model
