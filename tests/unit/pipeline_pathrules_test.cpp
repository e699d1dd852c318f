// Path rules shared by every pipeline field that names a project path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/pathrules.h"

namespace vrk::pipeline {
namespace {

// Backslashes become slashes, then empty and "." segments go and ".." removes the segment before
// it. A relative path keeps the ".." it cannot cancel, so "a/b/../../../c" gives "../c", while an
// absolute one drops it at the root. An empty path becomes ".".
TEST(PathRules, CleanPipelinePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\\b\\..\\c", "a/c"},   {"./x//y/", "x/y"},   {"", "."},
      {"../../x", "../../x"},   {"a/../..", ".."},    {"/a/../../b", "/b"},
      {"C:\\out\\.\\bin", "C:/out/bin"},              {".", "."},
      {"a/b/../../../c", "../c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPipelinePath(in), want) << in;
}

// Only the last segment counts, and it must be ".env" or start with ".env.", in lower case. So
// ".env." matches, while ".envrc" and ".env/x" do not.
TEST(PathRules, EnvironmentFileNames) {
  const std::vector<std::string> env = {".env", "config/.env.local", "deploy/.env.production",
                                        "a\\.env", ".env.", "x/y/.env.local"};
  for (const auto& p : env) EXPECT_TRUE(isExcludedHashPath(p)) << p;
  const std::vector<std::string> notEnv = {".environment", "env",  ".ENV", ".envrc",
                                           ".env/x",       "a.env", "",     "dir/"};
  for (const auto& p : notEnv) EXPECT_FALSE(isExcludedHashPath(p)) << p;
}

// The result is a word for the broken rule, or empty when none applies. A drive counts as absolute
// only as a letter, a colon and a slash, so "C:out" and "1:/x" pass. The other rules look at the
// cleaned path: "x/../.mirvek-ci/builds" is storage, "a/../out" is not a parent path, and
// ".mirvek-cix" is a different folder.
TEST(PathRules, UnsafePaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/out", "absolute"},
      {"C:/out", "absolute"},
      {"c:\\out", "absolute"},
      {"\\\\server\\share", "absolute"},
      {"C:out", ""},
      {"C:", ""},
      {"1:/x", ""},
      {".mirvek-ci", "storage"},
      {"./.mirvek-ci/cache", "storage"},
      {"x/../.mirvek-ci/builds", "storage"},
      {".mirvek-ci\\builds", "storage"},
      {".mirvek-cix", ""},
      {"..", "parent"},
      {"../out", "parent"},
      {"a/../../out", "parent"},
      {"..\\out", "parent"},
      {"a/../out", ""},
      {"..foo", ""},
      {"dist", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(isUnsafeArtifactPath(in), want) << in;
}

// Surrounding blanks are ignored when judging the path, so "  dist  " passes and "   " counts as
// empty.
TEST(PathRules, ValidateArtifactPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"dist/app", ""},
      {"  dist  ", ""},
      {"", "path is required"},
      {"   ", "path is required"},
      {"../dist", "path \"../dist\" cannot escape the project root"},
      {" ../dist", "path \" ../dist\" cannot escape the project root"},
      {"x/./../.env", "path \"x/./../.env\" is not allowed because env files may contain secrets"},
      {"cfg\\.env.local", "path \"cfg\\\\.env.local\" is not allowed because env files may contain secrets"},
      // The env-file test comes first, even for a path that also escapes the root.
      {"../.env", "path \"../.env\" is not allowed because env files may contain secrets"},
      {".mirvek-ci/builds", "path \".mirvek-ci/builds\" cannot collect .mirvek-ci"},
      {"/tmp/out", "path \"/tmp/out\" must be relative"},
      {"D:\\out", "path \"D:\\\\out\" must be relative"},
      // Messages quote the path as written, untrimmed and escaped.
      {"\t../x\x01", "path \"\\t../x\\x01\" cannot escape the project root"},
  };
  for (const auto& [in, want] : cases) {
    auto err = validateArtifactPath(in);
    if (want.empty()) {
      // The message is read only if the expectation fails, which is when err holds an error.
      EXPECT_FALSE(err.has_value()) << in << ": " << err->message();
    } else {
      ASSERT_TRUE(err.has_value()) << in;
      EXPECT_EQ(err->message(), want) << in;
    }
  }
}

}  // namespace
}  // namespace vrk::pipeline
