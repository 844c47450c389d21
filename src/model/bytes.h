// Short byte-size texts for entries and progress ("1.5K"). Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tandrel::model {

// Powers of 1024 with one decimal, ".0" dropped: 1536 -> "1.5K", 0 -> "0B".
std::string FormatBytes(uint64_t n);

}  // namespace tandrel::model
