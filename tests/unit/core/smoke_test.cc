#include <gtest/gtest.h>

#include "core/coder.h"

namespace tandrel::core {
namespace {

struct Sample : MsgOf<Sample, "test:sample">, PeerMsgBase, PersistentBase, Public {
  std::string name;
  std::vector<std::string> tags;
  std::optional<std::vector<int>> maybe;
  TANDREL_JSON_FIELDS(json::Embed<PersistentBase>(), json::Embed<PeerMsgBase>(),
                      json::Field("name", &Sample::name, json::kOmitEmpty),
                      json::Field("tags", &Sample::tags), json::Field("maybe", &Sample::maybe))
  TANDREL_PUBLIC_SELF
};

TEST(Smoke, RoundTrip) {
  Reg<Sample>();
  Sample s;
  s.name = "<b> & \u2028";
  s.tags = {"x"};
  auto line = DefaultCoder.Encode(s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"type":"test:sample","data":{"id":0,"time":0,"src":"","name":"\u003cb\u003e \u0026 \u2028","tags":["x"],"maybe":null}})");
  auto m = DefaultCoder.Decode(*line + "\n");
  ASSERT_TRUE(m) << m.error().Text();
  auto back = As<Sample>(*m);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, s.name);
}

}  // namespace
}  // namespace tandrel::core
