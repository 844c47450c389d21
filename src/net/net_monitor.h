// The network monitor: polls the interface addresses and the wall clock every 5 seconds and
// emits "net:change" when either moved (a new address, a sleep of the machine). Runs in one
// task of its own; its clock and address source are injectable for tests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/msg.h"

namespace tandrel::net {

// "net:change": the network moved under us; the discovery listeners restart. Bus only.
struct NetChange : core::MsgOf<NetChange, "net:change"> {
  TANDREL_JSON_FIELDS()
};

// The system's interface addresses as "address/prefix" texts, unsorted.
using AddrLister = std::function<core::Result<std::vector<std::string>>()>;
core::Result<std::vector<std::string>> ListInterfaceAddrs();

// The addresses from `list` sorted by text in byte order (stable). On failure logs
// "couldn't get interface addrs" and gives an empty list.
std::vector<std::string> GetAddrs(const AddrLister& list = ListInterfaceAddrs);

// Ticks of the monitor. NextTick waits for the next tick and gives its wall-clock time, or
// nothing once ctx ends.
class MonitorClock {
 public:
  virtual ~MonitorClock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  virtual std::optional<std::chrono::system_clock::time_point> NextTick(
      const core::Context& ctx) = 0;
};

// The real clock: a ticker on the monotonic clock with the given period; ticks missed while
// the process was held up are dropped, not bunched.
std::unique_ptr<MonitorClock> NewTickerClock(core::Duration period);

inline constexpr core::Duration kMonitorPeriod = std::chrono::seconds(5);
// More wall-clock time than the period plus this between two ticks means the machine slept or
// the clock jumped.
inline constexpr core::Duration kClockSlack = std::chrono::seconds(3);

class NetMonitor {
 public:
  // Defaults: a 5-second ticker and the system's address list.
  NetMonitor();
  NetMonitor(std::unique_ptr<MonitorClock> clock, AddrLister addrs);

  // Polls until ctx ends (then success), emitting "net:change" onto ctx's bus at the tick after
  // the one that saw a change.
  core::Error Run(const core::Context& ctx);

 private:
  std::unique_ptr<MonitorClock> clock_;
  AddrLister addrs_;
};

}  // namespace tandrel::net
