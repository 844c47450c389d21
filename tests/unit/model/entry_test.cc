// Manifest entries and manifests: validation rules, top-level names, text forms.
#include "model/entry.h"

#include <gtest/gtest.h>

#include <regex>

namespace tandrel::model {
namespace {

using namespace std::string_literals;

TEST(Entry, Validate) {
  const std::string kInvalid = "invalid path [";
  struct Case {
    std::string path;
    int64_t size;
    std::string want;  // empty: valid
  } cases[] = {
      {"a", 0, ""},
      {"a", 140737488355328, ""},
      {"a", 140737488355329,
       "expected file size in range [0, 140737488355328], got 140737488355329"},
      {"a", -1, "expected file size in range [0, 140737488355328], got -1"},
      {std::string(256, 'x'), 1, ""},
      {std::string(257, 'x'), 1, "expected path length <=256, got 257"},
      {"a//b", 1, "invalid path [a//b] of len 0"},
      {"/a", 1, "invalid path [/a] of len 0"},
      {"a/", 1, "invalid path [a/] of len 0"},
      {"a/.", 1, "invalid path [a/.] of len 1"},
      {"a/..", 1, "invalid path [a/..] of len 2"},
      {"../etc/passwd", 1, "invalid path [../etc/passwd] of len 2"},
      {" a", 1, "invalid path [ a] of len 2"},
      {"a ", 1, "invalid path [a ] of len 2"},
      {"a.", 1, "invalid path [a.] of len 2"},
      {"a:b", 1, "invalid path [a:b] of len 3"},
      {"a|b", 1, "invalid path [a|b] of len 3"},
      {"a\\b", 1, "invalid path [a\\b] of len 3"},
      {"a*b", 1, "invalid path [a*b] of len 3"},
      {"x/a<b", 1, "invalid path [x/a<b] of len 3"},
      {"a\"b", 1, "invalid path [a\"b] of len 3"},
      // Control characters anywhere: a NUL would cut the name short in every system call
      // ("..\0" is ".." to the kernel), the others make names that cannot be told apart.
      {"a\tb", 1, "invalid path [a\tb] of len 3"},
      {"a\vb", 1, "invalid path [a\vb] of len 3"},
      {"a\x7f", 1, "invalid path [a\x7f] of len 2"},
      {"..\0/x"s, 1, "invalid path [..\0/x] of len 3"s},
      {"photos\0/a.jpg"s, 1, "invalid path [photos\0/a.jpg] of len 7"s},
      {"a/\0"s, 1, "invalid path [a/\0] of len 1"s},
      // Text that JSON cannot carry unchanged.
      {"a/\xff", 1, "invalid path [a/\xff] of len 1"},
      {"\xc0\xaf", 1, "invalid path [\xc0\xaf] of len 2"},          // overlong "/"
      {"\xed\xa0\x80", 1, "invalid path [\xed\xa0\x80] of len 3"},  // a surrogate
      {"caf\xc3\xa9/\xf0\x9f\x93\xb7.jpg", 1, ""},
      {".a", 1, ""},
      {"a b", 1, ""},
      {"a.b/c", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    core::Error err = Entry{c.path, c.size}.Validate();
    EXPECT_EQ(err ? err.Text() : "", c.want);
  }
}

// The component check agrees with the pattern it stands for, built from its three pieces.
TEST(Entry, IllegalPartMatchesPattern) {
  const std::regex pattern(std::string("(^[\\t\\n\\f\\r ])|[") + "\\<\\>\\/\\|\\\\\\*\\?\\:\\\"" +
                           "]|([\\.\\t\\n\\f\\r ]$)");
  const std::string alphabet = "a. \t\n\r\f\v<>/|\\*?:\"_-\xc3\xa9";
  std::vector<std::string> parts{""};
  for (int len = 1; len <= 3; ++len) {
    std::vector<std::string> longer;
    for (const auto& p : parts) {
      if (p.size() != static_cast<size_t>(len - 1)) continue;
      for (char c : alphabet) longer.push_back(p + c);
    }
    parts.insert(parts.end(), longer.begin(), longer.end());
  }
  for (const auto& p : parts) {
    if (p.empty()) continue;
    ASSERT_EQ(IsIllegalPart(p), std::regex_search(p, pattern)) << "[" << p << "]";
  }
}

TEST(Entry, Utf8) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xc3", false},              // cut short
      {"\xe2\x82", false},
      {"\x80", false},  // a lone continuation byte
      {"\xe0\x80\xaf", false},
      {"\xf0\x80\x80\xaf", false},
      {"\xed\xbf\xbf", false},
      {"\xf8\x88\x80\x80\x80", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsValidUtf8(c.text), c.valid);
  }
}

TEST(Entry, TopAndText) {
  EXPECT_EQ(Entry({"a", 1}).Top(), std::make_pair(std::string("a"), false));
  EXPECT_EQ(Entry({"a/b/c", 1}).Top(), std::make_pair(std::string("a"), true));
  EXPECT_EQ(Entry({"a b", 1536}).String(), "\"a b\" 1.5K");
  EXPECT_EQ(Split(""), std::vector<std::string>{""});
  EXPECT_EQ(Join(Split("a/b/c")), "a/b/c");
}

Manifest Paths(std::initializer_list<const char*> paths) {
  Manifest m;
  for (const char* p : paths) m.push_back({p, 1});
  return m;
}

TEST(Manifest, Validate) {
  struct Case {
    const char* name;
    Manifest m;
    std::string want;
  } cases[] = {
      {"empty", {}, "expected file count in range [0, 1024], got 0"},
      {"max", Manifest(1024, Entry{"x", 1}), "file/dir collision: x"},
      {"too many", Manifest(1025, Entry{"x", 1}),
       "expected file count in range [0, 1024], got 1025"},
      {"file then inside it", Paths({"a", "a/b"}), "file/dir collision: a/b"},
      {"dir then file", Paths({"a/b", "a"}), "file/dir collision: a"},
      {"repeat", Paths({"a", "a"}), "file/dir collision: a"},
      {"deep", Paths({"a/b/c", "a/b"}), "file/dir collision: a/b"},
      {"siblings", Paths({"a/b", "a/c", "d"}), ""},
      {"bad entry", Paths({"a", "b/"}), "invalid path [b/] of len 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Error err = ValidateManifest(c.m);
    EXPECT_EQ(err ? err.Text() : "", c.want);
  }
  // 1024 distinct files pass the count rule and the collision check.
  Manifest many;
  for (int i = 0; i < 1024; ++i) many.push_back({"f" + std::to_string(i), 1});
  EXPECT_FALSE(ValidateManifest(many));
  EXPECT_EQ(ManifestSize(Paths({"a", "b", "c"})), 3);
}

}  // namespace
}  // namespace tandrel::model
