// The capability lookups (AsPublic, AsPeer, AsPersistent) of every message type the agent
// registers answer as a cast of the record would, including for a record that is not made
// with MsgOf.
#include <gtest/gtest.h>

#include "app/app.h"
#include "core/msg.h"

namespace tandrel {
namespace {

// A record that implements the interfaces by hand.
struct HandMade : core::Msg, core::PeerMsgBase, core::PersistentBase {
  std::string_view TypeId() const override { return "test:hand_made"; }
  void WriteJson(core::json::Writer& w) const override { w.Raw("{}"); }
  core::Error ReadJson(const core::json::Value&) override { return {}; }
};

void ExpectCastsAgree(core::Msg& m, const std::string& what) {
  EXPECT_EQ(core::AsPublic(m), dynamic_cast<core::Public*>(&m)) << what;
  EXPECT_EQ(core::AsPeer(m), dynamic_cast<core::PeerMsg*>(&m)) << what;
  EXPECT_EQ(core::AsPersistent(m), dynamic_cast<core::Persistent*>(&m)) << what;
  const core::Msg& c = m;
  EXPECT_EQ(core::AsPublic(c), dynamic_cast<const core::Public*>(&c)) << what;
  EXPECT_EQ(core::AsPeer(c), dynamic_cast<const core::PeerMsg*>(&c)) << what;
  EXPECT_EQ(core::AsPersistent(c), dynamic_cast<const core::Persistent*>(&c)) << what;
}

TEST(Capabilities, AgreeWithCastsForEveryRegisteredType) {
  app::RegisterAllMessages();
  int peers = 0, persistent = 0, public_ = 0;
  ASSERT_GT(core::TypeMap().size(), 20u);
  for (const auto& [type, make] : core::TypeMap()) {
    core::MsgPtr m = make();
    ASSERT_TRUE(m) << type;
    ExpectCastsAgree(*m, std::string(type));
    peers += core::AsPeer(*m) != nullptr;
    persistent += core::AsPersistent(*m) != nullptr;
    public_ += core::AsPublic(*m) != nullptr;
  }
  // Each capability is both present and absent among the types, so both answers are checked.
  EXPECT_GT(peers, 0);
  EXPECT_GT(persistent, 0);
  EXPECT_GT(public_, 0);
  EXPECT_LT(peers, static_cast<int>(core::TypeMap().size()));
  EXPECT_LT(persistent, static_cast<int>(core::TypeMap().size()));
  EXPECT_LT(public_, static_cast<int>(core::TypeMap().size()));

  HandMade hand;
  ExpectCastsAgree(hand, "hand-made");
  EXPECT_NE(core::AsPeer(hand), nullptr);
  EXPECT_NE(core::AsPersistent(hand), nullptr);
  EXPECT_EQ(core::AsPublic(hand), nullptr);
}

}  // namespace
}  // namespace tandrel
