// Staging walks, overlap checks and free destination names, on a temporary directory.
#include "model/src_paths.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "model/local_path.h"
#include "test_util.h"

namespace tandrel::model {
namespace {

namespace stdfs = std::filesystem;
using testing::LogCapture;

// Each test gets its own directory from mkdtemp, which rewrites tmpl in place; the result is
// copied into root_ before tmpl goes out of scope. The destructor removes the directory
// recursively.
class Paths : public ::testing::Test {
 protected:
  Paths() {
    char tmpl[] = "/tmp/tandrel-paths-XXXXXX";
    root_ = mkdtemp(tmpl);
  }
  ~Paths() override { stdfs::remove_all(root_); }

  // Creates the parent directories, then writes size 'x' bytes. The temporary ofstream closes at
  // the end of the statement, so the file is complete on return.
  std::string File(const std::string& rel, size_t size = 3) {
    std::string p = root_ + "/" + rel;
    stdfs::create_directories(stdfs::path(p).parent_path());
    std::ofstream(p) << std::string(size, 'x');
    return p;
  }
  std::string Dir(const std::string& rel) {
    std::string p = root_ + "/" + rel;
    stdfs::create_directories(p);
    return p;
  }
  static std::vector<std::string> PathsOf(const std::vector<Entry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.path);
    return out;
  }

  std::string root_;
};

// AddLocal lists entries relative to the added path's parent, in sorted order, skipping dot files
// and dot directories with one log line each.
TEST_F(Paths, AddLocalNamesAndWalk) {
  LogCapture log;
  File("a/photos/2.jpg", 5);
  File("a/photos/1.jpg");
  File("a/photos/.DS_Store");
  File("a/photos/.git/config");
  File("a/photos/sub/z.txt");
  File("b/photos/x.png");
  SrcPaths sp;
  auto first = sp.AddLocal(root_ + "/a/photos");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(PathsOf(*first),
            (std::vector<std::string>{"photos/1.jpg", "photos/2.jpg", "photos/sub/z.txt"}));
  // Index 1 is 2.jpg, written with 5 bytes; sorting puts 1.jpg first.
  EXPECT_EQ((*first)[1].size, 5);
  auto second = sp.AddLocal(root_ + "/b/photos");
  ASSERT_TRUE(second) << second.error().Text();
  // A second top named "photos" is stored as "photos (1)", and sp maps each top name to its
  // absolute local path.
  EXPECT_EQ(PathsOf(*second), std::vector<std::string>{"photos (1)/x.png"});
  EXPECT_EQ(sp.at("photos"), root_ + "/a/photos");
  EXPECT_EQ(sp.at("photos (1)"), root_ + "/b/photos");
  EXPECT_EQ(LogCapture::Count("skipping dot dir"), 1u);
  EXPECT_EQ(LogCapture::Count("skipping dot file"), 1u);
  EXPECT_EQ(sp.LocalPath("photos (1)/x.png"), root_ + "/b/photos/x.png");
  // A path whose top is not registered maps to the empty string.
  EXPECT_EQ(sp.LocalPath("elsewhere/x.png"), "");

  // A file keeps its extension when renamed.
  File("c/photos");
  // c/photos is a file without an extension, so the counter is appended at the end.
  auto file = sp.AddLocal(root_ + "/c/photos");
  ASSERT_TRUE(file);
  EXPECT_EQ(PathsOf(*file), std::vector<std::string>{"photos (2)"});
}

// Overlap is checked with a trailing slash, so "photo" and "photos" do not collide. The same path,
// a path inside an existing one and a parent of one are all refused.
TEST_F(Paths, AddLocalRefusesOverlapsAndMissing) {
  File("a/photos/2020/x");
  File("a/photo");
  SrcPaths sp;
  ASSERT_TRUE(sp.AddLocal(root_ + "/a/photos"));
  ASSERT_TRUE(sp.AddLocal(root_ + "/a/photo"));  // a shared prefix is no overlap
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {root_ + "/a/photos",
       "path [" + root_ + "/a/photos/] collides with existing path [" + root_ + "/a/photos]"},
      {root_ + "/a/photos/2020",
       "path [" + root_ + "/a/photos/2020/] collides with existing path [" + root_ + "/a/photos]"},
      {root_ + "/a", "path [" + root_ + "/a/] collides with existing path [" + root_ + "/a/photo"},
      {root_ + "/missing", "stat " + root_ + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = sp.AddLocal(c.path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
  }
  // Failed adds leave the map at its two entries.
  EXPECT_EQ(sp.size(), 2u);
}

// Non-regular roots (a symlink even to a regular file, a device, a FIFO) and dot-named roots give
// no entries, yet their top names are reserved, so /dev/null becomes "null (1)". Only the four
// non-regular roots log the skip.
TEST_F(Paths, AddLocalRootsWithoutEntries) {
  LogCapture log;
  std::string target = File("real.txt");
  std::string link = root_ + "/link.txt";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  std::string dev_link = root_ + "/null";
  ASSERT_EQ(symlink("/dev/null", dev_link.c_str()), 0);
  std::string fifo = root_ + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string hidden = File(".profile");
  std::string hidden_dir = Dir(".config");
  File(".config/x");
  SrcPaths sp;
  struct Case {
    std::string path;
    std::string top;
  } cases[] = {
      {link, "link.txt"}, {dev_link, "null"},   {"/dev/null", "null (1)"},
      {fifo, "pipe"},     {hidden, ".profile"}, {hidden_dir, ".config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = sp.AddLocal(c.path);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->empty());
    EXPECT_TRUE(sp.contains(c.top));  // the name is reserved all the same
  }
  EXPECT_EQ(LogCapture::Count("skipping non-regular file"), 4u);
  EXPECT_FALSE(sp.AddLocal("/"));
}

// One invalid name fails the whole add; the log carries the reason and nothing is registered.
TEST_F(Paths, AddLocalStopsOnInvalidName) {
  File("d/good.txt");
  File("d/bad ");
  SrcPaths sp;
  LogCapture log;
  auto r = sp.AddLocal(root_ + "/d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "file [d/bad ] does not validate");
  EXPECT_EQ(LogCapture::Count("staging: invalid path [d/bad ] of len 4"), 1u);  // the reason
  EXPECT_TRUE(sp.empty());
}

// The working directory changes so that relative names resolve inside root_, and it is restored
// before the asserts so that a failure cannot leave it changed. Error texts show the NUL as \x00
// and the Latin-1 byte as \xe9.
TEST_F(Paths, AddLocalRefusesNulAndText) {
  LogCapture log;
  std::string f = File("hostname");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(root_.c_str()), 0);
  SrcPaths sp;
  // "\0" alone used to name the working directory and walk it into itself without end; with
  // text after a NUL the file before it was staged under a name holding the NUL.
  auto nul = sp.AddLocal(std::string("\0", 1));
  auto tail = sp.AddLocal(f + std::string("\0zzz", 4));
  ASSERT_EQ(chdir(old), 0);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Text(), "path [\\x00] holds a NUL byte");
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().Text(), "path [" + f + "\\x00zzz] holds a NUL byte");
  auto latin1 = sp.AddLocal(Dir("caf\xe9"));
  ASSERT_FALSE(latin1);
  EXPECT_EQ(latin1.error().Text(), "path [" + root_ + "/caf\\xe9] is not valid UTF-8");
  EXPECT_TRUE(sp.empty());
}

// Non-UTF-8 names inside a walk are skipped with a log line rather than failing, and a bad
// subdirectory is skipped whole. Three log lines cover \xff, \xfe and sub\xe9.
TEST_F(Paths, AddLocalSkipsNamesThatAreNotUtf8) {
  LogCapture log;
  // Both names would be written as "d/\ufffd" in JSON: one manifest path for two files.
  File("d/\xff", 1);
  File("d/\xfe", 2);
  File("d/sub\xe9/x", 4);
  File("d/ok", 3);
  SrcPaths sp;
  auto r = sp.AddLocal(root_ + "/d");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(PathsOf(*r), std::vector<std::string>{"d/ok"});
  EXPECT_EQ(LogCapture::Count("skipping name that is not UTF-8 [" + root_ + "/d/\\xfe]"), 1u);
  EXPECT_EQ(LogCapture::Count("skipping name that is not UTF-8 [" + root_ + "/d/sub\\xe9]"), 1u);
  EXPECT_EQ(LogCapture::Count("not UTF-8"), 3u);
}

// The walk refuses paths longer than 256 bytes, a bind-mount loop and more files than the given
// cap, and leaves nothing registered in each case.
TEST_F(Paths, AddLocalBoundsTheWalk) {
  LogCapture log;
  // Deeper than any entry path can be: refused after listing one directory below the limit,
  // with the offending path in the log.
  std::string deep = "deep";
  while (deep.size() < 300) deep += "/dd";
  File(deep + "/f");
  SrcPaths sp;
  auto r = sp.AddLocal(root_ + "/deep");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("file [deep/dd/")) << r.error().Text();
  EXPECT_EQ(LogCapture::Count("is longer than 256 bytes"), 1u);
  EXPECT_TRUE(sp.empty());

  // A directory that mounts its own parent would otherwise recurse until memory runs out.
  std::string loop = Dir("loop/in");
  // A bind mount needs privileges, so this part runs only when mount succeeds. The mount is
  // detached before asserting so that a failure cannot leave it in place.
  if (mount(root_.c_str(), loop.c_str(), nullptr, MS_BIND, nullptr) == 0) {
    auto looped = sp.AddLocal(root_ + "/loop");
    umount2(loop.c_str(), MNT_DETACH);
    ASSERT_FALSE(looped);
    EXPECT_TRUE(sp.empty());
  }

  // More files than a manifest holds: refused when the walk finds one too many.
  for (int i = 0; i < 5; ++i) File("many/" + std::to_string(i), 1);
  // The second argument caps the file count: five files fail with cap 4 and fit exactly with cap
  // 5.
  auto too_many = sp.AddLocal(root_ + "/many", 4);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().Text(), "too many files: a transfer holds at most 1024 files");
  auto fits = sp.AddLocal(root_ + "/many", 5);
  ASSERT_TRUE(fits) << fits.error().Text();
  EXPECT_EQ(fits->size(), 5u);
}

TEST_F(Paths, AddLocalRelativeToWorkingDirectory) {
  File("w/f.txt");
  char old[4096];
  ASSERT_TRUE(getcwd(old, sizeof old));
  ASSERT_EQ(chdir(root_.c_str()), 0);
  SrcPaths sp;
  // The relative path is cleaned and resolved against the working directory, then stored as an
  // absolute path under the top name f.txt.
  auto r = sp.AddLocal("w/../w/f.txt");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(sp.at("f.txt"), root_ + "/w/f.txt");
}

// Each entry is 1 byte; only the paths matter to the name tests.
Manifest Tops(std::initializer_list<const char*> paths) {
  Manifest m;
  for (const char* p : paths) m.push_back({p, 1});
  return m;
}

// A name is free when it is absent from the destination and not taken by an earlier top. A file
// gets its counter before the extension, and a directory gets it at the end. In the second case "a
// (1).txt" stays, then "a.txt" exists, so it skips to "a (2).txt".
TEST_F(Paths, TopNames) {
  Dir("dst/photos");
  File("dst/a.txt");
  std::string dst = root_ + "/dst";
  struct Case {
    const char* name;
    Manifest m;
    TopNameMap want;
  } cases[] = {
      {"collisions",
       Tops({"photos/1.jpg", "photos/2.jpg", "a.txt", "b.txt"}),
       {{"photos", "photos (1)"}, {"a.txt", "a (1).txt"}, {"b.txt", "b.txt"}}},
      {"renamed name taken by a later one",
       Tops({"a (1).txt", "a.txt"}),
       {{"a (1).txt", "a (1).txt"}, {"a.txt", "a (2).txt"}}},
      {"directory keeps its dots", Tops({"a.txt/x"}), {{"a.txt", "a.txt (1)"}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto names = TopNames(c.m, dst);
    ASSERT_TRUE(names) << names.error().Text();
    EXPECT_EQ(*names, c.want);
  }
  // The destination must be an existing directory; a file, a missing path and the empty string are
  // all refused.
  EXPECT_EQ(TopNames(Tops({"a"}), dst + "/a.txt").error().Text(),
            "expected dir: " + dst + "/a.txt");
  EXPECT_EQ(TopNames(Tops({"a"}), dst + "/none").error().Text(),
            "stat " + dst + "/none: no such file or directory");
  EXPECT_FALSE(TopNames(Tops({"a"}), ""));  // an empty destination is refused
}

TEST_F(Paths, DstPaths) {
  Dir("dst/photos");
  ASSERT_EQ(chdir(root_.c_str()), 0);
  DstPaths d{{}, "dst"};
  // Augment resolves the relative "dst" against the working directory and chooses the top names.
  // Changing to "/" afterwards shows that LocalPath no longer depends on it.
  ASSERT_FALSE(d.Augment(Tops({"photos/x", "b"})));
  ASSERT_EQ(chdir("/"), 0);
  EXPECT_EQ(d.dir, root_ + "/dst");
  EXPECT_EQ(d.LocalPath("photos/x"), root_ + "/dst/photos (1)/x");
  EXPECT_EQ(d.LocalPath("b"), root_ + "/dst/b");
  EXPECT_EQ(d.LocalPath("c"), "");
}

TEST(LocalPath, Clean) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {{"", "."},         {"/", "/"},         {"/..", "/"},         {"a/./b/", "a/b"},
               {"a/../..", ".."}, {"//a//b", "/a/b"}, {"/a/b/../c", "/a/c"}};
  // Empty cleans to "."; ".." above the root is dropped, while a leading ".." in a relative path
  // is kept.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  // JoinPath skips empty parts, and all-empty parts give an empty string.
  EXPECT_EQ(JoinPath({"/d", "", "x"}), "/d/x");
  EXPECT_EQ(JoinPath({"", ""}), "");
}

}  // namespace
}  // namespace tandrel::model
