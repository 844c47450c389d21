// Helpers shared by the model tests: device ids and a log capture. Test thread only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/device_id.h"
#include "core/log.h"

namespace tandrel::model::testing {

// A 44-character device id made of one repeated letter.
inline core::DeviceId Did(char c) { return *core::NewDeviceId(std::string(43, c) + "="); }

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() : prev_(core::SetLogSink(&Sink)) { Lines().clear(); }
  ~LogCapture() { core::SetLogSink(prev_); }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static size_t Count(std::string_view needle) {
    size_t n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  static void Sink(std::string_view line) { Lines().emplace_back(line); }
  core::LogSink prev_;
};

}  // namespace tandrel::model::testing
