// Linux answers to the model's platform queries: passwd for the account, $HOME, and
// /sys/class/power_supply for batteries. Any thread.
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "model/platform.h"

namespace tandrel::model {

core::Result<Account> CurrentAccount() {
  uid_t uid = getuid();
  // getpwuid_r stores the entry's strings in this 16 KiB buffer; an entry too large for it makes
  // the call fail, and that is reported as a lookup error rather than retried.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns the error number itself instead of setting errno, so rc is passed on. A
  // zero rc with found still null means the uid has no passwd entry.
  if (rc != 0)
    return core::Fail(core::ErrnoError(fmt::format("user: lookup userid {}", uid), rc));
  if (found == nullptr) return core::Fail(core::Errorf("user: unknown userid {}", uid));
  Account a;
  a.login = pw.pw_name ? pw.pw_name : "";
  std::string gecos = pw.pw_gecos ? pw.pw_gecos : "";
  // The full name is the GECOS text before the first comma. With no comma, find gives npos and
  // substr keeps the whole field, so "A B,,," gives "A B".
  a.full_name = gecos.substr(0, gecos.find(','));
  return a;
}

std::optional<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unknown, the same as an unset one.
  if (home != nullptr && *home != '\0') return std::string(home);
  return std::nullopt;
}

core::Error ReadBattery(int index) {
  std::error_code ec;
  std::filesystem::directory_iterator it("/sys/class/power_supply", ec);
  if (ec) return core::Errorf("battery: {}", ec.message());
  std::vector<std::filesystem::path> supplies;
  // A failed increment ends the listing early, and the supplies read so far are still searched.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    supplies.push_back(it->path());
  }
  // Directory order is unspecified, so sorting the paths keeps battery numbering the same from one
  // call to the next.
  std::sort(supplies.begin(), supplies.end());
  int seen = 0;
  for (const auto& p : supplies) {
    std::ifstream type(p / "type");
    std::string kind;
    if (!std::getline(type, kind) || kind != "Battery") continue;
    // Only supplies whose type file's first line is exactly "Battery" are counted, so index 0 is
    // the first such supply in sorted path order.
    if (seen++ == index) return {};
  }
  return core::Errorf("battery {} not found", index);
}

}  // namespace tandrel::model
