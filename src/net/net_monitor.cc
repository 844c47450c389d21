// Interface address listing (getifaddrs adapter), the ticker clock and the monitor's loop.
#include "net/net_monitor.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace tandrel::net {
namespace {

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += std::popcount(b[i]);
  return bits;
}

// Ticks by the monotonic core::Clock but reports wall-clock times, so Run can see time the machine
// spent asleep.
class TickerClock : public MonitorClock {
 public:
  explicit TickerClock(core::Duration period)
      : period_(period), next_(core::Clock::now() + period) {}

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }

  std::optional<std::chrono::system_clock::time_point> NextTick(const core::Context& ctx) override {
    // A true result from WaitUntil means ctx ended before the tick.
    if (ctx.WaitUntil(next_)) return std::nullopt;
    auto now = core::Clock::now();
    next_ += period_;
    while (next_ <= now) next_ += period_;  // drop the ticks we were too late for
    return std::chrono::system_clock::now();
  }

 private:
  core::Duration period_;
  core::Deadline next_;
};

}  // namespace

core::Result<std::vector<std::string>> ListInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return core::Fail(core::ErrnoError("getifaddrs", errno));
  }
  std::vector<std::string> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, buf,
                sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    out.push_back(fmt::format("{}/{}", buf, PrefixLength(a->ifa_netmask)));
  }
  freeifaddrs(list);
  return out;
}

std::vector<std::string> GetAddrs(const AddrLister& list) {
  auto addrs = list();
  if (!addrs) {
    core::Logf("couldn't get interface addrs");
    return {};
  }
  // Sorting keeps a mere change in getifaddrs order from counting as a change in Run.
  std::stable_sort(addrs->begin(), addrs->end());
  return std::move(*addrs);
}

std::unique_ptr<MonitorClock> NewTickerClock(core::Duration period) {
  return std::make_unique<TickerClock>(period);
}

NetMonitor::NetMonitor() : NetMonitor(NewTickerClock(kMonitorPeriod), ListInterfaceAddrs) {}

NetMonitor::NetMonitor(std::unique_ptr<MonitorClock> clock, AddrLister addrs)
    : clock_(std::move(clock)), addrs_(std::move(addrs)) {}

core::Error NetMonitor::Run(const core::Context& ctx) {
  std::vector<std::string> prev_addrs = GetAddrs(addrs_);
  // system_clock carries no monotonic reading, so differences below are wall-clock time.
  auto prev_time = clock_->Now();
  bool addrs_changed = false;
  bool time_changed = false;
  for (;;) {
    auto t = clock_->NextTick(ctx);
    if (!t) return {};
    // Emits for what the previous tick found, so a change seen at one tick is reported at the
    // next, unless ctx ends first.
    if (addrs_changed || time_changed) ctx.Emit(std::make_shared<NetChange>());
    auto elapsed = *t - prev_time;
    std::vector<std::string> current = GetAddrs(addrs_);
    // A failed listing gives an empty list, so it differs from a non-empty prev_addrs and counts
    // as a change.
    addrs_changed = current != prev_addrs;
    // Ticks 9 s apart in wall time give 9 - 5 = 4 > 3, a change; 8 s apart gives exactly 3, not a
    // change; a clock stepped back gives a negative value, also not a change.
    time_changed = elapsed - kMonitorPeriod > kClockSlack;
    prev_time = *t;
    prev_addrs = std::move(current);
  }
}

}  // namespace tandrel::net
