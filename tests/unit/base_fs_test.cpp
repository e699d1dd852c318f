/*
 * Exercises the file helpers against a real temporary folder: reading, plain and atomic writing,
 * making and removing folders, type checks and the folder walk. FsTest gives each test its own
 * folder and WalkTest adds a fixed tree to it. Many checks compare the full error text, which
 * names the failed operation, the path and the system's reason, so a change of wording breaks
 * them.
 */
#include "base/fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace vrk {
namespace {

// SetUp makes a new folder before each test and TearDown removes it with its contents, so tests
// may reuse the same file names. The paths are built with p, which puts the folder in front of a
// relative name.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a string literal.
    char tmpl[] = "/tmp/vrk-fs-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // The result is dropped on purpose: a failed cleanup doesn't fail the test.
  void TearDown() override { (void)RemoveAll(dir_); }
  std::string p(const std::string& rel) const { return dir_ + "/" + rel; }
  // readdir promises no order and the names aren't sorted here, so the result suits comparisons
  // with at most one expected name. A folder that can't be opened gives an empty list.
  std::vector<std::string> listDir(const std::string& d) const {
    std::vector<std::string> names;
    DIR* h = ::opendir(d.c_str());
    if (h == nullptr) return names;
    while (auto* e = ::readdir(h)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(h);
    return names;
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    // The 0 returned above when stat fails can't be mistaken for the modes the tests expect.
    return st.st_mode & 07777;
  }
  std::string dir_;
};

TEST_F(FsTest, ReadFileErrors) {
  auto missing = ReadFile(p("nope.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(missing.error().message(), "open " + p("nope.txt") + ": no such file or directory");

  // A folder can be opened for reading and fails only when it is read, which is why the message
  // starts with read and not open.
  auto folder = ReadFile(dir_);
  ASSERT_FALSE(folder.has_value());
  EXPECT_FALSE(folder.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(folder.error().message(), "read " + dir_ + ": is a directory");

  // A regular file in the middle of a path is a different failure from a missing name, and the
  // message must keep them apart.
  ASSERT_TRUE(WriteFile(p("f"), "x").has_value());
  auto notDir = ReadFile(p("f/g"));
  ASSERT_FALSE(notDir.has_value());
  EXPECT_EQ(notDir.error().message(), "open " + p("f/g") + ": not a directory");
}

TEST_F(FsTest, WriteThenReadKeepsBytes) {
  // The length is given because the constructor would otherwise stop at the NUL after the first
  // letter.
  std::string data("a\0b\n\xff", 5);
  data += std::string(200'000, 'z');  // larger than one read buffer
  ASSERT_TRUE(WriteFile(p("bin"), data).has_value());
  EXPECT_EQ(ReadFile(p("bin")).value(), data);
  ASSERT_TRUE(WriteFile(p("bin"), "short").has_value());  // truncates
  EXPECT_EQ(ReadFile(p("bin")).value(), "short");
  ASSERT_TRUE(WriteFile(p("empty"), "").has_value());
  EXPECT_EQ(ReadFile(p("empty")).value(), "");
  // WriteFile doesn't create missing parent folders.
  auto bad = WriteFile(p("missing/x"), "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "open " + p("missing/x") + ": no such file or directory");
}

TEST_F(FsTest, AtomicWriteReplacesWithMode0644AndLeavesNoTempFile) {
  // Under this mask a file created with 0644 would end up as 0600, so the expected mode shows that
  // it is set independently of the mask. The mask belongs to the whole process, hence the restore
  // at the end.
  mode_t old = ::umask(077);  // the target mode must not depend on the umask
  for (bool sync : {false, true}) {
    ASSERT_TRUE(WriteFileAtomic(p("rec.json"), "first", sync).has_value());
    ASSERT_TRUE(WriteFileAtomic(p("rec.json"), "second", sync).has_value());
    EXPECT_EQ(ReadFile(p("rec.json")).value(), "second");
    EXPECT_EQ(modeOf(p("rec.json")), 0644u);
    // A leftover temporary file would appear here as a second name.
    EXPECT_EQ(listDir(dir_), std::vector<std::string>{"rec.json"});
  }
  ::umask(old);
}

TEST_F(FsTest, AtomicWriteFailureRemovesTempFile) {
  ASSERT_TRUE(MakeDirs(p("target/inner")).has_value());
  // Renaming a file over a non-empty folder fails after the temp file was written.
  auto st = WriteFileAtomic(p("target"), "data", true);
  ASSERT_FALSE(st.has_value());
  // The error must mention the path the caller passed, not just the temporary one.
  EXPECT_NE(st.error().message().find(p("target")), std::string::npos) << st.error().message();
  EXPECT_EQ(listDir(dir_), std::vector<std::string>{"target"});

  auto noFolder = WriteFileAtomic(p("nope/x.json"), "data", false);
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_TRUE(noFolder.error().Is(ErrorKind::NotExist));
}

TEST_F(FsTest, MakeDirsAndRemoveAll) {
  ASSERT_TRUE(MakeDirs(p("a/b/c")).has_value());
  EXPECT_TRUE(IsDir(p("a/b/c")));
  // The mode is read from a middle folder, so it must also hold for parents made along the way.
  EXPECT_EQ(modeOf(p("a/b")), 0755u);
  ASSERT_TRUE(MakeDirs(p("a/b/c")).has_value());  // already there
  ASSERT_TRUE(MakeDirs(p("a/b/c/")).has_value());
  ASSERT_TRUE(WriteFile(p("a/file"), "x").has_value());
  // The error names the part of the path that blocks, a/file, and not the full path that was asked
  // for.
  auto blocked = MakeDirs(p("a/file/sub"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(), "mkdir " + p("a/file") + ": not a directory");

  ASSERT_TRUE(RemoveAll(p("a")).has_value());
  EXPECT_FALSE(Exists(p("a")));
  EXPECT_TRUE(RemoveAll(p("a")).has_value());  // missing is fine
}

TEST_F(FsTest, PredicatesDoNotFollowSymlinks) {
  ASSERT_TRUE(MakeDirs(p("d")).has_value());
  ASSERT_TRUE(WriteFile(p("f"), "x").has_value());
  // The link text is relative to the folder that holds the link, so d and f are found without the
  // prefix from p.
  ASSERT_EQ(::symlink("d", p("ld").c_str()), 0);
  ASSERT_EQ(::symlink("f", p("lf").c_str()), 0);
  ASSERT_EQ(::symlink("gone", p("dangling").c_str()), 0);
  struct Case {
    std::string rel;
    bool exists, isDir, isFile;
  };
  // A link exists but counts as neither a folder nor a regular file, whatever it points to, and a
  // dangling link still exists.
  const std::vector<Case> cases = {
      {"d", true, true, false},      {"f", true, false, true},        {"ld", true, false, false},
      {"lf", true, false, false},    {"dangling", true, false, false}, {"none", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Exists(p(c.rel)), c.exists) << c.rel;
    EXPECT_EQ(IsDir(p(c.rel)), c.isDir) << c.rel;
    EXPECT_EQ(IsRegularFile(p(c.rel)), c.isFile) << c.rel;
  }
}

// Adds a small tree with nested folders, names that test the sort order, and a link to a folder
// whose content must not be reached through the link.
class WalkTest : public FsTest {
 protected:
  void SetUp() override {
    // Must run first, because p needs the folder name that the base class sets.
    FsTest::SetUp();
    ASSERT_TRUE(MakeDirs(p("b/sub")).has_value());
    ASSERT_TRUE(MakeDirs(p("a")).has_value());
    ASSERT_TRUE(MakeDirs(p("outside")).has_value());
    ASSERT_TRUE(WriteFile(p("outside/secret"), "s").has_value());
    // The content is five bytes long, which the size check in the order test relies on.
    for (const char* f : {"B.txt", "a/z", "b/sub/deep", "b/sub/deep2", "b/x.txt", "b-c"}) {
      ASSERT_TRUE(WriteFile(p(f), "12345").has_value());
    }
    ASSERT_EQ(::symlink("outside", p("link").c_str()), 0);
  }
  // Collects "rel:kind" for every visit, with `decide` choosing the action.
  std::vector<std::string> walk(std::function<WalkAction(const WalkEntry&)> decide, Status* st) {
    // The visits are returned and the status goes out through st, so a caller can check both what
    // was seen and how the walk ended.
    std::vector<std::string> seen;
    *st = Walk(dir_, [&](const WalkEntry& e) -> Result<WalkAction> {
      std::string kind = e.isDir ? "d" : e.isSymlink ? "l" : e.isRegular ? "f" : "?";
      seen.push_back(e.rel + ":" + kind);
      return decide(e);
    });
    return seen;
  }
};

// Names are sorted within a folder and a folder's contents follow it directly. So b/x.txt comes
// before b-c, although comparing whole paths byte by byte would put the dash (0x2d) before the
// slash (0x2f).
TEST_F(WalkTest, LexicalOrderRootFirstNoSymlinkFollowing) {
  std::vector<WalkEntry> entries;
  auto st = Walk(dir_, [&](const WalkEntry& e) -> Result<WalkAction> {
    entries.push_back(e);
    return WalkAction::Continue;
  });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::vector<std::string> rels;
  for (const auto& e : entries) rels.push_back(e.rel);
  // Byte order: upper case before lower case, "b" before "b-c" before "b/..."'s siblings.
  EXPECT_EQ(rels, (std::vector<std::string>{".", "B.txt", "a", "a/z", "b", "b/sub", "b/sub/deep",
                                            "b/sub/deep2", "b/x.txt", "b-c", "link", "outside", "outside/secret"}));
  // Indexes refer to the list above: 0 is the root, 6 is b/sub/deep and 10 is link. The root has
  // rel "." but its path is the one passed in, with nothing added.
  EXPECT_EQ(entries[0].path, dir_);
  EXPECT_TRUE(entries[0].isDir);
  EXPECT_EQ(entries[6].path, dir_ + "/b/sub/deep");
  EXPECT_EQ(entries[6].size, 5);
  EXPECT_TRUE(entries[6].isRegular);
  EXPECT_TRUE(entries[10].isSymlink);
  EXPECT_FALSE(entries[10].isDir);
}

TEST_F(WalkTest, ActionsAndVisitorErrors) {
  Status st;
  // The skipped folder is itself still visited; only its contents are left out.
  auto skipB = walk([](const WalkEntry& e) { return e.rel == "b" ? WalkAction::SkipDir : WalkAction::Continue; }, &st);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(skipB, (std::vector<std::string>{".:d", "B.txt:f", "a:d", "a/z:f", "b:d", "b-c:f", "link:l",
                                             "outside:d", "outside/secret:f"}));

  auto skipRest = walk([](const WalkEntry& e) { return e.rel == "b/sub/deep" ? WalkAction::SkipDir : WalkAction::Continue; }, &st);
  ASSERT_TRUE(st.has_value());
  // SkipDir on a file skips its remaining siblings ("deep2") and goes on after the folder.
  EXPECT_EQ(skipRest, (std::vector<std::string>{".:d", "B.txt:f", "a:d", "a/z:f", "b:d", "b/sub:d",
                                                "b/sub/deep:f", "b/x.txt:f", "b-c:f", "link:l", "outside:d",
                                                "outside/secret:f"}));

  // Stop ends the walk early but counts as success, unlike an error from the visitor.
  auto stop = walk([](const WalkEntry& e) { return e.rel == "a/z" ? WalkAction::Stop : WalkAction::Continue; }, &st);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(stop, (std::vector<std::string>{".:d", "B.txt:f", "a:d", "a/z:f"}));

  auto rootSkip = walk([](const WalkEntry&) { return WalkAction::SkipDir; }, &st);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(rootSkip, std::vector<std::string>{".:d"});

  int visits = 0;
  st = Walk(dir_, [&](const WalkEntry& e) -> Result<WalkAction> {
    ++visits;
    if (e.rel == "a") return Fail("boom");
    return WalkAction::Continue;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "boom");
  // The visits are the root, B.txt and a; nothing follows the error.
  EXPECT_EQ(visits, 3);
}

TEST_F(WalkTest, UnreadableFolderAndMissingRootFail) {
  // The folder disappears after it was visited and before it is read.
  auto st = Walk(dir_, [&](const WalkEntry& e) -> Result<WalkAction> {
    // The visitor sees a folder before its contents are read, so removing it here makes the read
    // that follows fail.
    if (e.rel == "b/sub") (void)RemoveAll(e.path);
    return WalkAction::Continue;
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "open " + p("b/sub") + ": no such file or directory");

  auto missing = Walk(p("none"), [](const WalkEntry&) -> Result<WalkAction> { return WalkAction::Continue; });
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
}

TEST_F(FsTest, WalkOfAFileVisitsOnlyIt) {
  ASSERT_TRUE(WriteFile(p("only"), "abc").has_value());
  std::vector<std::string> rels;
  // With a file as the root there is one visit, and its rel is "." just as for a folder.
  auto st = Walk(p("only"), [&](const WalkEntry& e) -> Result<WalkAction> {
    rels.push_back(e.rel);
    EXPECT_EQ(e.size, 3);
    return WalkAction::Continue;
  });
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(rels, std::vector<std::string>{"."});
}

TEST(ErrnoTextTest, LowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace vrk
