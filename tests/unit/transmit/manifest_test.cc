// The manifest's byte stream: the cursor, the reader over source files and the writer into a
// destination directory, from any offset, with the integrity checks and the writer's refusal
// to leave its destination directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "transmit/base.h"
#include "transmit/reader.h"
#include "transmit/testing.h"
#include "transmit/writer.h"

namespace tandrel::transmit {
namespace {

using testing::Exists;
using testing::Pattern;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Builds a manifest from (path, size) pairs, keeping their order.
model::Manifest M(std::vector<std::pair<std::string, int64_t>> entries) {
  model::Manifest m;
  for (auto& [p, s] : entries) m.push_back({p, s});
  return m;
}

// ---- cursor --------------------------------------------------------------------------------

TEST(Cursor, SetGlobalPlacesPastEmptyEntriesAndRefusesOutOfRange) {
  // A Cursor holds an entry index and an offset inside that entry.
  struct Case {
    int64_t offset;
    Cursor want;
    bool end;
  };
  // 5, 0, 3 bytes: the boundary at 5 lands on the third entry, past the empty one.
  const Case cases[] = {
      {0, {0, 0}, false}, {4, {0, 4}, false}, {5, {2, 0}, false},
      {7, {2, 2}, false}, {8, {3, 0}, true},
  };
  // A fresh Base is used for each case, so no earlier position affects the result.
  for (const Case& c : cases) {
    Base b(M({{"a", 5}, {"b", 0}, {"c", 3}}));
    b.SetGlobal(c.offset);
    EXPECT_FALSE(b.Err()) << c.offset;
    EXPECT_EQ(b.cursor(), c.want) << c.offset;
    EXPECT_EQ(b.End(), c.end) << c.offset;
    EXPECT_EQ(b.Global(), c.offset) << c.offset;
  }
  // Offset 8, the total size, is the valid end position; 9 and -1 lie outside it.
  for (int64_t bad : {int64_t{-1}, int64_t{9}}) {
    Base b(M({{"a", 5}, {"b", 0}, {"c", 3}}));
    // Setting 7 first shows that a refused SetGlobal records the error and leaves the cursor where
    // it was.
    b.SetGlobal(7);
    b.SetGlobal(bad);
    EXPECT_EQ(b.Err(), ErrInvalidOffset) << bad;
    EXPECT_EQ(b.Err().Text(), "invalid offset requested");
    EXPECT_EQ(b.cursor(), (Cursor{2, 2})) << bad;
  }
}

TEST(Cursor, EmptyEntriesAndIncr) {
  // With only empty entries, offset 0 is already the end.
  Base empties(M({{"a", 0}, {"b", 0}}));
  empties.SetGlobal(0);
  EXPECT_TRUE(empties.End());

  Base b(M({{"a", 3}, {"b", 2}}));
  // Rem is the number of bytes left in the current entry. Incr reports true only when the entry is
  // completed, and then it moves the cursor to the start of the next entry.
  EXPECT_EQ(b.Rem(), 3);
  EXPECT_FALSE(b.Incr(2));
  EXPECT_EQ(b.Rem(), 1);
  EXPECT_TRUE(b.Incr(1));
  EXPECT_EQ(b.cursor(), (Cursor{1, 0}));
  EXPECT_EQ(b.Global(), 3);
  EXPECT_EQ(b.Size(), 5);
  EXPECT_EQ(b.Count(), 2u);
}

// ---- reader --------------------------------------------------------------------------------

class ReaderTest : public ::testing::Test {
 protected:
  // The manifest names "top/..." resolve through paths_, which maps "top" to the source directory.
  // a has 5 bytes, b is empty and sub/c has 3 bytes.
  ReaderTest() {
    WriteFile(dir_ / "src/a", Pattern(5, 1));
    WriteFile(dir_ / "src/b", "");
    WriteFile(dir_ / "src/sub/c", Pattern(3, 2));
    paths_["top"] = dir_ / "src";
  }
  // Every byte from the reader's position, one Read per call, checking that no read spans
  // two entries; stops at the first error.
  std::string Drain(Reader& r, core::Error& err, size_t chunk = 64) {
    std::string out(chunk, '\0'), got;
    // The limit of 100 rounds turns a reader that never ends into a test failure rather than a
    // hang.
    for (int i = 0; i < 100; ++i) {
      size_t before = r.cursor().Idx;
      // At the end there is no current entry, so 0 stands in for Rem.
      int64_t rem = r.End() ? 0 : r.Rem();
      IoResult res = r.Read(out.data(), out.size());
      // A read never returns more than the current entry still holds, so no read crosses into the
      // next file.
      EXPECT_LE(static_cast<int64_t>(res.n), std::max<int64_t>(rem, 0));
      if (res.n > 0) {
        EXPECT_LE(r.cursor().Idx, before + 1);
      }
      got.append(out.data(), res.n);
      // The end of the stream arrives as ErrEOF, so a normal run also returns through here.
      if (res.err) {
        err = res.err;
        return got;
      }
    }
    ADD_FAILURE() << "reader never ended";
    return got;
  }

  TempDir dir_;
  model::SrcPaths paths_;
  model::Manifest manifest_ = M({{"top/a", 5}, {"top/b", 0}, {"top/sub/c", 3}});
};

TEST_F(ReaderTest, ReadsTheConcatenationFromAnyOffset) {
  std::string all = Pattern(5, 1) + Pattern(3, 2);
  // The starts include the a/b boundary at 5, which lies past the empty b, and the end at 8, which
  // yields nothing.
  for (int64_t start : {0, 2, 5, 6, 8}) {
    Reader r(manifest_, paths_);
    r.SetGlobal(start);
    core::Error err;
    EXPECT_EQ(Drain(r, err, 2), all.substr(start)) << start;
    EXPECT_EQ(err, core::ErrEOF) << start;
    // The end of the stream is sticky.
    char c;
    EXPECT_EQ(r.Read(&c, 1).err, core::ErrEOF);
    // Close after a complete read reports no error.
    EXPECT_FALSE(r.Close());
  }
}

TEST_F(ReaderTest, ChangedMissingOrSwappedSourceFailsWhenReached) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> change;
    std::string error;  // the start of the error text
  };
  // The file "secret" is outside the manifest; only the link case points at it.
  const std::string outside = dir_ / "secret";
  WriteFile(outside, Pattern(3, 9));
  // Growing c to 4 bytes against its 3-byte entry counts as a change. A symbolic link in place of
  // c is not followed, and the error is the system's message for ELOOP.
  const Case cases[] = {
      {"grown", [](TempDir& d) { WriteFile(d / "src/sub/c", Pattern(4)); },
       "file seems to have changed unexpectedly"},
      {"missing", [](TempDir& d) { std::filesystem::remove(d / "src/sub/c"); },
       "open " + (dir_ / "src/sub/c") + ": no such file or directory"},
      {"link",
       [&](TempDir& d) {
         std::filesystem::remove(d / "src/sub/c");
         std::filesystem::create_symlink(outside, d / "src/sub/c");
       },
       "open " + (dir_ / "src/sub/c") + ": too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    // c is restored before each case because the previous case changed it.
    std::filesystem::remove(dir_ / "src/sub/c");
    WriteFile(dir_ / "src/sub/c", Pattern(3, 2));
    c.change(dir_);
    Reader r(manifest_, paths_);
    core::Error err;
    // The entries before the changed one are read normally.
    EXPECT_EQ(Drain(r, err), Pattern(5, 1)) << c.name;
    EXPECT_EQ(err.Text(), c.error) << c.name;
    char b;
    EXPECT_EQ(r.Read(&b, 1).err, err) << c.name;  // sticky
  }
}

// A file truncated during the read ends the stream early with EOF rather than an error.
TEST_F(ReaderTest, FileShrinkingWhileReadEndsTheStreamShort) {
  Reader r(manifest_, paths_);
  char buf[2];
  ASSERT_EQ(r.Read(buf, 2).n, 2u);
  ASSERT_EQ(truncate((dir_ / "src/a").c_str(), 3), 0);
  IoResult res = r.Read(buf, 2);
  // 2 bytes were read before the truncation to 3, so only 1 byte remains.
  EXPECT_EQ(res.n, 1u);
  res = r.Read(buf, 2);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err, core::ErrEOF);
}

// ---- writer --------------------------------------------------------------------------------

class WriterTest : public ::testing::Test {
 protected:
  WriterTest() {
    std::filesystem::create_directories(dir_ / "dst");
    dst_.dir = dir_ / "dst";
    // The top-level name "top" is written as "top (1)" under dst, and "f" keeps its name.
    dst_.top_names = {{"top", "top (1)"}, {"f", "f"}};
  }
  std::string Dst(const std::string& rel) { return dir_ / ("dst/" + rel); }
  // Names directly in the temporary directory, which holds dst.
  std::vector<std::string> Outside() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_.path())) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  model::DstPaths dst_;
};

// A single 8-byte write places 5 bytes in a and 3 in sub/c. It also creates the empty b between
// them and the empty d at the end.
TEST_F(WriterTest, OneWriteCreatesEveryFileIncludingEmptyOnes) {
  Writer w(M({{"top/a", 5}, {"top/b", 0}, {"top/sub/c", 3}, {"top/d", 0}}), dst_);
  std::string data = Pattern(8);
  IoResult res = w.Write(data.data(), data.size());
  EXPECT_FALSE(res.err);
  EXPECT_EQ(res.n, 8u);
  EXPECT_TRUE(w.End());
  EXPECT_EQ(ReadFile(Dst("top (1)/a")), data.substr(0, 5));
  EXPECT_TRUE(Exists(Dst("top (1)/b")));
  EXPECT_EQ(ReadFile(Dst("top (1)/b")), "");
  EXPECT_EQ(ReadFile(Dst("top (1)/sub/c")), data.substr(5));
  // An empty entry at the very end is made in the same call.
  EXPECT_TRUE(Exists(Dst("top (1)/d")));
}

TEST_F(WriterTest, WritesInAnyChunkingGiveTheSameFiles) {
  std::string data = Pattern(1000);
  // Chunks of 300 end exactly on the a/b boundary, and chunks of 7 cross it. Each chunk size uses
  // its own top name, so the runs do not meet.
  for (size_t chunk : {1, 7, 300, 1000}) {
    dst_.top_names["top"] = "top " + std::to_string(chunk);
    Writer w(M({{"top/a", 300}, {"top/b", 0}, {"top/c", 700}}), dst_);
    for (size_t i = 0; i < data.size(); i += chunk) {
      size_t k = std::min(chunk, data.size() - i);
      ASSERT_EQ(w.Write(data.data() + i, k).n, k);
    }
    std::string top = "top " + std::to_string(chunk);
    EXPECT_EQ(ReadFile(Dst(top + "/a")) + ReadFile(Dst(top + "/c")), data) << chunk;
    EXPECT_TRUE(Exists(Dst(top + "/b"))) << chunk;
  }
}

// The file holds 150 bytes and the resume starts at 100. Writing 200 bytes overwrites the 50 stale
// 'z' bytes and extends the file to 300.
TEST_F(WriterTest, ResumesInsidePartlyWrittenFile) {
  std::string data = Pattern(300);
  // 100 bytes received before, and some stale bytes after them that get overwritten.
  WriteFile(Dst("f"), data.substr(0, 100) + std::string(50, 'z'));
  Writer w(M({{"f", 300}}), dst_);
  w.SetGlobal(100);
  IoResult res = w.Write(data.data() + 100, 200);
  EXPECT_FALSE(res.err);
  EXPECT_EQ(ReadFile(Dst("f")), data);
}

TEST_F(WriterTest, InconsistentDestinationAndTooManyBytes) {
  {
    // A file longer than its entry is an integrity error, and the file is left untouched.
    WriteFile(Dst("f"), std::string(400, 'x'));  // longer than its entry
    Writer w(M({{"f", 300}}), dst_);
    EXPECT_EQ(w.Write("y", 1).err, ErrIntegrity);
    EXPECT_EQ(ReadFile(Dst("f")), std::string(400, 'x'));
  }
  {
    // A file shorter than the resume offset (50 < 100) cannot hold the bytes that were said to be
    // received.
    WriteFile(Dst("f"), std::string(50, 'x'));  // shorter than the resume offset
    Writer w(M({{"f", 300}}), dst_);
    w.SetGlobal(100);
    EXPECT_EQ(w.Write("y", 1).err.Text(), "file seems to have changed unexpectedly");
  }
  {
    std::filesystem::remove(Dst("f"));
    Writer w(M({{"f", 3}}), dst_);
    // At offset 3 the manifest is complete, so any byte is too many. Nothing is taken and the file
    // is not created.
    w.SetGlobal(3);
    IoResult res = w.Write("y", 1);
    EXPECT_EQ(res.err.Text(), "write too long");
    EXPECT_EQ(res.n, 0u);
    EXPECT_FALSE(Exists(Dst("f")));
  }
  {
    Writer w(M({{"f", 3}}), dst_);
    // 3 bytes are written and then the overflow is reported, so n tells how much was kept.
    IoResult res = w.Write("abcd", 4);  // one byte more than the manifest holds
    EXPECT_EQ(res.n, 3u);
    EXPECT_EQ(res.err, ErrLongWrite);
    EXPECT_EQ(ReadFile(Dst("f")), "abc");
  }
}

// The bad offset makes the later Write fail, even though the first entry is empty and needs no
// data. No directory is made.
TEST_F(WriterTest, InvalidStartOffsetIsStickyEvenOnALeadingEmptyEntry) {
  Writer w(M({{"top/e", 0}, {"top/a", 3}}), dst_);
  w.SetGlobal(-1);
  IoResult res = w.Write("abc", 3);
  EXPECT_EQ(res.err, ErrInvalidOffset);
  EXPECT_EQ(res.n, 0u);
  EXPECT_FALSE(Exists(Dst("top (1)")));
}

// CreatePassedEmpty creates the empty entries that lie at the start offset without moving the
// cursor. Non-empty entries and later empty ones are left to Write.
TEST_F(WriterTest, EmptyEntriesPassedOverByTheStartOffsetAreCreatedOnRequest) {
  struct Case {
    model::Manifest m;
    int64_t offset;
    std::vector<std::string> made, not_made;
  };
  const Case cases[] = {
      // Leading empty files, and a manifest of empty files only.
      {M({{"top/e1", 0}, {"top/e2", 0}, {"top/a", 3}}), 0, {"e1", "e2"}, {"a"}},
      {M({{"top/e1", 0}, {"top/e2", 0}}), 0, {"e1", "e2"}, {}},
      // A resume on the boundary after a: the empty b lies at that offset; the empty d
      // further on does not.
      {M({{"top/a", 5}, {"top/b", 0}, {"top/c", 3}, {"top/d", 0}}), 5, {"b"}, {"a", "c", "d"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets its own top directory, so files from earlier cases do not count.
    std::string top = "t" + std::to_string(n++);
    dst_.top_names["top"] = top;
    Writer w(c.m, dst_);
    w.SetGlobal(c.offset);
    Cursor before = w.cursor();
    EXPECT_FALSE(w.CreatePassedEmpty());
    EXPECT_EQ(w.cursor(), before);
    for (const auto& f : c.made) EXPECT_TRUE(Exists(Dst(top + "/" + f))) << top << " " << f;
    for (const auto& f : c.not_made) EXPECT_FALSE(Exists(Dst(top + "/" + f))) << top << " " << f;
  }
}

// The destination directory and all its missing parents are created.
TEST_F(WriterTest, MissingDestinationDirectoryIsCreated) {
  dst_.dir = dir_ / "new/deeper";
  Writer w(M({{"f", 2}}), dst_);
  EXPECT_FALSE(w.Write("ab", 2).err);
  EXPECT_EQ(ReadFile(dir_ / "new/deeper/f"), "ab");
}

// No manifest path and no destination name can make the writer create or write anything
// outside the destination directory.
TEST_F(WriterTest, RefusesPathsThatWouldLeaveTheDestination) {
  struct Case {
    std::string path;
    std::string top_name;  // what the top-level name "top" maps to
  };
  // The paths cover "..", "." and empty components, embedded NUL, control bytes and DEL. The top
  // names are dot names, empty, nested, absolute or NUL-bearing. Strings with a NUL are built with
  // an explicit length so that the NUL is kept.
  const Case cases[] = {
      {"top/../../escaped", "top (1)"},
      {"top/..", "top (1)"},
      {"top/./x", "top (1)"},
      {"top//x", "top (1)"},
      {std::string("top/..\0x/escaped", 15), "top (1)"},
      {std::string("top/a\0b", 7), "top (1)"},
      {"top/a\x01"
       "b",
       "top (1)"},
      {"top/a\nb", "top (1)"},
      {"top/a\x7f", "top (1)"},
      {"top/x", ".."},
      {"top/x", "."},
      {"top/x", ""},
      {"top/x", "../escaped"},
      {"top/x", "/tmp"},
      {"top/x", std::string("..\0a", 4)},
  };
  const auto before = Outside();
  for (const Case& c : cases) {
    dst_.top_names["top"] = c.top_name;
    Writer w(M({{c.path, 3}}), dst_);
    IoResult res = w.Write("abc", 3);
    // A refused path takes no bytes at all.
    EXPECT_EQ(res.n, 0u) << c.path << " -> " << c.top_name;
    EXPECT_TRUE(res.err.Text().starts_with("unsafe destination path [") ||
                res.err.Text().starts_with("no destination name for ["))
        << res.err.Text();
  }
  // Nothing appears beside dst, and dst itself stays empty, so no refused case creates anything
  // partway.
  EXPECT_EQ(Outside(), before);
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "dst"));
}

// A top-level name missing from top_names is refused, and the full path is given in brackets.
TEST_F(WriterTest, UnknownTopLevelNameIsRefused) {
  Writer w(M({{"other/x", 3}}), dst_);
  EXPECT_EQ(w.Write("abc", 3).err.Text(), "no destination name for [other/x]");
}

TEST_F(WriterTest, LinksSwappedIntoTheDestinationAreNotFollowed) {
  std::filesystem::create_directories(dir_ / "elsewhere");
  WriteFile(dir_ / "elsewhere/b", "keep");
  {
    // A directory of the transfer replaced by a link between two files.
    Writer w(M({{"top/d/a", 2}, {"top/d/b", 2}}), dst_);
    ASSERT_FALSE(w.Write("12", 2).err);
    std::filesystem::rename(Dst("top (1)/d"), Dst("moved"));
    std::filesystem::create_directory_symlink(dir_ / "elsewhere", Dst("top (1)/d"));
    IoResult res = w.Write("34", 2);
    EXPECT_EQ(res.err.Text(), "open " + Dst("top (1)/d") + ": not a directory");
    EXPECT_EQ(ReadFile(dir_ / "elsewhere/b"), "keep");
  }
  {
    // A link in the place of the file itself.
    std::filesystem::create_directories(Dst("f2"));
    dst_.top_names["top"] = "f2";
    std::filesystem::create_symlink(dir_ / "elsewhere/b", Dst("f2/x"));
    Writer w(M({{"top/x", 2}}), dst_);
    IoResult res = w.Write("zz", 2);
    EXPECT_EQ(res.err.Text(), "open " + Dst("f2/x") + ": too many levels of symbolic links");
    EXPECT_EQ(ReadFile(dir_ / "elsewhere/b"), "keep");
  }
  {
    // The top-level name turned into a link to a directory outside.
    dst_.top_names["top"] = "f3";
    std::filesystem::create_directory_symlink(dir_ / "elsewhere", Dst("f3"));
    Writer w(M({{"top/b", 2}}), dst_);
    EXPECT_EQ(w.Write("zz", 2).err.Text(), "open " + Dst("f3") + ": not a directory");
    EXPECT_EQ(ReadFile(dir_ / "elsewhere/b"), "keep");
  }
}

// The destination directory given as a link is refused, and nothing lands in its target.
TEST_F(WriterTest, DestinationDirectoryTurnedIntoALinkIsRefused) {
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::filesystem::create_directory_symlink(dir_ / "elsewhere", dir_ / "link");
  dst_.dir = dir_ / "link";
  Writer w(M({{"f", 2}}), dst_);
  EXPECT_EQ(w.Write("ab", 2).err.Text(), "open " + (dir_ / "link") + ": not a directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "elsewhere"));
}

// Close on a writer with 2 of its 4 bytes reports an error. Any later Write fails, and the file
// keeps its 2 bytes.
TEST_F(WriterTest, CloseLeavesTheWriterFailed) {
  Writer w(M({{"f", 4}}), dst_);
  ASSERT_FALSE(w.Write("ab", 2).err);
  EXPECT_TRUE(w.Close());
  EXPECT_TRUE(w.Write("cd", 2).err);
  EXPECT_EQ(ReadFile(Dst("f")), "ab");
}

// The fixture's dst_ changes after SetDir, so the writer works on the caller's DstPaths and stores
// the directory as an absolute path.
TEST_F(WriterTest, SetDirMakesTheDirectoryAbsolute) {
  Writer w(M({{"f", 1}}), dst_);
  ASSERT_FALSE(w.SetDir("rel/dir"));
  EXPECT_TRUE(dst_.dir.starts_with("/"));
  EXPECT_TRUE(dst_.dir.ends_with("/rel/dir"));
}

}  // namespace
}  // namespace tandrel::transmit
