// The commit a run starts on: read with git when there is one, and never a failure when not.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "snapshot/git_head.h"
#include "unit/temp_tree.h"

namespace vrk::snapshot {
namespace {

// Checks that commit, branch and subject are read from git's output, first from prepared text and
// then from a real repository in a temporary folder. Where there is no commit to report, the
// result is an empty commit, not an error.
TEST(GitHeadTest, ParsesBranchDetachedAndForeignOutput) {
  const std::string hash = "0b47751c3f1a9e2d4b5c6d7e8f90a1b2c3d4e5f6";
  // Built by length, since a "\0" literal would convert to an empty string.
  const std::string nul(1, '\0');
  struct Case {
    std::string text;
    std::string commit, branch, subject;
  };
  // A bare HEAD without an arrow leaves the branch empty. The escape byte is dropped from the
  // subject, but the printable "[31m" after it stays.
  const std::vector<Case> cases = {
      {hash + nul + "HEAD -> feature/x, origin/main, tag: v1" + nul + "Ship it\n", hash,
       "feature/x", "Ship it"},
      {hash + nul + "HEAD, origin/main" + nul + "Detached \x1b[31mred\n", hash, "",
       "Detached [31mred"},
      {"fatal: not a git repository", "", "", ""},
      {"zzzz" + nul + nul + "x", "", "", ""},
  };
  for (const Case& c : cases) {
    const GitHead head = ParseGitHead(c.text);
    EXPECT_EQ(head.Commit, c.commit) << c.text;
    EXPECT_EQ(head.Branch, c.branch) << c.text;
    EXPECT_EQ(head.Subject, c.subject) << c.text;
  }
}

TEST(GitHeadTest, ReadsAWorkTreeAndNothingElse) {
  test_support::TempTree dir;
  EXPECT_EQ(ReadGitHead(dir.root()).Commit, "") << "not a repository";
  // Passing the identity here lets the commit work without any user configuration.
  const std::string git = "git -C '" + dir.root() + "' -c user.name=t -c user.email=t@e ";
  // Naming the branch keeps the later check independent of git's configured default.
  if (std::system((git + "init -q -b trunk 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no git";
  EXPECT_EQ(ReadGitHead(dir.root()).Commit, "") << "no commit yet";
  std::ofstream(dir.path("a.txt")) << "a";
  ASSERT_EQ(std::system((git + "add a.txt && " + git + "commit -q -m 'First cut'").c_str()), 0);
  const GitHead head = ReadGitHead(dir.root());
  EXPECT_EQ(head.Commit.size(), 40u);
  EXPECT_EQ(head.Branch, "trunk");
  EXPECT_EQ(head.Subject, "First cut");
}

}  // namespace
}  // namespace vrk::snapshot
