// The device description the agent proposes for itself on its first start and in "info".
// Any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "model/device.h"
#include "model/platform.h"

namespace tandrel::model {

// The suggested colours, in this order.
inline constexpr std::string_view kColors[] = {"red", "green", "blue", "cyan", "orange", "fuchsia"};

// Owner from the account: the first name (when longer than 2 bytes) of the full name, else the
// login; "Unknown" when both are empty; lower-cased, then title-cased.
std::string SuggestedOwner(std::string_view full_name, std::string_view login);
// The suggestion for an account on a device with or without a battery; the colour is random.
DeviceInfo SuggestedFor(const Account& account, bool has_battery);
// Name and variant by battery presence, owner from the account, a random colour.
core::Result<DeviceInfo> Suggested();

}  // namespace tandrel::model
