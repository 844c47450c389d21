// Test helper: network namespaces joined by a veth pair, and threads that run inside one.
// Needs root. Every namespace is removed by its destructor; names carry the process id so
// parallel test processes never meet.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace tandrel::net::testing {

// Runs a shell command; true when it exited with status 0.
inline bool Sh(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

class NetNs {
 public:
  explicit NetNs(std::string suffix) : name_(fmt::format("tdm{}{}", getpid(), suffix)) {
    Sh("ip netns del " + name_);
    ok_ = Sh("ip netns add " + name_) && Sh("ip -n " + name_ + " link set lo up");
  }
  ~NetNs() { Sh("ip netns del " + name_); }
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  // "ip -n <ns> <args>".
  bool Ip(const std::string& args) const { return Sh("ip -n " + name_ + " " + args); }

  // Moves the calling thread into this namespace; threads it starts afterwards are in it too.
  bool Enter() const {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
  }

  // A thread that runs fn inside this namespace (fn is not run if entering fails).
  std::jthread Start(std::function<void()> fn) const {
    return std::jthread([this, fn = std::move(fn)] {
      if (Enter()) {
        fn();
      } else {
        ADD_FAILURE() << "cannot enter " << name_;
      }
    });
  }

  // Runs fn inside this namespace and waits for it.
  void Run(std::function<void()> fn) const { Start(std::move(fn)).join(); }

 private:
  std::string name_;
  bool ok_ = false;
};

// Joins two namespaces by a veth pair named "veth0" on both sides, with the given addresses
// ("10.77.0.1/24").
inline bool Link(const NetNs& a, const std::string& addr_a, const NetNs& b,
                 const std::string& addr_b) {
  return Sh(fmt::format("ip link add veth0 netns {} type veth peer name veth0 netns {}", a.name(),
                        b.name())) &&
         a.Ip("addr add " + addr_a + " dev veth0") && b.Ip("addr add " + addr_b + " dev veth0") &&
         a.Ip("link set veth0 up") && b.Ip("link set veth0 up");
}

}  // namespace tandrel::net::testing
