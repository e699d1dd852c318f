/*
 * Checks path handling that works on text alone: cleaning, joining, splitting and glob matching.
 * Most tests are tables of inputs and expected results, and the paths in them needn't exist.
 * GlobMatch returns a Result, so a malformed pattern is an error and not just a failed match.
 */
#include "base/paths.h"

#include <gtest/gtest.h>

namespace vrk {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(CleanPathTest, Table) {
  // A .. removes the name before it. In a/b/../../.. two of them cancel b and a, and the third
  // stays because a relative path may climb further; a rooted path stops at the slash. Names such
  // as ... or ..a are ordinary.
  const Pairs cases = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/b/../../..", ".."},
      {"a/../b", "b"},
      {"a/..", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../a/../..", "../.."},
      {"../../a/b/../c", "../../a/c"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/../..", "/"},
      {"/a/b/../c/./d/", "/a/c/d"},
      {"a/...", "a/..."},
      {"..a/b", "..a/b"},
      {".hidden/./x", ".hidden/x"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanPath(in), want) << in;
  }
}

TEST(PathPartsTest, JoinDirBase) {
  EXPECT_EQ(JoinPath("a", "b"), "a/b");
  EXPECT_EQ(JoinPath("a/", "/b/"), "a/b");
  // The joined text is cleaned, so /root/../x becomes /x.
  EXPECT_EQ(JoinPath("/root", "../x"), "/x");
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinPath("a", ""), "a");
  // Joining nothing gives an empty string, whereas CleanPath turns an empty path into a dot.
  EXPECT_EQ(JoinPath("", ""), "");

  // DirName cuts at the last slash, so a/b/ gives a/b. BaseName below ignores trailing slashes
  // first and gives b for the same input.
  const Pairs dirs = {
      {"", "."}, {"a", "."}, {"/a", "/"}, {"/", "/"}, {"a/b", "a"}, {"a/b/", "a/b"}, {"a//b", "a"},
      {"/a/b/c", "/a/b"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(DirName(in), want) << in;

  const Pairs bases = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"a", "a"}, {"a/b", "b"}, {"a/b/", "b"}, {"/a//", "a"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(BaseName(in), want) << in;
}

TEST(GlobMatchTest, Table) {
  struct Case {
    std::string pattern;
    std::string name;
    bool want;
  };
  // Neither * nor ? matches a slash, so *.json doesn't reach into dir. Matching goes by character
  // and not by byte, which also lets a range such as α-ω work. A backslash makes the next
  // character literal.
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"*", "", true},
      {"*", "anything.txt", true},
      {"*", "a/b", false},
      {"*.json", "package.json", true},
      {"*.json", "dir/package.json", false},
      {"*/*.json", "dir/package.json", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "abcabc", true},
      {"a*b*c", "ab", false},
      {"a*", "a/b", false},
      {"*x", "ab/x", false},
      {"**", "ab", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "/", false},
      {"?", "é", true},  // one character, two bytes
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]", "d", true},
      {"[^a-c]", "b", false},
      {"[\\]]", "]", true},
      {"[\\-]", "-", true},
      {"[α-ω]", "λ", true},
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"\\a", "a", true},
      {"*[0-9]", "file7", true},
      {"lib-*-[0-9].?", "lib-core-3.a", true},
  };
  for (const auto& c : cases) {
    auto got = GlobMatch(c.pattern, c.name);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << "pattern " << c.pattern << " name " << c.name;
  }
}

TEST(GlobMatchTest, BadPatterns) {
  // The whole pattern is checked even after a mismatch: x[a- already differs from the name at x
  // but must still report the error.
  for (const char* p : {"[", "[abc", "[]", "[^]", "[a-]", "[-a]", "a\\", "[\\", "x[a-", "*["}) {
    auto got = GlobMatch(p, "a");
    ASSERT_FALSE(got.has_value()) << p;
    EXPECT_EQ(got.error().message(), "syntax error in pattern");
  }
}

TEST(GlobMatchTest, ManyStarsStayFast) {
  // A backtracking matcher takes exponential time on this; the automaton does not.
  std::string name(200, 'a');
  // The name has no b, so the match must fail however the stars divide up the 200 letters.
  auto got = GlobMatch("*a*a*a*a*a*a*a*a*a*a*b", name);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace vrk
