// An in-memory, full-duplex stream pair for tests: what one end writes, the other reads.
// Honors deadlines and Close like a socket. Any thread.
#pragma once

#include <memory>
#include <utility>

#include "core/stream.h"

namespace tandrel::core {

// Returns the two ends. `buffer` bytes may be in flight each way before Write waits.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> NewPipe(size_t buffer = 64 * 1024);

}  // namespace tandrel::core
