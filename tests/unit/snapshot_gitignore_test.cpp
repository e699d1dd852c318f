// .gitignore patterns: glob matching, precedence across nested files, and a capture that leaves
// ignored build output out. Where git is installed the same tree is also asked of git, so that the
// reader and git are seen to agree.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/capture.h"
#include "snapshot/gitignore_rules.h"
#include "snapshot/snapshot.h"
#include "unit/snapshot_fixture.h"

namespace vrk::snapshot {
namespace {

using testing::TempTree;

TEST(SnapshotGitGlob, MatchesLikeIgnorePatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"*.o", "main.o", true},
      {"*.o", "dir/main.o", false},  // "*" never crosses a folder
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},
      {"[ab", "[ab", true},  // an unclosed class is literal text
      {"\\*star", "*star", true},
      {"\\*star", "xstar", false},
      {"**/out", "out", true},
      {"**/out", "a/b/out", true},
      {"**/out", "a/bout", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ax/b", false},
      {"gen/**", "gen/x/y.c", true},
      {"gen/**", "gen", false},
      {"gen/**", "general/x", false},
      {"a**b", "axxb", true},  // "**" inside a name is a plain star
      {"a**b", "a/b", false},
      {"*", "", true},
      {"", "", true},
      {"x", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GitGlobMatch(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
  }
  // Many stars against a long name that almost matches stays quick.
  EXPECT_FALSE(GitGlobMatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", std::string(1000, 'a')));
}

// One tree of .gitignore files and entries, with what each entry should be: the reader decides
// it, and git (when there is one) must decide the same.
struct Entry {
  const char* path;
  bool ignored;
};

const char* const kRootIgnore =
    "# build output\n"
    "build-out/\n"
    "*.o\n"
    "!keep.o\n"
    "/top.txt\n"
    "docs/**/*.html\n"
    "cache/\n"
    "trailing   \n"
    "\\#hash\n"
    "\\!bang\n";
const char* const kNestedIgnore =
    "*.gen\n"
    "!special.gen\n"
    "/local.txt\n"
    "logs\n";

const Entry kEntries[] = {
    {"src/main.c", false},
    {"src/main.o", true},                 // basename pattern at any depth
    {"src/keep.o", false},                // re-included by a later negation
    {"build-out/bin/app", true},          // directory-only pattern: the folder goes
    {"lib/build-out", false},             // ... but a file of that name stays
    {"top.txt", true},                    // anchored at the root
    {"src/top.txt", false},               // ... so not deeper
    {"docs/index.html", true},            // "**/" matches no folder too
    {"docs/api/v1/ref.html", true},
    {"docs/readme.md", false},
    {"cache/data.bin", true},
    {"trailing", true},                   // trailing blanks do not count
    {"#hash", true},                      // quoted "#" is not a comment
    {"!bang", true},                      // quoted "!" is not a negation
    {"sub/a.gen", true},                  // nested file applies below its folder
    {"a.gen", false},                     // ... and not above it
    {"sub/special.gen", false},
    {"sub/local.txt", true},              // anchored to the nested file's folder
    {"sub/deeper/local.txt", false},
    {"sub/logs/today", true},             // a pattern without "/" matches folders too
    {"sub/deeper/x.gen", true},
    {".gitignore", false},
    {"sub/.gitignore", false},
};

void fillTree(const TempTree& t) {
  t.write(".gitignore", kRootIgnore);
  t.write("sub/.gitignore", kNestedIgnore);
  for (const Entry& e : kEntries) {
    if (std::string(e.path).ends_with(".gitignore")) continue;
    t.write(e.path, "x\n");
  }
}

std::set<std::string> expectedCaptured() {
  std::set<std::string> out;
  for (const Entry& e : kEntries) {
    if (!e.ignored) out.insert(e.path);
  }
  return out;
}

TEST(SnapshotGitIgnore, DecidesEachEntryOfTheTable) {
  GitIgnore g;
  g.add("", kRootIgnore);
  g.add("sub", kNestedIgnore);
  for (const Entry& e : kEntries) {
    // Each ancestor folder is asked first, as the walk does; an ignored one hides the entry.
    std::string path = e.path;
    bool hidden = false;
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      hidden = hidden || g.ignored(path.substr(0, slash), true);
    }
    EXPECT_EQ(hidden || g.ignored(path, false), e.ignored) << path;
  }
  // A directory-only pattern does not take a file; the last matching line decides.
  EXPECT_TRUE(g.ignored("build-out", true));
  EXPECT_FALSE(g.ignored("build-out", false));
  GitIgnore order;
  order.add("", "!x.o\n*.o\n");
  EXPECT_TRUE(order.ignored("x.o", false));
  EXPECT_FALSE(GitIgnore().ignored("anything", false));
}

TEST(SnapshotGitIgnore, CaptureLeavesIgnoredEntriesOut) {
  TempTree t;
  fillTree(t);
  Options o;
  o.RootDir = t.root();
  o.StoreDir = t.path(".mirvek-ci");
  auto s = Scan(o);
  ASSERT_TRUE(s) << s.error().message();
  std::set<std::string> got;
  for (const File& f : s->Files) got.insert(f.Path);
  EXPECT_EQ(got, expectedCaptured());
}

// git's own answer for the same tree, with no user or system settings in the way.
TEST(SnapshotGitIgnore, AgreesWithGit) {
  TempTree t;
  fillTree(t);
  const std::string git = "GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + t.root() +
                          "' -c core.excludesFile=/dev/null ";
  if (std::system((git + "init -q 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no git";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(
      ::popen((git + "ls-files -co --exclude-standard -z").c_str(), "r"), &::pclose);
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe.get())) > 0;) out.append(buf, n);
  std::set<std::string> listed;
  for (size_t from = 0, nul; (nul = out.find('\0', from)) != std::string::npos; from = nul + 1) {
    listed.insert(out.substr(from, nul - from));
  }
  EXPECT_EQ(listed, expectedCaptured());
}

}  // namespace
}  // namespace vrk::snapshot
