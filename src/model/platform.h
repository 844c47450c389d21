// What the model asks of the operating system: the current account, the home directory and
// whether a battery is present. One implementation per platform (platform_linux.cc). Any thread.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace tandrel::model {

struct Account {
  std::string full_name;  // may be empty
  std::string login;
};

// The account the agent runs as.
core::Result<Account> CurrentAccount();
// The user's home directory, when it is known.
std::optional<std::string> HomeDir();
// Succeeds when battery number `index` can be read; the battery's values are not used.
core::Error ReadBattery(int index);

}  // namespace tandrel::model
