/*
 * Tests how the data folder gets into a project's .gitignore. DataDirIgnoreAddition works on text
 * alone and returns what to append, EnsureDataDirIgnored applies that to a real file and reports
 * whether it changed anything, and InGitWorkTree tells whether a folder lies inside a Git work
 * tree.
 */
#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "setup/gitignore.h"
#include "temp_tree.h"

namespace vrk::setup {
namespace {

using test_support::TempTree;

TEST(GitignoreTest, AdditionKeepsTheFileSane) {
  struct Case {
    const char* name;
    std::string text, add;
  } cases[] = {
      {"empty file", "", ".mirvek-ci/\n"},
      {"ends with a line end", "node_modules/\n", ".mirvek-ci/\n"},
      {"missing final line end", "node_modules/", "\n.mirvek-ci/\n"},
      {"crlf file", "dist/\r\nbuild/", "\r\n.mirvek-ci/\r\n"},
      {"already there", "a\n.mirvek-ci/\nb\n", ""},
      {"already there without slash", ".mirvek-ci", ""},
      {"anchored", "/.mirvek-ci/\r\n", ""},
      {"anchored without slash, blanks around", "x\n  /.mirvek-ci  \n", ""},
      {"commented out", "# .mirvek-ci/\n", ".mirvek-ci/\n"},
      {"negated", "!.mirvek-ci/\n", ".mirvek-ci/\n"},
      {"inside another folder", "sub/.mirvek-ci/\n", ".mirvek-ci/\n"},
      {"longer name", ".mirvek-ci-old/\n", ".mirvek-ci/\n"},
  };
  // The result is only the text to append, empty if an active rule already covers the folder.
  // "node_modules/" lacks a line end, so the addition starts with one; "dist/\r\nbuild/" gets
  // "\r\n" on both sides to match the file.
  for (const Case& c : cases) EXPECT_EQ(DataDirIgnoreAddition(c.text), c.add) << c.name;
}

TEST(GitignoreTest, EnsureCreatesAppendsAndNeverDuplicates) {
  TempTree t;
  auto added = EnsureDataDirIgnored(t.path(".gitignore"));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(*added);
  EXPECT_EQ(t.read(".gitignore"), ".mirvek-ci/\n");
  // A repeated call must succeed, report false and leave the file as it is.
  added = EnsureDataDirIgnored(t.path(".gitignore"));
  ASSERT_TRUE(added.has_value());
  EXPECT_FALSE(*added);
  EXPECT_EQ(t.read(".gitignore"), ".mirvek-ci/\n");

  // An existing file behind a link is appended to, and the link stays a link.
  t.write("real/ignore", "*.o");
  t.symlink(t.path("real/ignore"), "linked/.gitignore");
  added = EnsureDataDirIgnored(t.path("linked/.gitignore"));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(*added);
  EXPECT_EQ(t.read("real/ignore"), "*.o\n.mirvek-ci/\n");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a file.
  ASSERT_EQ(::lstat(t.path("linked/.gitignore").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A .gitignore that cannot be read is an error, not a silent rewrite.
  t.mkdir("folder/.gitignore");
  EXPECT_FALSE(EnsureDataDirIgnored(t.path("folder/.gitignore")).has_value());
}

TEST(GitignoreTest, WorkTreeFoundThroughAnyAncestor) {
  TempTree t;
  t.mkdir("plain/a/b");
  t.mkdir("clone/.git");
  t.mkdir("clone/src/app");
  // In a linked work tree .git is a file that points elsewhere, so the search must accept a file
  // as well as a folder.
  t.write("linked/.git", "gitdir: /elsewhere/.git/worktrees/linked\n");
  t.mkdir("linked/deep");
  // The search climbs above the test's own tree, so this holds only while the temporary folder is
  // not itself inside a Git work tree.
  EXPECT_FALSE(InGitWorkTree(t.path("plain/a/b")));
  EXPECT_TRUE(InGitWorkTree(t.path("clone")));
  EXPECT_TRUE(InGitWorkTree(t.path("clone/src/app")));
  EXPECT_TRUE(InGitWorkTree(t.path("linked/deep")));
}

}  // namespace
}  // namespace vrk::setup
