// The staging selection: the local files picked for the next outgoing transfer. Lives in the
// shared State; touched only on the main loop.
#pragma once

#include <memory>

#include "core/json.h"
#include "model/entry.h"
#include "model/src_paths.h"

namespace tandrel::model {

struct Staging {
  Manifest entries;    // written as [] when empty
  SrcPaths src_paths;  // written as {} when empty

  TANDREL_JSON_FIELDS(core::json::Field("entries", &Staging::entries),
                      core::json::Field("src_paths", &Staging::src_paths))
};

// An empty selection: an empty entry list and an empty map.
inline std::shared_ptr<Staging> NewStaging() { return std::make_shared<Staging>(); }

}  // namespace tandrel::model
