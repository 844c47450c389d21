// Peer control's handlers with stand-in control streams and a recording dialer: registration
// of one stream per device, loss and redial, catch-up and routing, heartbeats.
#include "local/local_mgr.h"

#include <gtest/gtest.h>

#include "model/messages.h"

namespace tandrel::local {
namespace {

core::DeviceId Id(char c) { return *core::NewDeviceId(std::string(43, c) + "="); }

class FakeCtl final : public model::CtlStream {
 public:
  explicit FakeCtl(uint16_t port) : addr_{"10.63.0.2", port, "", "tcp"} {}
  core::AddrPort Addr() const override { return addr_; }
  core::Error Close() override {
    closed = true;
    return {};
  }
  core::Error Send(const core::Msg& m) override {
    sent.emplace_back(m.TypeId());
    return {};
  }
  void SetDeadline(core::StreamDeadline t) override { deadline = t; }
  bool closed = false;
  std::vector<std::string> sent;
  core::StreamDeadline deadline{};

 private:
  core::AddrPort addr_;
};

struct Dialed {
  core::DeviceId did;
  std::string topic;
  std::vector<core::AddrPort> addrs;
};

class FakeDialer final : public net::Dialer {
 public:
  void Dial(const core::DeviceId& did, const std::string& topic,
            const std::vector<core::AddrPort>& addrs) override {
    calls.push_back({did, topic, addrs});
  }
  std::vector<Dialed> calls;
};

struct Fixture {
  FakeDialer dialer;
  std::shared_ptr<model::State> state = model::NewState(Id('m'));
  LocalMgr mgr{dialer, state};

  std::shared_ptr<DeviceConnected> Connected(char peer, std::shared_ptr<FakeCtl> ctl,
                                             uint64_t last_id = 0) {
    auto m = std::make_shared<DeviceConnected>();
    m->did = Id(peer);
    m->last_id = last_id;
    m->ctl = ctl;
    return m;
  }
  std::shared_ptr<DeviceDisconnected> Lost(char peer, std::shared_ptr<FakeCtl> ctl) {
    auto m = std::make_shared<DeviceDisconnected>();
    m->did = Id(peer);
    m->ctl = ctl;
    return m;
  }
};

TEST(LocalMgr, SecondStreamIsClosedAndOnlyTheRegisteredOnesEndCounts) {
  Fixture f;
  auto first = std::make_shared<FakeCtl>(1000), second = std::make_shared<FakeCtl>(2000);
  EXPECT_FALSE(f.mgr.Respond(f.Connected('p', first)));
  EXPECT_EQ(f.mgr.Respond(f.Connected('p', second)), core::ErrSkip);
  EXPECT_TRUE(second->closed);
  EXPECT_FALSE(first->closed);

  // The second stream's end leaves the registered one alone.
  EXPECT_EQ(f.mgr.Respond(f.Lost('p', second)), core::ErrSkip);
  EXPECT_FALSE(first->closed);
  EXPECT_TRUE(f.dialer.calls.empty());
  EXPECT_EQ((*f.state->GetDevice(Id('p')))->local_ctl, first);
  // So does one decoded from a text (no stream).
  EXPECT_EQ(f.mgr.Respond(f.Lost('p', nullptr)), core::ErrSkip);
  EXPECT_FALSE(first->closed);

  // The registered stream's end closes it and redials its address.
  EXPECT_FALSE(f.mgr.Respond(f.Lost('p', first)));
  EXPECT_TRUE(first->closed);
  EXPECT_FALSE((*f.state->GetDevice(Id('p')))->Connected());
  ASSERT_EQ(f.dialer.calls.size(), 1u);
  EXPECT_EQ(f.dialer.calls[0].topic, "local_ctl");
  EXPECT_EQ(f.dialer.calls[0].addrs, std::vector<core::AddrPort>{first->Addr()});
}

TEST(LocalMgr, DiscoveryDialsOnlyDisconnectedPeers) {
  Fixture f;
  auto disc = [](char c) {
    auto m = std::make_shared<net::Discovered>();
    m->did = Id(c);
    m->addrs = {{"10.63.0.2", 7, "", "udp"}};
    return m;
  };
  EXPECT_EQ(f.mgr.Respond(disc('m')), core::ErrSkip);  // this device itself
  EXPECT_FALSE(f.mgr.Respond(disc('p')));
  ASSERT_EQ(f.dialer.calls.size(), 1u);
  EXPECT_EQ(f.dialer.calls[0].did, Id('p'));
  EXPECT_FALSE(f.mgr.Respond(f.Connected('p', std::make_shared<FakeCtl>(1))));
  EXPECT_EQ(f.mgr.Respond(disc('p')), core::ErrSkip);
  EXPECT_EQ(f.dialer.calls.size(), 1u);
}

TEST(LocalMgr, CatchUpSendsOnlyNewerIdentities) {
  Fixture f;
  for (uint64_t id : {2, 5}) {
    auto m = std::make_shared<model::DeviceIdentifyMsg>();
    m->id = id;
    EXPECT_FALSE(f.mgr.Respond(m));
  }
  auto chat = std::make_shared<ChatMsg>();
  chat->text = "hi";
  EXPECT_EQ(f.mgr.Respond(chat), core::ErrNA);  // echoed only, never queued
  auto peer_chat = std::make_shared<ChatMsg>();
  peer_chat->src = Id('p');
  EXPECT_EQ(f.mgr.Respond(peer_chat), core::ErrNA);  // passes on to the front end
  EXPECT_EQ(f.mgr.QueueSize(), 2u);
  auto fresh = std::make_shared<FakeCtl>(1), back = std::make_shared<FakeCtl>(2);
  EXPECT_FALSE(f.mgr.Respond(f.Connected('p', fresh, 0)));
  EXPECT_EQ(fresh->sent, (std::vector<std::string>{"device:identify", "device:identify"}));
  EXPECT_FALSE(f.mgr.Respond(f.Connected('q', back, 2)));
  EXPECT_EQ(back->sent, std::vector<std::string>{"device:identify"});

  // A peer's persistent message moves its mark; a heartbeat from it pushes the deadline on.
  auto from_p = std::make_shared<model::DeviceIdentifyMsg>();
  from_p->id = 9;
  from_p->src = Id('p');
  EXPECT_FALSE(f.mgr.Respond(from_p));
  EXPECT_EQ((*f.state->GetDevice(Id('p')))->last_id, 9u);
  auto hb = std::make_shared<HeartBeat>();
  hb->src = Id('p');
  EXPECT_EQ(f.mgr.Respond(hb), core::ErrSkip);
  EXPECT_GT(fresh->deadline, core::StreamClock::now() + std::chrono::seconds(9));
  auto tick = std::make_shared<HeartBeat>();
  EXPECT_EQ(f.mgr.Respond(tick), core::ErrSkip);
  EXPECT_EQ(fresh->sent.back(), "local:heartbeat");
  EXPECT_EQ(back->sent.back(), "local:heartbeat");
}

TEST(LocalMessages, ConnectedCannotBeDecoded) {
  DeviceConnected m;
  core::Error e = m.ReadJson(core::json::Value::parse(R"({"did":"","last_id":1})"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "local:connected cannot be decoded");
}

}  // namespace
}  // namespace tandrel::local
