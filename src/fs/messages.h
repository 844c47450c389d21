// The staging messages exchanged with the front end. Made by one task and handed along the
// chain by shared pointer on the main loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/msg.h"
#include "model/staging.h"

namespace tandrel::fs {

// "staging:add": local paths to add, absolute or relative to the agent's working directory.
struct StagingAdd : core::MsgOf<StagingAdd, "staging:add"> {
  std::optional<std::vector<std::string>> paths;
  TANDREL_JSON_FIELDS(core::json::Field("paths", &StagingAdd::paths))
};

// "staging:set": the staging as it now is, its fields written inline.
struct StagingSet : core::MsgOf<StagingSet, "staging:set"> {
  model::Staging staging;
  // Set when the message that queued it was taken back: it is then not shown. Not written.
  bool dropped = false;
  TANDREL_JSON_FIELDS(core::json::Embed(&StagingSet::staging))
};

// "staging:clear": start an empty staging.
struct StagingClear : core::MsgOf<StagingClear, "staging:clear"> {
  TANDREL_JSON_FIELDS()
};

// Registers the three staging messages. Call once at start-up, before any decode.
void RegisterMessages();

}  // namespace tandrel::fs
