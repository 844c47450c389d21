// Helpers for the QUIC tests: throwaway identities, engines wired to them, network namespaces
// made and removed by the test, and a count of the process's threads. Test thread only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "identity/identity.h"
#include "net/quic_engine.h"

namespace tandrel::net::testing {

inline identity::DeviceIdentity NewIdentity() {
  auto pem = identity::GenerateCert();
  EXPECT_TRUE(pem.has_value());
  auto id = identity::DeviceIdentity::FromPem(pem->cert, pem->key);
  EXPECT_TRUE(id.has_value());
  return *id;
}

inline std::unique_ptr<QuicEngine> NewEngine(const identity::DeviceIdentity& me,
                                             QuicSettings s = {}) {
  auto e = QuicEngine::New(
      [me](gnutls_session_t session, bool) { return me.ConfigureSession(session, true); }, s);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().Text());
  return e ? std::move(*e) : nullptr;
}

inline core::AddrPort Loopback(uint16_t port) { return core::AddrPort{"127.0.0.1", port, ""}; }

inline int CountThreads() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// A network namespace with loopback up, entered by the calling thread for the scope's life.
// Sockets made meanwhile live in it; `Nft` loads nftables rules into it.
class NetnsScope {
 public:
  NetnsScope() {
    static int seq = 0;
    name_ = "tqtest-" + std::to_string(getpid()) + "-" + std::to_string(seq++);
    ok_ = Sh("ip netns add " + name_) && Sh("ip -n " + name_ + " link set lo up");
    if (!ok_) return;
    orig_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    ok_ = orig_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
  }
  ~NetnsScope() {
    if (orig_ >= 0) {
      (void)setns(orig_, CLONE_NEWNET);
      close(orig_);
    }
    Sh("ip netns del " + name_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  bool Nft(const std::string& rules) {
    return Sh("ip netns exec " + name_ + " nft '" + rules + "'");
  }

 private:
  static bool Sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }
  std::string name_;
  int orig_ = -1;
  bool ok_ = false;
};

}  // namespace tandrel::net::testing
