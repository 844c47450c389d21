// The journal file and the configuration directory.
#include "store/store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/coder.h"
#include "store/config_dir.h"

namespace tandrel::store {
namespace {

namespace fs = std::filesystem;

struct Note : core::MsgOf<Note, "test:note">, core::PersistentBase, core::PeerMsgBase {
  std::string text;
  TANDREL_JSON_FIELDS(core::json::Embed<core::PersistentBase>(),
                      core::json::Embed<core::PeerMsgBase>(),
                      core::json::Field("text", &Note::text))
};

struct Ping : core::MsgOf<Ping, "test:ping"> {
  TANDREL_JSON_FIELDS()
};

std::string Line(uint64_t id, const std::string& text) {
  return R"({"type":"test:note","data":{"id":)" + std::to_string(id) +
         R"(,"time":5,"src":"","text":")" + text + "\"}}\n";
}

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::Reg<Note>();
    core::Reg<Ping>();
    char tmpl[] = "/tmp/store_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    base_ = dir_ + "/events-v2";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Put(const std::string& content) { std::ofstream(base_ + ".jsonl") << content; }
  std::string Get() {
    std::ifstream in(base_ + ".jsonl");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Every message Read gives until it stops, as texts, and the error it stopped with.
  std::pair<std::vector<std::string>, core::Error> ReadAll(FileStore& s) {
    std::vector<std::string> texts;
    for (;;) {
      auto m = s.Read();
      if (!m) return {texts, m.error()};
      texts.push_back(core::As<Note>(*m) ? core::As<Note>(*m)->text : "?");
    }
  }

  std::string dir_, base_;
};

TEST_F(FileStoreTest, CreatesEmptyFileWithMode0644) {
  auto s = NewFileStore(base_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->FileName(), base_ + ".jsonl");
  auto perms = fs::status(base_ + ".jsonl").permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms(0644) & ~fs::perms(::umask(022)));
  auto [texts, err] = ReadAll(**s);
  EXPECT_TRUE(texts.empty());
  EXPECT_EQ(err, core::ErrEOF);
}

TEST_F(FileStoreTest, WritesFullFormLinesThatReadBack) {
  {
    auto s = NewFileStore(base_);
    ASSERT_TRUE(s);
    Note a;
    a.text = "a<b>";
    a.SetStamp(1, core::TimePoint(std::chrono::milliseconds(5)));
    ASSERT_FALSE((*s)->Write(a));
    Note b;
    b.text = "b";
    b.SetStamp(2, core::TimePoint(std::chrono::milliseconds(5)));
    ASSERT_FALSE((*s)->Write(b));
  }
  EXPECT_EQ(Get(), Line(1, "a\\u003cb\\u003e") + Line(2, "b"));
  auto s = NewFileStore(base_);
  ASSERT_TRUE(s);
  auto [texts, err] = ReadAll(**s);
  EXPECT_EQ(texts, (std::vector<std::string>{"a<b>", "b"}));
  EXPECT_EQ(err, core::ErrEOF);
}

// A run that stopped in the middle of a write leaves a last line without its newline. The
// replay shows every whole line; the next write cuts the torn bytes off, so the line after it
// is whole and the start after that still reads everything.
TEST_F(FileStoreTest, TornLastLineIsCutOffBeforeTheNextWrite) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> replayed;
  };
  const std::string whole = Line(1, "one") + Line(2, "two");
  const std::vector<Case> cases = {
      {"half a line", whole + R"({"type":"test:note","da)", {"one", "two"}},
      {"a whole message without newline", whole + Line(3, "three").substr(0, 60), {"one", "two"}},
      {"only a torn line", R"({"type":"te)", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(c.content);
    {
      auto s = NewFileStore(base_);
      ASSERT_TRUE(s) << s.error().Text();
      auto [texts, err] = ReadAll(**s);
      EXPECT_EQ(texts, c.replayed);
      EXPECT_EQ(err, core::ErrEOF);
      EXPECT_GT((*s)->TornBytes(), 0u);
      Note n;
      n.text = "after";
      ASSERT_FALSE((*s)->Write(n));
      EXPECT_EQ((*s)->TornBytes(), 0u);
    }
    auto s = NewFileStore(base_);
    ASSERT_TRUE(s);
    auto [texts, err] = ReadAll(**s);
    auto want = c.replayed;
    want.push_back("after");
    EXPECT_EQ(texts, want);
    EXPECT_EQ(err, core::ErrEOF);
    fs::remove(base_ + ".jsonl");
  }
}

// A line that does not decode stops the reading with its error, and nothing touches the file.
TEST_F(FileStoreTest, BadLineStopsReadingAndLeavesTheFile) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not json", "garbage\n", ""},
      {"unregistered type",
       R"({"type":"no:such","data":{}})"
       "\n",
       "message type no:such is not registered"},
      {"not persistent",
       R"({"type":"test:ping","data":{}})"
       "\n",
       "expected persistent message"},
      {"bad device id",
       R"({"type":"test:note","data":{"src":"short"}})"
       "\n",
       "invalid peer id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Line(1, "one") + c.line + Line(2, "two") + "{\"torn";
    Put(content);
    {
      auto s = NewFileStore(base_);
      ASSERT_TRUE(s);
      auto [texts, err] = ReadAll(**s);
      EXPECT_EQ(texts, std::vector<std::string>{"one"});
      ASSERT_TRUE(err);
      EXPECT_NE(err, core::ErrEOF);
      if (!c.error.empty()) {
        EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
      }
      // The file and the line are named.
      EXPECT_TRUE(err.Text().starts_with(base_ + ".jsonl line 2: ")) << err.Text();
    }
    EXPECT_EQ(Get(), content);
  }
}

// Only its newline was lost: the record is read, and the next write finishes its line.
TEST_F(FileStoreTest, WholeRecordWithoutNewlineIsKept) {
  Put(Line(1, "one") + Line(2, "two").substr(0, Line(2, "two").size() - 1));
  {
    auto s = NewFileStore(base_);
    ASSERT_TRUE(s);
    auto [texts, err] = ReadAll(**s);
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(err, core::ErrEOF);
    Note n;
    n.text = "three";
    n.SetStamp(3, core::TimePoint(std::chrono::milliseconds(5)));
    ASSERT_FALSE((*s)->Write(n));
  }
  EXPECT_EQ(Get(), Line(1, "one") + Line(2, "two") + Line(3, "three"));
}

// Stamps that no later message could follow stop the reading like any bad line.
TEST_F(FileStoreTest, StampsOutOfRange) {
  struct Case {
    const char* name;
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"last id", R"({"type":"test:note","data":{"id":18446744073709551615,"time":5}})",
       "line 2: id 18446744073709551615 is out of range"},
      {"time past the clock", R"({"type":"test:note","data":{"id":2,"time":9223372036854775807}})",
       "line 2: time 9223372036854775807 is out of range"},
      {"time before it", R"({"type":"test:note","data":{"id":2,"time":-9223372036854775807}})",
       "line 2: time -9223372036854775807 is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(Line(1, "one") + c.line + "\n");
    auto s = NewFileStore(base_);
    ASSERT_TRUE(s);
    auto [texts, err] = ReadAll(**s);
    EXPECT_EQ(texts, std::vector<std::string>{"one"});
    EXPECT_EQ(err.Text(), base_ + ".jsonl " + c.error);
  }
  // The largest time the clock holds is fine.
  Put(Line(1, "one") + R"({"type":"test:note","data":{"id":2,"time":9223372036854}})" + "\n");
  auto s = NewFileStore(base_);
  ASSERT_TRUE(s);
  EXPECT_EQ(ReadAll(**s).first.size(), 2u);
}

// File calls that fail on request: the nth call of a kind (counting from 1) fails with err;
// a write may first pass `short_write` bytes.
struct FaultyFs : JournalFs {
  int fail_open = 0, fail_write = 0, fail_truncate = 0, fail_sync = 0;
  int opens = 0, writes = 0, truncates = 0, syncs = 0;
  long short_write = -1;
  int err = ENOSPC;

  int Open(const char* path, int flags, unsigned mode) override {
    if (++opens == fail_open) return errno = err, -1;
    return JournalFs::Open(path, flags, mode);
  }
  long Write(int fd, const void* buf, size_t n, int64_t offset) override {
    if (++writes == fail_write) {
      if (short_write >= 0) {
        fail_write++;  // the call after the short one fails
        size_t part = std::min<size_t>(n, static_cast<size_t>(short_write));
        short_write = -1;
        return JournalFs::Write(fd, buf, part, offset);
      }
      return errno = err, -1;
    }
    return JournalFs::Write(fd, buf, n, offset);
  }
  int Truncate(int fd, int64_t length) override {
    if (++truncates == fail_truncate) return errno = EIO, -1;
    return JournalFs::Truncate(fd, length);
  }
  int Sync(int fd) override {
    if (++syncs == fail_sync) return errno = EIO, -1;
    return JournalFs::Sync(fd);
  }
};

// Each failure of a file call while a message is written: the write reports it, the file
// keeps every stored line and not the failed one, the next write works, and so does the next
// start, also when it comes right after the failure.
TEST_F(FileStoreTest, InjectedFailuresLoseNothing) {
  struct Case {
    const char* name;
    FaultyFs faults;
    std::string error;
    bool held;  // the failed bytes could not be taken back at once
  };
  auto make = [](auto set) {
    FaultyFs f;
    set(f);
    return f;
  };
  const std::vector<Case> cases = {
      {"write fails", make([](FaultyFs& f) { f.fail_write = 2; }), "write", false},
      {"short write, then none", make([](FaultyFs& f) {
         f.fail_write = 2;
         f.short_write = 10;
       }),
       "write", false},
      {"short write, cut fails", make([](FaultyFs& f) {
         f.fail_write = 2;
         f.short_write = 10;
         f.fail_truncate = 1;
       }),
       "write", true},
      {"sync fails", make([](FaultyFs& f) { f.fail_sync = 2; }), "sync", false},
      {"sync fails, cut fails", make([](FaultyFs& f) {
         f.fail_sync = 2;
         f.fail_truncate = 1;
       }),
       "sync", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool restart_at_once : {false, true}) {
      SCOPED_TRACE(restart_at_once ? "start after the failure" : "write after the failure");
      fs::remove(base_ + ".jsonl");
      FaultyFs faults = c.faults;
      {
        auto s = NewFileStore(base_, faults);
        ASSERT_TRUE(s);
        Note a, b, after;
        a.text = "a";
        b.text = "b";
        after.text = "after";
        ASSERT_FALSE((*s)->Write(a));
        core::Error e = (*s)->Write(b);
        ASSERT_TRUE(e);
        EXPECT_TRUE(e.Text().starts_with(c.error + " " + base_ + ".jsonl: ")) << e.Text();
        EXPECT_EQ((*s)->HoldsFailedWrite(), c.held);
        if (!c.held) {
          std::string now = Get();
          EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);  // only a's line
          EXPECT_TRUE(now.ends_with("\"a\"}}\n"));
        }
        if (!restart_at_once) {
          ASSERT_FALSE((*s)->Write(after));
          EXPECT_FALSE((*s)->HoldsFailedWrite());
        }
      }
      auto s = NewFileStore(base_);
      ASSERT_TRUE(s);
      auto [texts, err] = ReadAll(**s);
      EXPECT_EQ(err, core::ErrEOF);
      std::vector<std::string> want{"a"};
      if (!restart_at_once) want.push_back("after");
      // A synced-or-not line that could not be cut reads back at a start right after.
      if (restart_at_once && c.held && c.error == "sync") want.push_back("b");
      EXPECT_EQ(texts, want);
    }
  }
  FaultyFs open_fails;
  open_fails.fail_open = 1;
  auto s = NewFileStore(base_, open_fails);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "open " + base_ + ".jsonl: No space left on device");
}

TEST_F(FileStoreTest, DeleteRemovesTheFile) {
  auto s = NewFileStore(base_);
  ASSERT_TRUE(s);
  EXPECT_FALSE((*s)->Delete());
  EXPECT_FALSE(fs::exists(base_ + ".jsonl"));
  Note n;
  EXPECT_TRUE((*s)->Write(n));
}

TEST_F(FileStoreTest, OpenFailsWhenTheDirectoryIsMissing) {
  auto s = NewFileStore(dir_ + "/missing/events-v2");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("missing/events-v2.jsonl"), std::string::npos);
}

// GetConfigDir reads the environment; each case sets the three variables it depends on.
TEST(ConfigDir, ChosenFromTheEnvironment) {
  char tmpl[] = "/tmp/config_test.XXXXXX";
  const std::string tmp = mkdtemp(tmpl);
  struct Case {
    const char* name;
    std::optional<std::string> config_dir;  // nullopt: unset
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;  // empty: an error and no directory
  };
  const std::string rel = "rel-config-" + std::to_string(::getpid());
  const std::vector<Case> cases = {
      {"explicit", tmp + "/explicit/deep", {}, {}, tmp + "/explicit/deep"},
      {"relative explicit is used unchanged", rel, {}, {}, rel},
      {"empty explicit is unset", "", tmp + "/xdg", {}, tmp + "/xdg/Tandrel"},
      {"xdg", {}, tmp + "/xdg2", "/nonexistent", tmp + "/xdg2/Tandrel"},
      {"home", {}, {}, tmp + "/home", tmp + "/home/.config/Tandrel"},
      {"nothing", {}, {}, {}, ""},
  };
  auto set = [](const char* name, const std::optional<std::string>& v) {
    if (v) {
      setenv(name, v->c_str(), 1);
    } else {
      unsetenv(name);
    }
  };
  std::optional<std::string> saved_home;
  if (const char* h = getenv("HOME")) saved_home = h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("TANDREL_CONFIG_DIR", c.config_dir);
    set("XDG_CONFIG_HOME", c.xdg);
    set("HOME", c.home);
    ConfigDir got = GetConfigDir();
    if (c.want.empty()) {
      EXPECT_TRUE(got.err);
      EXPECT_EQ(got.dir, "");
      continue;
    }
    EXPECT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.dir, c.want);
    EXPECT_TRUE(fs::is_directory(c.want));
    // A second call finds the directory there and is content.
    EXPECT_FALSE(GetConfigDir().err);
  }
  // A directory that cannot be created comes back with its name and the error.
  set("TANDREL_CONFIG_DIR", "/proc/version/Tandrel");
  ConfigDir got = GetConfigDir();
  EXPECT_EQ(got.dir, "/proc/version/Tandrel");
  EXPECT_TRUE(got.err);
  unsetenv("TANDREL_CONFIG_DIR");
  set("HOME", saved_home);
  fs::remove_all(rel);
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace tandrel::store
