/*
 * Covers env file handling in layers: reading one file into a name-to-value map, merging a
 * pipeline's list of files, and the path rules that decide which files may be listed and which
 * paths count as env files. ReadEnvFile takes the real path plus the name to show in messages,
 * while LoadEnvFiles resolves the pipeline's relative paths against a root folder and stores the
 * merged map in EnvFileValues. File-based tests build their own TempTree, and error texts are
 * mostly compared in full, so rewording a message breaks them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/envfiles.h"
#include "unit/temp_tree.h"

using namespace vrk::pipeline;

namespace {

using vrk::test_support::TempTree;

TEST(ReadEnvFile, FormatRules) {
  struct Case {
    std::string name, content;
    StringMap want;
  };
  const Case cases[] = {
      {"later line wins, indented comment skipped", "A=1\nA=2\n   # A=3\n", {{"A", "2"}}},
      {"value kept exactly", "B= \"quoted\" \n", {{"B", " \"quoted\" "}}},
      {"no expansion or escapes", "C=${HOME}\\n'x'#not a comment\n", {{"C", "${HOME}\\n'x'#not a comment"}}},
      {"line without = ignored", "JUSTTEXT\nD=1\n", {{"D", "1"}}},
      {"empty name accepted", "=5\n", {{"", "5"}}},
      {"name trimmed, cut at first =", "  E \t=a=b\n", {{"E", "a=b"}}},
      {"carriage return before line feed dropped", "F=1\r\nG=2\r\n", {{"F", "1"}, {"G", "2"}}},
      {"only the last carriage return goes", "H=1\r\r\n", {{"H", "1\r"}}},
      {"last line without line feed", "I=1\nJ=2", {{"I", "1"}, {"J", "2"}}},
      {"blank lines and empty value", "\n   \nK=\n", {{"K", ""}}},
      {"empty file", "", {}},
  };
  TempTree d;
  // The cases share one file name, so each write has to replace the content of the previous case.
  for (const auto& c : cases) {
    std::string path = d.write("case.env", c.content);
    auto r = ReadEnvFile(path, "case.env");
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

TEST(ReadEnvFile, Failures) {
  TempTree d;
  auto missing = ReadEnvFile(d.path("nope.env"), "nope.env");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "env file \"nope.env\" does not exist");

  auto dir = ReadEnvFile(d.root(), "dir");
  EXPECT_FALSE(dir) << "a folder is not an env file";

  // The name and '=' take 2 bytes, so this line is exactly 65536 bytes without its line feed and
  // must still be accepted.
  std::string exact(65536 - 2, 'v');
  std::string ok = d.write("ok.env", "L=" + exact + "\n");
  auto atLimit = ReadEnvFile(ok, "ok.env");
  ASSERT_TRUE(atLimit) << atLimit.error().message();
  EXPECT_EQ(atLimit->at("L"), exact);

  // 13 bytes of prefix plus 65536 make a line of 65549 bytes, over the limit. The error has to
  // name the file but must not quote the line, because env values may be secrets.
  std::string tooLong = d.write("long.env", "L=SECRETVALUE" + std::string(65536, 'v') + "\n");
  auto r = ReadEnvFile(tooLong, "long.env");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("line too long"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("long.env"), std::string::npos);
  EXPECT_EQ(r.error().message().find("SECRETVALUE"), std::string::npos) << "value leaked";
}

TEST(LoadEnvFiles, MergesInOrderAndResetsValues) {
  TempTree d;
  d.write(".env", "D=first\nONLY_A=a\n");
  d.write("config/extra.vars", "D=second\n");
  Pipeline p;
  // The backslash form must reach the file written above as config/extra.vars. Order matters too:
  // D is in both files and the later file wins, while ONLY_A survives from the first.
  p.EnvFiles = {".env", "config\\extra.vars"};
  p.EnvFileValues = {{"STALE", "x"}};
  auto st = LoadEnvFiles(p, d.root());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(p.EnvFileValues, (StringMap{{"D", "second"}, {"ONLY_A", "a"}}));

  // With no files listed the load still succeeds and clears old values, so a reused Pipeline can't
  // carry STALE over.
  Pipeline none;
  none.EnvFileValues = {{"STALE", "x"}};
  ASSERT_TRUE(LoadEnvFiles(none, d.root()));
  EXPECT_TRUE(none.EnvFileValues.empty());
}

TEST(LoadEnvFiles, StopsAtTheFirstBadPathOrFile) {
  TempTree d;
  d.write("good.env", "G=1\n");
  struct Case {
    std::vector<std::string> files;
    std::string message;
  };
  // A good first file doesn't hide a bad second entry. "/etc/hosts" is refused for its form,
  // whether or not such a file exists.
  const Case cases[] = {
      {{"good.env", "../secrets.env"}, "env file \"../secrets.env\" cannot escape the project root"},
      {{"good.env", ".env"}, "env file \".env\" does not exist"},
      {{"/etc/hosts"}, "env file \"/etc/hosts\" must be relative"},
      {{" "}, "env file path is required"},
  };
  for (const auto& c : cases) {
    Pipeline p;
    p.EnvFiles = c.files;
    auto st = LoadEnvFiles(p, d.root());
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
}

TEST(EnvFilePath, Validation) {
  struct Case {
    std::string path, message;  // empty message: accepted
  };
  // In " a/../../x " the first ".." cancels a and the second leaves the root; the message quotes
  // the path as written, spaces included, with backslashes doubled. "C:out" has no separator after
  // the drive letter and is not treated as absolute.
  const Case cases[] = {
      {".env", ""},
      {"config/.env.local", ""},
      {"C:out", ""},
      {"", "env file path is required"},
      {"  \t", "env file path is required"},
      {"../secrets.env", "env file \"../secrets.env\" cannot escape the project root"},
      {" a/../../x ", "env file \" a/../../x \" cannot escape the project root"},
      {".mirvek-ci/vars", "env file \".mirvek-ci/vars\" cannot be inside .mirvek-ci"},
      {"/abs.env", "env file \"/abs.env\" must be relative"},
      {"c:\\vars\\.env", "env file \"c:\\\\vars\\\\.env\" must be relative"},
  };
  for (const auto& c : cases) {
    // The result is the error itself, so a true value means the path was rejected, the reverse of
    // ReadEnvFile.
    auto err = ValidateEnvFilePath(c.path);
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.path;
    } else {
      ASSERT_TRUE(err) << c.path;
      EXPECT_EQ(err->message(), c.message);
    }
  }
}

TEST(EnvFilePath, IsEnvFilePath) {
  const std::vector<std::string> listed = {"./custom.vars", "conf\\app.vars"};
  struct Case {
    std::string path;
    bool want;
  };
  // A path counts either by its last element, .env or .env.something in exact case, or by
  // equalling a listed path once both are normalised: "x/../custom.vars" and "./custom.vars" both
  // become custom.vars.
  const Case cases[] = {
      {".env", true},
      {"config/.env.production", true},
      {"a\\.env.local", true},
      {"custom.vars", true},
      {"x/../custom.vars", true},
      {"conf/app.vars", true},
      {"env.txt", false},
      {".ENV", false},
      {".envrc", false},
      {"Custom.vars", false},
      {"other/custom.vars", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEnvFilePath(c.path, listed), c.want) << c.path;
  EXPECT_FALSE(IsEnvFilePath("custom.vars", {}));
}

}  // namespace
