// SleepContext: a wait that ends early when its context is cancelled. Any thread.
#pragma once

#include "core/context.h"
#include "core/error.h"

namespace tandrel::util {

// Waits d, or until ctx ends. Returns ctx's error at that moment: none when the time passed
// with ctx live, the cancellation error otherwise. A zero or negative d returns at once.
core::Error SleepContext(const core::Context& ctx, core::Duration d);

}  // namespace tandrel::util
