// Sleeping with a context.
#include "util/sleep.h"

namespace tandrel::util {

core::Error SleepContext(const core::Context& ctx, core::Duration d) {
  if (d > core::Duration::zero()) ctx.WaitFor(d);
  return ctx.Err();
}

}  // namespace tandrel::util
