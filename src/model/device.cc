// Text form of a device description.
#include "model/device.h"

#include <fmt/format.h>

namespace tandrel::model {

std::string DeviceInfo::String() const {
  return fmt::format("{{{} {} {} {}}}", name, owner, variant, color);
}

}  // namespace tandrel::model
