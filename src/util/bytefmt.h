// ByteSize: a byte count in units of powers of 1024 for log and display texts ("1.5K").
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::util {

// "0B", "1023B", "1K", "1.1K", "953.7M", "16E": one decimal, dropped when it is 0.
std::string ByteSize(uint64_t n);

}  // namespace tandrel::util
