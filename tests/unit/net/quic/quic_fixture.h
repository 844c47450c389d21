// Helpers for the QUIC tests: throwaway identities, engines wired to them, network namespaces
// made and removed by the test, and a count of the process's threads. Test thread only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "identity/identity.h"
#include "net/messages.h"
#include "net/quic_engine.h"
#include "net/transport.h"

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

using MakeTransport =
    std::function<core::Result<std::unique_ptr<Transport>>(const identity::DeviceIdentity&)>;

// One agent: an identity, a transport, and its accept loop running on a bus of its own.
struct Agent {
  identity::DeviceIdentity me = NewIdentity();
  std::unique_ptr<Transport> t;
  core::Context ctx = core::Context::NewContext(core::Context(), 128);
  std::thread loop;

  explicit Agent(const MakeTransport& make) {
    auto r = make(me);
    EXPECT_TRUE(r.has_value());
    t = std::move(*r);
    loop = std::thread([this] { (void)t->Run(ctx); });
  }
  ~Agent() {
    ctx.Cancel();
    loop.join();
  }
  // The next connection the accept loop handed on, or null when none came within the time.
  ConnPtr NextLobby(core::Duration within = std::chrono::seconds(10)) {
    auto m = ctx.bus().RecvUntil(core::Clock::now() + within);
    if (!m) return nullptr;
    auto lobby = core::As<LobbyMsg>(*m);
    return lobby ? lobby->conn : nullptr;
  }
  core::AddrPort Addr() const { return Loopback(t->Port()); }
};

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
