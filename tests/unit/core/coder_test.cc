// The envelope, both coders, the JSON settings and device ids.
#include "core/coder.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "core/log.h"

namespace tandrel::core {
namespace {

// Forty-three 'A' characters and one padding sign make 44 characters; the tests below show
// NewDeviceId accepts this text and that Full() gives it back unchanged.
const std::string kId44 = std::string(43, 'A') + "=";

// One nested record serves both the shared_ptr field and the by-value field of Sample, so the
// encoder is checked on a pointer and on a plain member of the same type.
struct Inner {
  std::string name;
  TANDREL_JSON_FIELDS(json::Field("name", &Inner::name))
};

// Full form with every kind of field; public form is the `pub` member.
struct Sample : MsgOf<Sample, "test:sample">, PersistentBase, PeerMsgBase, Public {
  // The public form is embedded flat, so in full form its tid appears as a top-level key right
  // after the keys the bases contribute, as the expected outputs show.
  struct Pub {
    std::string tid;
    TANDREL_JSON_FIELDS(json::Field("tid", &Pub::tid))
  } pub;
  std::string text;
  // This field carries kOmitEmpty and no test ever sets it, so it never appears in any encoded
  // line.
  std::string gone;
  int64_t count = 0;
  std::vector<std::string> list;
  std::unordered_map<std::string, int> table;
  std::optional<std::vector<int>> maybe;
  std::shared_ptr<Inner> ref;
  // Although marked kOmitEmpty, it is still written as {"name":""} when empty; records are not
  // dropped the way empty strings, zeros and empty containers are.
  Inner rec;
  bool flag = false;
  double ratio = 0;
  // Decoding -1 or 4294967296 into this field fails, while 4000000000 (above the signed 32-bit
  // range) round-trips, so the value must be read as an unsigned 32-bit number.
  uint32_t small = 0;
  // Output keys follow this list's order: the embedded bases first (id, time, src), then pub's
  // tid, then each Field in turn. "src_too" binds the inherited src member a second time under
  // another key.
  TANDREL_JSON_FIELDS(json::Embed<PersistentBase>(), json::Embed<PeerMsgBase>(),
                      json::Embed(&Sample::pub), json::Field("text", &Sample::text),
                      json::Field("gone", &Sample::gone, json::kOmitEmpty),
                      json::Field("count", &Sample::count, json::kOmitEmpty),
                      json::Field("list", &Sample::list, json::kOmitEmpty),
                      json::Field("table", &Sample::table, json::kOmitEmpty),
                      json::Field("maybe", &Sample::maybe, json::kOmitEmpty),
                      json::Field("ref", &Sample::ref, json::kOmitEmpty),
                      json::Field("rec", &Sample::rec, json::kOmitEmpty),
                      json::Field("src_too", &Sample::src, json::kOmitEmpty),
                      json::Field("flag", &Sample::flag), json::Field("ratio", &Sample::ratio),
                      json::Field("small", &Sample::small))
  TANDREL_PUBLIC_MEMBER(pub)
};

// No public form.
struct Status : MsgOf<Status, "test:status"> {
  std::string tid;
  TANDREL_JSON_FIELDS(json::Field("tid", &Status::tid))
};

class CoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RegisterMessages supplies the built-in types the cases decode, such as app:exit; the two Reg
    // calls add the test types so Decode can find them by their type string.
    RegisterMessages();
    Reg<Sample>();
    Reg<Status>();
  }
};

// A default Sample shows which fields drop out: gone, count, list, table, maybe and ref are
// omitted when empty; rec stays, and fields without kOmitEmpty always appear.
TEST_F(CoderTest, FullFormOmitsEmptyButNeverRecords) {
  Sample s;
  auto line = DefaultCoder.Encode(s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"test:sample","data":{"id":0,"time":0,"src":"","tid":"","text":"",)"
                   R"("rec":{"name":""},"src_too":"","flag":false,"ratio":0,"small":0}})");
}

// A peer's message can carry any 64-bit time; reading its stamp must not overflow (the
// sanitizer build stops on the overflow) and gives the nearest time a TimePoint holds.
TEST_F(CoderTest, StampTimesAtTheEdges) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The two int64 extremes, plus the first values just past ±kMaxStampMs; every one of them must
  // clamp to ±kMaxStampMs.
  for (int64_t ms : {kMax, kMin, kMaxStampMs + 1, -kMaxStampMs - 1}) {
    auto m = DefaultCoder.Decode(R"({"type":"test:sample","data":{"id":9,"time":)" +
                                 std::to_string(ms) + "}}");
    ASSERT_TRUE(m) << m.error().Text();
    auto [id, at] = As<Sample>(*m)->GetStamp();
    EXPECT_EQ(id, 9u);
    // The sign alone picks the edge, so for example kMin gives -kMaxStampMs and kMaxStampMs + 1
    // gives kMaxStampMs.
    EXPECT_EQ(at.time_since_epoch(),
              std::chrono::milliseconds(ms > 0 ? kMaxStampMs : -kMaxStampMs))
        << ms;
  }
}

TEST_F(CoderTest, FullFormWithValues) {
  Sample s;
  // 1900 µs is truncated to whole milliseconds rather than rounded to 2, which is why the expected
  // line has "time":1.
  s.SetStamp(7, TimePoint(std::chrono::microseconds(1900)));  // 1.9 ms: stored as 1
  s.pub.tid = "t";
  s.count = -3;
  s.list = {"a"};
  // The keys are given out of order but are written sorted by byte value, so "Mid", with its
  // uppercase M, comes before "alpha".
  s.table = {{"zeta", 1}, {"alpha", 2}, {"Mid", 3}};
  s.maybe = std::vector<int>{1, 2};
  s.ref = std::make_shared<Inner>(Inner{"r"});
  s.ratio = 0.5;
  s.small = 4000000000u;
  auto line = DefaultCoder.Encode(s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"test:sample","data":{"id":7,"time":1,"src":"","tid":"t","text":"",)"
                   R"("count":-3,"list":["a"],"table":{"Mid":3,"alpha":2,"zeta":1},"maybe":[1,2],)"
                   R"("ref":{"name":"r"},"rec":{"name":""},"src_too":"","flag":false,"ratio":0.5,)"
                   R"("small":4000000000}})");
  auto back = DefaultCoder.Decode(*line);
  ASSERT_TRUE(back) << back.error().Text();
  auto b = As<Sample>(*back);
  EXPECT_EQ(b->GetStamp().first, 7u);
  // The stamp comes back as exactly 1 ms; the extra 900 µs is lost in the round trip.
  EXPECT_EQ(b->GetStamp().second, TimePoint(std::chrono::milliseconds(1)));
  EXPECT_EQ(b->table, s.table);
  EXPECT_EQ(b->maybe, s.maybe);
  EXPECT_EQ(b->ref->name, "r");
  EXPECT_EQ(b->small, s.small);
}

// PublicCoder writes only what the public member holds, so text, which is set here, stays out of
// the line.
TEST_F(CoderTest, PublicForm) {
  Sample s;
  s.pub.tid = "t";
  s.text = "local only";
  auto line = PublicCoder.Encode(s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"type":"test:sample","data":{"tid":"t"}})");
  auto back = PublicCoder.Decode(*line);
  ASSERT_TRUE(back);
  EXPECT_EQ(As<Sample>(*back)->pub.tid, "t");

  // Status has no public form, so PublicCoder encodes it with null data and refuses to decode that
  // line. DefaultCoder accepts null data and yields a Status with default fields, dropping the
  // tid.
  Status st;
  st.tid = "x";
  auto pl = PublicCoder.Encode(st);
  ASSERT_TRUE(pl);
  EXPECT_EQ(*pl, R"({"type":"test:status","data":null})");
  EXPECT_FALSE(PublicCoder.Decode(*pl));
  auto full = DefaultCoder.Decode(*pl);
  ASSERT_TRUE(full);
  EXPECT_EQ(As<Status>(*full)->tid, "");
}

// The cases show that data may be null or {} but not absent or a number, that envelope keys match
// without case, that unknown keys are ignored, and that trailing white space is accepted but
// trailing text is not.
TEST_F(CoderTest, EnvelopeData) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {R"({"type":"app:exit"})", false},
      {R"({"type":"app:exit","data":null})", true},
      {R"({"type":"app:exit","data":{}})", true},
      {"{\"type\":\"app:exit\",\"data\":{}}\r\n", true},  // trailing whitespace
      {R"({"TYPE":"app:exit","Data":{}})", true},
      {R"({"type":"app:exit","data":{},"extra":[1,{}]})", true},
      {R"({"type":"app:exit","data":{}} x)", false},
      {R"({"type":"app:exit","data":5})", false},
      {R"({"type":"test:status","data":{"tid":"a","unknown":{"deep":[1]}}})", true},
      {R"({"type":"test:status","data":{"tid":["a"]}})", false},
      {R"({"type":"test:sample","data":{"count":1.5}})", false},
      {R"({"type":"test:sample","data":{"small":-1}})", false},
      {R"({"type":"test:sample","data":{"small":4294967296}})", false},
      {R"({"type":"test:sample","data":{"src":"short"}})", false},
      {R"({"type":"test:sample","data":{"src":7}})", false},
      {R"({"type":"test:sample","data":{"ref":{"name":3}}})", false},
      {"", false},
      {"null", false},
      {"\xff\xfe", false},
  };
  // Each failure must also carry a non-empty error text, which the failure message prints beside
  // the line.
  for (const auto& c : cases) {
    auto m = DefaultCoder.Decode(c.line);
    EXPECT_EQ(m.has_value(), c.ok) << c.line << (m ? "" : ": " + m.error().Text());
    if (!m) {
      EXPECT_FALSE(m.error().Text().empty());
    }
  }
}

TEST_F(CoderTest, UnregisteredAndMismatchedTypes) {
  auto m = DefaultCoder.Decode(R"({"type":"no:such","data":{}})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "message type no:such is not registered");
  // A missing type reads as the empty string, which is why the expected text has two spaces.
  m = DefaultCoder.Decode(R"({"data":{}})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "message type  is not registered");
  Status st;
  // DecodeInto compares the envelope's type with the target's type before decoding. On a match it
  // returns a falsy Error and fills st in place.
  Error e = DefaultCoder.DecodeInto(R"({"type":"app:exit","data":{}})", st);
  EXPECT_EQ(e.Text(), "expected msg type test:status, got app:exit");
  EXPECT_FALSE(DefaultCoder.DecodeInto(R"({"type":"test:status","data":{"tid":"q"}})", st));
  EXPECT_EQ(st.tid, "q");
}

// An exact key wins over a case-folded one whichever comes first: "Text" appears before "text",
// yet "exact" is kept.
TEST_F(CoderTest, KeysMatchExactlyThenWithoutCase) {
  // Both keys match only without case, and Tid reaches the embedded public member's tid.
  auto m = DefaultCoder.Decode(R"({"type":"test:sample","data":{"TEXT":"upper","Tid":"t"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(As<Sample>(*m)->text, "upper");
  EXPECT_EQ(As<Sample>(*m)->pub.tid, "t");
  m = DefaultCoder.Decode(R"({"type":"test:sample","data":{"Text":"fold","text":"exact"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(As<Sample>(*m)->text, "exact");
}

TEST_F(CoderTest, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<b> & ", R"("\u003cb\u003e \u0026 ")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff"
       "b",
       "\"a\xef\xbf\xbd"
       "b\""},                                                       // invalid byte
      {"\xe2\x82", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                  // truncated sequence
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // surrogate
      {"\"\\\n\t\x01", R"("\"\\\n\t\u0001")"},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},  // valid stays
  };
  // Besides its exact encoded form, each case must decode again without error; a falsy Error from
  // Decode means success.
  for (const auto& c : cases) {
    EXPECT_EQ(json::Encode(c.in), c.out);
    std::string back;
    ASSERT_FALSE(json::Decode(json::Encode(c.in), back));
  }
}

// Numbers are written in plain decimal up to 1e20 and in exponent form from 1e21 up. At the small
// end, 0.000001 stays plain while 1e-7 switches to exponent form.
TEST(Json, Doubles) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {0.5, "0.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.000001, "0.000001"},
      {123.25, "123.25"},
      {-2.5e-300, "-2.5e-300"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Encode(c.in), c.out);
}

// The mutex lets log lines arrive from any thread. Each captured line loses a fixed 20-character
// prefix, so the tests compare only the rest.
std::mutex g_mu;
std::vector<std::string> g_lines;
void Capture(std::string_view line) {
  std::lock_guard l(g_mu);
  g_lines.emplace_back(line.substr(20));
}

TEST(DeviceId, Lengths) {
  g_lines.clear();
  // SetLogSink returns the previous sink. It is put back before any assertion, so a failing check
  // cannot leave Capture installed.
  auto prev = SetLogSink(&Capture);
  auto empty = NewDeviceId("");
  auto short43 = NewDeviceId(std::string(43, 'A'));
  auto ok44 = NewDeviceId(kId44);
  SetLogSink(prev);
  // Empty text is not an error; it yields NoDeviceId.
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, NoDeviceId);
  ASSERT_FALSE(short43);
  EXPECT_EQ(short43.error(), ErrInvalidPeerId);
  EXPECT_EQ(short43.error().Text(), "invalid peer id");
  // The too-short text produces exactly one log line.
  EXPECT_EQ(g_lines, std::vector<std::string>{"length: 30\n"});
  ASSERT_TRUE(ok44);
  EXPECT_EQ(ok44->Full(), kId44);
  // String() wraps the id in braces and terminal colour escapes, while Full() gives the bare text.
  EXPECT_EQ(ok44->String(), "\x1b[32m\x1b[1m{" + kId44 + "}\x1b[0m");
}

// An id is the padded base64 of a 32-byte key and nothing else: it reaches log lines, file
// names and the front end, so a text of the right length is not enough.
TEST(DeviceId, OnlyTheBase64OfAKey) {
  // Forty-two Q's plus two more characters make the 44 that each of the mutated cases keeps, so
  // only the content differs.
  const std::string digits = std::string(42, 'Q');
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQ=", true},
      {"0123456789+/0123456789+/0123456789+/0123456=", true},
      {std::string(44, 'A'), false},                     // 33 bytes, no padding
      {digits + "==", false},                            // 31 bytes
      {digits + std::string(1, '\0') + "=", false},      // NUL
      {digits + "\n=", false},                           // control character
      {"../" + std::string(40, 'Q') + "=", false},       // a path
      {digits + "-=", false},                            // URL-safe alphabet
      {digits + "\xc3=", false},                         // not ASCII
      {std::string(47, 'Q') + "=", false},               // 35 bytes
      {std::string(60, '!'), false},
  };
  g_lines.clear();
  auto prev = SetLogSink(&Capture);
  for (const auto& c : cases) {
    auto id = NewDeviceId(c.text);
    EXPECT_EQ(bool(id), c.ok) << testing::PrintToString(c.text);
    // Both conditions are checked, so a text that is wrongly accepted is not asked for error().
    if (!c.ok && !id) {
      EXPECT_EQ(id.error(), ErrInvalidPeerId);
    }
  }
  SetLogSink(prev);
  // Every case here is at least 44 characters long, so the length message must not be logged even
  // for rejected texts.
  EXPECT_EQ(g_lines, std::vector<std::string>{});  // "length:" is for short texts only
}

// IsLeader holds for b over a but not for a over b, and never for an id against itself.
TEST(DeviceId, IsLeader) {
  auto a = *NewDeviceId(std::string(43, 'A') + "=");
  auto b = *NewDeviceId(std::string(42, 'A') + "B=");
  EXPECT_FALSE(IsLeader(a, a));
  EXPECT_TRUE(IsLeader(b, a));
  EXPECT_FALSE(IsLeader(a, b));
}

TEST_F(CoderTest, SourceRoundTrip) {
  // A valid src text decodes into a device id that is reachable through the message's peer view.
  auto m = DefaultCoder.Decode(R"({"type":"test:sample","data":{"src":")" + kId44 + R"("}})");
  ASSERT_TRUE(m);
  PeerMsg* p = AsPeer(**m);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->HasSource());
  EXPECT_EQ(p->Source().Full(), kId44);
  // app:exit gives no peer view, so AsPeer returns null for it.
  EXPECT_FALSE(AsPeer(*NewMsg("app:exit")));
}

}  // namespace
}  // namespace tandrel::core
