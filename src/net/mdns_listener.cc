// The discovery listener's restart loop, one registration and browse, and the conversion of
// browse results into "local:discovered" messages.
#include "net/mdns_listener.h"

#include <arpa/inet.h>

#include <charconv>
#include <mutex>

#include "net/net_monitor.h"

namespace tandrel::net {
namespace {

constexpr size_t kRestartQueue = 16;
constexpr uint32_t kRecordTtl = 10;

// Resolves "host:port" numerically, as an address of `network`; nothing when it does not.
std::optional<core::AddrPort> ResolveAddr(std::string_view network, std::string_view hostport) {
  if (network != "udp" && network != "tcp") return std::nullopt;
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostport.substr(0, colon);
  std::string_view port_text = hostport.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (!bracketed && host.find(':') != std::string_view::npos) return std::nullopt;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
    return std::nullopt;
  }
  std::string h(host);
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) {
    inet_ntop(AF_INET, &a4, buf, sizeof buf);
  } else if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  } else {
    return std::nullopt;
  }
  return core::AddrPort{buf, static_cast<uint16_t>(port), "", std::string(network)};
}

}  // namespace

const core::Error& ErrNoAddrs = core::Error::Fixed("no addresses in mdns service");

std::string ServiceName(std::string_view network) { return "_tandrel._" + std::string(network); }

core::Result<std::shared_ptr<Discovered>> ToMsg(std::string_view network,
                                                const BrowseEntry& entry) {
  auto did = core::NewDeviceId(entry.instance);
  if (!did) return core::Fail(did.error());
  auto msg = std::make_shared<Discovered>();
  msg->did = std::move(*did);
  for (const auto& ip : entry.ipv4) {
    // Appended piece by piece: operator+ on these temporaries trips a false -Wrestrict in
    // g++ 12's optimised build.
    std::string text;
    if (ip.find(':') != std::string::npos) {
      text += '[';
      text += ip;
      text += ']';
    } else {
      text = ip;
    }
    text += ':';
    text += std::to_string(entry.port);
    if (auto a = ResolveAddr(network, text)) msg->addrs.push_back(std::move(*a));
  }
  if (msg->addrs.empty()) return core::Fail(ErrNoAddrs);
  return msg;
}

MdnsListener::MdnsListener(core::DeviceId me, std::string network, uint16_t port, MdnsOptions opts)
    : me_(std::move(me)),
      network_(std::move(network)),
      port_(port),
      opts_(std::move(opts)),
      restart_(std::make_unique<core::Chan<int>>(kRestartQueue)),
      current_(std::make_unique<Current>()) {}

MdnsListener NewMdnsListener(core::DeviceId me, std::string network, uint16_t port,
                             MdnsOptions opts) {
  return MdnsListener(std::move(me), std::move(network), port, std::move(opts));
}

void MdnsListener::Restart() {
  restart_->Send(0);
  // The request is queued first, so a registration that starts after this cancel still sees it.
  std::lock_guard l(current_->mu);
  if (current_->cancel) current_->cancel();
}

core::Error MdnsListener::Run(const core::Context& ctx) {
  core::Error err;
  while (!ctx.Done()) {
    auto [inner, cancel] = ctx.WithCancel();
    {
      std::lock_guard l(current_->mu);
      current_->cancel = cancel;
      if (restart_->Size() > 0) cancel();  // a request that came between two registrations
    }
    err = RunInner(inner);
    // A registration that ended by itself is restarted only on request: its error is seen
    // then, or at the end of ctx.
    (void)restart_->Recv(ctx.Token());
    {
      std::lock_guard l(current_->mu);
      current_->cancel = nullptr;
    }
    cancel();
    if (!err.Is(core::ErrCanceled)) break;
  }
  if (!err) err = ctx.Err();
  return err;
}

core::Error MdnsListener::RunInner(const core::Context& ctx) {
  MdnsService service;
  service.instance = me_.Full();
  service.service = ServiceName(network_);
  service.domain = "local";
  service.port = port_;
  service.host = opts_.host;
  service.ttl = kRecordTtl;
  auto session = MdnsSession::Register(std::move(service), opts_);
  if (!session) return session.error();

  core::Error err = (*session)->Browse(ctx, [&](BrowseEntry e) {
    auto msg = ToMsg(network_, e);
    if (msg) ctx.Emit(*msg);  // a refused entry is dropped without a word
  });
  (*session)->Shutdown();
  if (err) return err;
  if (auto e = ctx.Err()) return e;
  return core::ErrFinite;
}

void RegisterDiscoveryMessages() {
  core::Reg<Discovered>();
  core::Reg<NetChange>();
}

}  // namespace tandrel::net
