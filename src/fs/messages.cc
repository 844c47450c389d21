// Registration of the staging messages; runs once at start-up.
#include "fs/messages.h"

namespace tandrel::fs {

void RegisterMessages() {
  core::Reg<StagingAdd>();
  core::Reg<StagingSet>();
  core::Reg<StagingClear>();
}

}  // namespace tandrel::fs
