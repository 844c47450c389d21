// json::Parse against the JSON library's own parser: the same verdict, the same tree (kinds of
// number included) and the same error text for every input.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/json.h"

namespace tandrel::core::json {
namespace {

// Equal trees, where an unsigned 1 and a signed 1 are different values.
bool SameTree(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::object: {
      const auto& x = a.get_ref<const Value::object_t&>();
      const auto& y = b.get_ref<const Value::object_t&>();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), k = y.begin(); i != x.end(); ++i, ++k) {
        if (i->first != k->first || !SameTree(i->second, k->second)) return false;
      }
      return true;
    }
    case Value::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!SameTree(a[i], b[i])) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

// The library's verdict on text, as Parse must give it.
void ExpectAsLibrary(const std::string& text) {
  SCOPED_TRACE(testing::PrintToString(text));
  auto got = Parse(text);
  try {
    Value want = Value::parse(text.begin(), text.end());
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(SameTree(*got, want)) << got->dump() << " vs " << want.dump();
  } catch (const Value::exception& e) {
    ASSERT_FALSE(got.has_value()) << got->dump();
    EXPECT_EQ(got.error().Text(), e.what());
  }
}

TEST(JsonParse, AgreesWithTheLibrary) {
  const std::vector<std::string> cases = {
      // what the agent writes
      R"({"type":"transfer:create","data":{"tid":"064c773a-8527-4c3d-ae0a-3fa7f36c6dd1","id":7,)"
      R"("time":1765000000000,"manifest":[{"path":"photos 1/IMG_0001.jpg","size":4500000}],)"
      R"("src":"","src_paths":{"photos 1":"/home/ann/Pictures/photos 1"},"ok":true,"x":null}})",
      R"({"type":"app:reset","data":{}})",
      R"({"a":[],"b":[[]],"c":{"d":{}}})",
      // numbers: the kind of each, the edges of the quick path and what lies past them
      "0", "-0", "7", "-7", "01", "-01", "00", "-", "--1", "+1", "1.", ".5", "1.5", "-1.5", "1e3",
      "1E3", "1e", "1e+", "-0.0", "123456789012345678", "-123456789012345678",
      "1234567890123456789", "-1234567890123456789", "9223372036854775807",
      "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "99999999999999999999999",
      // strings: escapes, control characters, UTF-8 well- and ill-formed
      R"("")", R"("a\"b\\c\/d\be\ff\ng\rh\ti")", R"("\u0041")", R"("\u00e9")",
      R"("\ud83d\ude00")", R"("\ud83d")", R"("\x41")", R"("\")", "\"\\", "\"abc",
      std::string("\"a\0b\"", 5), "\"a\x01z\"", "\"a\x1fz\"", "\"a\x7fz\"", "\"tab\there\"",
      "\"\xc3\xa9\"", "\"\xc2\x80\"", "\"\xdf\xbf\"", "\"\xc0\x80\"", "\"\xc1\xbf\"",
      "\"\xe0\xa0\x80\"", "\"\xe0\x9f\xbf\"", "\"\xed\x9f\xbf\"", "\"\xed\xa0\x80\"",
      "\"\xef\xbf\xbf\"", "\"\xf0\x90\x80\x80\"", "\"\xf0\x8f\xbf\xbf\"", "\"\xf4\x8f\xbf\xbf\"",
      "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\x80\"", "\"\xc3\"", "\"\xe2\x82\"",
      "\"\xff\"",
      // literals
      "true", "false", "null", "tru", "nul", "truex", "True", "NULL", "true false",
      // structure and white space
      "", " ", " \t\r\n{} \n", "{}x", "{},", "[1,]", "[,1]", "[1 2]", R"({"a":1,})", R"({"a" 1})",
      R"({"a":})", R"({a:1})", R"({"a":1 "b":2})", "{", "[", "]", "}", R"({"a":1,"a":2})",
      R"({"b":1,"a":{"c":[1,"x",null,true]}})", "\xef\xbb\xbf{}", "\xef\xbb{}", "/*c*/{}",
      "{} // c", "\v{}", "\f{}", std::string("[1]\0", 4),
      std::string(70, '[') + std::string(70, ']'), std::string(64, '[') + std::string(64, ']'),
      std::string(63, '[') + "1" + std::string(63, ']'),
      std::string(40, '[') + std::string(39, ']'),
  };
  for (const auto& text : cases) ExpectAsLibrary(text);
}

// Lines like the journal's with bytes changed, cut or repeated: a quick path that accepts what
// the library refuses, or reads it differently, shows up here.
TEST(JsonParse, AgreesWithTheLibraryOnDamagedLines) {
  const std::vector<std::string> seeds = {
      R"({"type":"transfer:accept","data":{"id":12,"time":1765000001000,)"
      R"("tid":"064c773a-8527-4c3d-ae0a-3fa7f36c6dd1","src":"","dst_dir":"/home/ann/Downloads",)"
      R"("dst_top_names":{"photos 1":"photos 1"}}})",
      R"({"type":"device:identify","data":{"id":-2,"time":0,"src":"","info":{"name":"D\u00e9sk",)"
      R"("owner":"Ann \"A\"","variant":"imac","color":"cyan"},"list":[1,2.5,-3e2,true,null]}})",
  };
  const std::string alphabet = "{}[]\",:\\/ -+.0123456789eEtrufalsn\t\n\x01\x7f\x80\xc3\xa9\xed\xf4";
  std::mt19937 rng(7);
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0:
          text[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 2:
          text.erase(at, 1 + rng() % 3);
          break;
        default:
          text.resize(at);
          break;
      }
      if (text.empty()) text = "{";
    }
    ExpectAsLibrary(text);
    if (HasFatalFailure() || HasNonfatalFailure()) break;
  }
}

}  // namespace
}  // namespace tandrel::core::json
