/*
 * Follows hashFiles from argument text to digest: quoted patterns are parsed, checked for safety,
 * matched against project paths, and the matching files are hashed in byte order of their paths.
 * The early tests call the parser, the pattern check and the glob matcher directly; the later ones
 * run HashFiles on real temporary trees. Those compare with expectedDigest, which joins the same
 * bytes in memory, so the two must agree on the layout. Links, pipes, the data folder and env
 * files are covered because a broad pattern such as ** meets them without naming them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "pipeline/hashfiles.h"
#include "unit/temp_tree.h"

namespace fs = std::filesystem;
using namespace vrk::pipeline;

namespace {

// A literal, so the no-match test compares with a value that did not pass through Sha256Hex.
constexpr const char* kEmptyDigest =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using vrk::test_support::TempTree;


// The digest built independently of the streaming code: path, NUL, content, NUL per file.
std::string expectedDigest(const std::vector<std::pair<std::string, std::string>>& files) {
  // Nothing is sorted here, so callers must list the files in byte order of their paths. The NULs
  // keep boundaries apart: without them path "ab" with content "c" would give the same bytes as
  // path "a" with content "bc".
  std::string all;
  for (const auto& [path, content] : files) {
    all += path;
    all.push_back('\0');
    all += content;
    all.push_back('\0');
  }
  return vrk::Sha256Hex(all);
}

// EnvFiles stays empty, so a test that needs specially named env files left out has to list them
// itself.
Pipeline at(const TempTree& d) {
  Pipeline p;
  p.BaseDir = d.root();
  return p;
}

TEST(HashFilesArgs, ParsesPatternLists) {
  struct Case {
    std::string inner;
    std::vector<std::string> want;
  };
  // The input is the text between the parentheses. One trailing comma is allowed, blanks around
  // arguments are dropped, and blanks inside the quotes belong to the pattern.
  const Case cases[] = {
      {"'package-lock.json'", {"package-lock.json"}},
      {"  'a' , \"b\"  ", {"a", "b"}},
      {"'a', 'b',", {"a", "b"}},
      {"'a', 'b' ,  ", {"a", "b"}},
      {"\"it's\"", {"it's"}},
      {"' spaced '", {" spaced "}},
      {"'**/*.go'", {"**/*.go"}},
  };
  for (const auto& c : cases) {
    auto r = parseHashFilesArgs(c.inner);
    ASSERT_TRUE(r) << c.inner << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.inner;
  }
}

TEST(HashFilesArgs, RejectsBadSyntaxWithExactMessages) {
  struct Case {
    std::string inner;
    std::string message;
  };
  // An argument must close with the quote character that opened it, and a second trailing comma is
  // an error although one is fine. An empty quoted pattern parses but gets its own message.
  const Case cases[] = {
      {"", "invalid expression syntax ${hashFiles()}"},
      {"   ", "invalid expression syntax ${hashFiles()}"},
      {"a", "invalid hashFiles argument syntax"},
      {"'a' 'b'", "invalid hashFiles argument syntax"},
      {"'a", "invalid hashFiles argument syntax"},
      {"'", "invalid hashFiles argument syntax"},
      {"'a\"", "invalid hashFiles argument syntax"},
      {"'a',,", "invalid hashFiles argument syntax"},
      {"'a', b", "invalid hashFiles argument syntax"},
      {"''", "hashFiles pattern is required"},
      {"'a', \"\"", "hashFiles pattern is required"},
      // Safety errors come through unchanged, from the pattern that caused them.
      {"'ok', '../x'", "hashFiles pattern \"../x\" is unsafe"},
  };
  for (const auto& c : cases) {
    auto r = parseHashFilesArgs(c.inner);
    ASSERT_FALSE(r) << c.inner;
    EXPECT_EQ(r.error().message(), c.message) << c.inner;
  }
}

TEST(HashFilesPattern, SafetyRules) {
  struct Case {
    std::string pattern;
    std::string message;  // empty: safe
  };
  // Elements are compared whole, so .mirvek-cix and .envrc pass. A ".." element is refused even in
  // "src/../x", which would stay inside the project, and the trailing slash of ".env.local/" does
  // not hide the env file name.
  const Case cases[] = {
      {"package.json", ""},
      {"**/*.lock", ""},
      {"src/./x", ""},
      {".mirvek-cix/a", ""},
      {".envrc", ""},
      {"C:out", ""},
      {"/etc/passwd", "hashFiles pattern \"/etc/passwd\" is unsafe: absolute paths are not allowed"},
      {"C:/x", "hashFiles pattern \"C:/x\" is unsafe: absolute paths are not allowed"},
      {"c:\\x", "hashFiles pattern \"c:\\\\x\" is unsafe: absolute paths are not allowed"},
      {"\\x", "hashFiles pattern \"\\\\x\" is unsafe: absolute paths are not allowed"},
      {"../x", "hashFiles pattern \"../x\" is unsafe"},
      {"src/../x", "hashFiles pattern \"src/../x\" is unsafe"},
      {"src\\..\\x", "hashFiles pattern \"src\\\\..\\\\x\" is unsafe"},
      {"..", "hashFiles pattern \"..\" is unsafe"},
      {".mirvek-ci/**", "hashFiles pattern \".mirvek-ci/**\" is unsafe: .mirvek-ci is not allowed"},
      {"./.mirvek-ci", "hashFiles pattern \"./.mirvek-ci\" is unsafe: .mirvek-ci is not allowed"},
      {"config/.env.production",
       "hashFiles pattern \"config/.env.production\" is unsafe: env files are not allowed"},
      {"**/.env", "hashFiles pattern \"**/.env\" is unsafe: env files are not allowed"},
      {".env.local/", "hashFiles pattern \".env.local/\" is unsafe: env files are not allowed"},
  };
  for (const auto& c : cases) {
    auto err = ValidateHashPattern(c.pattern);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is when err holds a
      // message to read.
      EXPECT_FALSE(err) << c.pattern << ": " << err->message();
    } else {
      ASSERT_TRUE(err) << c.pattern;
      EXPECT_EQ(err->message(), c.message);
    }
  }
}

TEST(HashFilesGlob, MatchesElementWise) {
  struct Case {
    std::string pattern, path;
    bool want;
  };
  const Case cases[] = {
      {"package.json", "package.json", true},
      {"package.json", "web/package.json", false},
      {"**/package.json", "package.json", true},
      {"**/package.json", "web/app/package.json", true},
      {"**", "a/b/c", true},
      {"src/**", "src", true},
      {"src/**", "src/a/b", true},
      {"src/**", "srcx/a", false},
      {"src/**/*.go", "src/main.go", true},
      {"src/**/*.go", "src/a/b/main.go", true},
      {"src/**/*.go", "src/a/b/main.c", false},
      {"*.go", "a/main.go", false},
      {"*/*.go", "a/main.go", true},
      {"a/?.txt", "a/1.txt", true},
      {"a/?.txt", "a/12.txt", false},
      {"[a-c]x", "bx", true},
      {"[^a-c]x", "bx", false},
      {"**/**/z", "z", true},
      {"**/a/**/b/**", "x/a/y/b", true},
      {"**/a/**/b/**/c", "a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/a/b", false},
  };
  for (const auto& c : cases) {
    // Two answers are nested here: r tells whether the pattern was well formed, *r whether it
    // matched. Testing r alone would take a clean non-match for a match.
    auto r = globMatch(c.pattern, c.path);
    ASSERT_TRUE(r) << c.pattern << " " << c.path;
    EXPECT_EQ(*r, c.want) << c.pattern << " " << c.path;
  }
}

TEST(HashFilesGlob, MalformedClassIsAnError) {
  auto direct = globMatch("[a-", "a");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().message(), "syntax error in pattern");
  // Reported even where no path reaches the bad element.
  EXPECT_FALSE(globMatch("x/[", "y"));
  TempTree d;
  d.write("a", "1");
  EXPECT_FALSE(HashFiles(at(d), {"[z"})) << "a malformed class must stop the hash";
  // With no files in the tree, nothing is compared with the pattern, so the error has to come from
  // checking the pattern itself.
  TempTree empty;
  EXPECT_FALSE(HashFiles(at(empty), {"src/[z"}));
}

TEST(HashFiles, DigestIsPathNulContentNulInByteOrder) {
  TempTree d;
  d.write("package.json", "{}");
  d.write("web/package.json", "{\"x\":1}");
  d.write("b.txt", "bee");
  d.write("B.txt", "BEE");

  auto root = HashFiles(at(d), {"package.json"});
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(*root, expectedDigest({{"package.json", "{}"}}));

  // The ** also matches zero folders, so the root package.json is included and sorts before the
  // one under web.
  auto both = HashFiles(at(d), {"**/package.json"});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(*both, expectedDigest({{"package.json", "{}"}, {"web/package.json", "{\"x\":1}"}}));

  // Upper case sorts before lower case by bytes; a file matched by two patterns counts once.
  auto txt = HashFiles(at(d), {"b.txt", "*.txt", "B.txt"});
  ASSERT_TRUE(txt) << txt.error().message();
  EXPECT_EQ(*txt, expectedDigest({{"B.txt", "BEE"}, {"b.txt", "bee"}}));
}

TEST(HashFiles, PatternOrderContentAndNamesDecideTheDigest) {
  TempTree d;
  d.write("go.mod", "module x");
  d.write("go.sum", "sum");
  auto a = HashFiles(at(d), {"go.mod", "go.sum"});
  auto b = HashFiles(at(d), {"go.sum", "go.mod"});
  ASSERT_TRUE(a && b);
  // Files are ordered by path and not by pattern, so swapping the patterns changes nothing.
  EXPECT_EQ(*a, *b);

  // The new content has the same length as the old, so a digest that took in just names and sizes
  // would miss the change.
  d.write("go.sum", "sun");
  auto changed = HashFiles(at(d), {"go.mod", "go.sum"});
  ASSERT_TRUE(changed);
  EXPECT_NE(*changed, *a);

  // Taken after the content change, so that the rename is the one difference between the two
  // digests compared below.
  auto beforeRename = HashFiles(at(d), {"go.*"});
  fs::rename(d.path("go.sum"), d.path("go.sun"));
  auto renamed = HashFiles(at(d), {"go.*"});
  ASSERT_TRUE(beforeRename && renamed);
  EXPECT_NE(*renamed, *beforeRename);
  EXPECT_EQ(*renamed, expectedDigest({{"go.mod", "module x"}, {"go.sun", "sun"}}));
}

TEST(HashFiles, NoMatchGivesTheEmptyInputDigest) {
  TempTree d;
  d.write("a.txt", "x");
  auto a = HashFiles(at(d), {"nothing.here"});
  // The folder dir doesn't exist; a pattern that leads nowhere counts as no match and not as an
  // error.
  auto b = HashFiles(at(d), {"**/*.none", "dir/**"});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, kEmptyDigest);
  EXPECT_EQ(*b, kEmptyDigest);
}

TEST(HashFiles, EverythingExceptDataFolderAndEnvironmentFiles) {
  TempTree d;
  d.write("src/main.go", "package main");
  d.write(".mirvek-ci/builds/b.json", "{}");
  d.write(".env", "SECRET=1");
  d.write("config/.env.production", "SECRET=2");
  d.write("custom.vars", "SECRET=3");
  d.write("sub/.mirvek-ci/x", "nested data folders are ordinary files");
  d.write(".envrc", "not an env file");
  Pipeline p = at(d);
  // Listed as "./custom.vars" but met in the tree as custom.vars, so the exclusion has to compare
  // normalised paths. A pattern naming an env file is an error, whereas ** passes over such files
  // silently.
  p.EnvFiles = {"./custom.vars"};
  auto r = HashFiles(p, {"**"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, expectedDigest({{".envrc", "not an env file"},
                                {"src/main.go", "package main"},
                                {"sub/.mirvek-ci/x", "nested data folders are ordinary files"}}));
}

TEST(HashFiles, UnsafePatternStopsTheHash) {
  TempTree d;
  // The first pattern is harmless and matches nothing; the unsafe second one still fails the whole
  // call.
  auto r = HashFiles(at(d), {"a", "../x"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "hashFiles pattern \"../x\" is unsafe");
}

TEST(HashFiles, SymlinksNeverLeadOutOfTheProject) {
  TempTree outside;
  outside.write("secret.txt", "outside content");
  TempTree d;
  d.write("real.txt", "inside");
  d.write(".env", "TOKEN=1");
  d.symlink(outside.path("secret.txt"), "leak.txt");
  d.symlink(outside.root(), "leakdir");
  d.symlink("real.txt", "alias.txt");
  d.symlink(".env", "envalias.txt");
  // This link points back at the tree's own root, so a walk that followed folder links would keep
  // re-entering the same files through self/self/...
  d.symlink(".", "self");

  auto r = HashFiles(at(d), {"**"});
  ASSERT_TRUE(r) << r.error().message();
  // The in-project link is hashed under its own name with its target's content; links out of
  // the project, to an environment file or to a folder take no part.
  EXPECT_EQ(*r, expectedDigest({{"alias.txt", "inside"}, {"real.txt", "inside"}}));
}

TEST(HashFiles, FifoIsSkippedInsteadOfBlocking) {
  TempTree d;
  d.write("a.txt", "a");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so the
  // file type has to be checked before any such open.
  ASSERT_EQ(::mkfifo(d.path("pipe").c_str(), 0644), 0);
  auto r = HashFiles(at(d), {"**"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, expectedDigest({{"a.txt", "a"}}));
}

TEST(HashFiles, StreamsFilesLargerThanTheBuffer) {
  TempTree d;
  // 3 MiB plus 17 bytes is 3145745, so reading in 1 MiB pieces would take three full reads and a
  // short one.
  std::string big(3 * (1 << 20) + 17, '\0');
  // The values repeat every 251 bytes, which doesn't divide a power of two, so a block swapped or
  // read twice at such a size would change the digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
  d.write("big.bin", big);
  auto r = HashFiles(at(d), {"*.bin"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, expectedDigest({{"big.bin", big}}));
}

TEST(HashFiles, EmptyBaseDirMeansCurrentDirectory) {
  TempTree d;
  d.write("here.txt", "h");
  // The current directory belongs to the whole process, so it is saved here and put back before
  // the assertions: a failing ASSERT returns at once and would leave later tests in the temporary
  // folder.
  std::string cwd = fs::current_path().string();
  fs::current_path(d.root());
  auto r = HashFiles(Pipeline{}, {"here.txt"});
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, expectedDigest({{"here.txt", "h"}}));
}

}  // namespace
