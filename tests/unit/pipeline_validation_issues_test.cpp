/*
 * Checks how validation errors become structured issues and then JSON. A line of text is split
 * into path and message, the message yields a code and, when it opens with a line number, a
 * position, and the issues end up in separate error and warning lists. Table-driven cases exercise
 * the helpers one at a time, then FromErrors runs them together on real Error values. A fixture
 * with a temporary directory covers reading a pipeline name from disk, which is independent of the
 * issue code.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pipeline/validation_issues.h"
#include "pipeline/load.h"

namespace vrk::pipeline {
namespace {

TEST(ValidationIssues, SplitLine) {
  struct Case {
    std::string line, path, message;
  };
  const std::vector<Case> cases = {
      {"stages[0].jobs[1].steps[0].run: bad ref", "stages[0].jobs[1].steps[0].run", "bad ref"},
      {"stage[0] \"build\" job[1] \"x\": name is required", "stage[0] \"build\" job[1] \"x\"",
       "name is required"},
      {"parameters.x: oops", "parameters.x", "oops"},
      {"pipeline: thing: more", "pipeline", "thing: more"},
      {"stagesX: y", "stagesX", "y"},
      {"parameter \"a\": name must match", "", "parameter \"a\": name must match"},
      {"job \"a\": matrix must contain at least one variant", "",
       "job \"a\": matrix must contain at least one variant"},
      {"line 12: unsupported or misplaced YAML: x", "", "line 12: unsupported or misplaced YAML: x"},
      {"pipeline.name is required", "", "pipeline.name is required"},
      {": leading", "", ": leading"},
      {"x.y:no space", "", "x.y:no space"},
      {"invalid shell \"zsh\". Supported shells: default, cmd", "invalid shell \"zsh\". Supported shells",
       "default, cmd"},
      {"a: b. c: d", "", "a: b. c: d"},
  };
  for (const Case& c : cases) {
    auto [path, message] = splitValidationLine(c.line);
    EXPECT_EQ(path, c.path) << c.line;
    EXPECT_EQ(message, c.message) << c.line;
  }
}

TEST(ValidationIssues, Code) {
  // A code is at most the first five words, lowercased and joined with underscores. Punctuation is
  // dropped inside words, so "mirvek-ci.yaml" becomes "mirvek-ciyaml" with its hyphen kept, and a
  // token made only of punctuation adds no word.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"name is required", "name_is_required"},
      {"line 12: unsupported or misplaced YAML: x", "line_12_unsupported_or_misplaced"},
      {"mirvek-ci.yaml does not exist", "mirvek-ciyaml_does_not_exist"},
      {"invalid timeout \"soon\"", "invalid_timeout_soon"},
      {"Unsupported pipeline schema 'v2'.", "unsupported_pipeline_schema_v2"},
      {"  spaced\tout   words (here) [x] ", "spaced_out_words_here_x"},
      {"one", "one"},
      {"", ""},
      {"\"\" . ,", ""},
  };
  for (const auto& [message, code] : cases) EXPECT_EQ(validationCode(message), code) << message;
}

TEST(ValidationIssues, IssueFromParts) {
  struct Case {
    std::string message;
    int64_t line;
  };
  // A position needs "line" or "Line", a number and a colon. Anything else, including a number too
  // large for int64_t, gives 0 and must not fail.
  const std::vector<Case> cases = {
      {"line 12: unsupported or misplaced YAML: x", 12},
      {"Line 3: something", 3},
      {"line 7 without colon", 0},
      {"line x: nope", 0},
      {"line : nope", 0},
      {"lines 4: nope", 0},
      {"name is required", 0},
      {"line 99999999999999999999999: too big", 0},
  };
  for (const Case& c : cases) {
    const validationOutputIssue issue = validationIssueFromParts("p", c.message);
    EXPECT_EQ(issue.Line, c.line) << c.message;
    // Only the line is known from the text, so the column is 1 when there is a line and 0
    // otherwise.
    EXPECT_EQ(issue.Column, c.line != 0 ? 1 : 0) << c.message;
    EXPECT_EQ(issue.Path, "p");
    // The line prefix is read but not removed from the message.
    EXPECT_EQ(issue.Message, c.message);
    EXPECT_EQ(issue.Code, validationCode(c.message));
  }
}

TEST(ValidationIssues, FromErrors) {
  EXPECT_TRUE(validationIssuesFromError(nullptr).empty());

  // A list of validation messages: each message unchanged, in order.
  const Error list = pipeline::MakeValidationErrors(
      {"parameter \"1x\": name must match ^[A-Za-z_][A-Za-z0-9_]*$",
       "stage[0] \"b\" job[0] \"j\" step[0] \"s\": invalid timeout \"x\"", "pipeline.name is required"});
  auto issues = validationIssuesFromError(&list);
  ASSERT_EQ(issues.size(), 3u);
  // The quoted parameter prefix is not a path, so this message keeps its full text.
  EXPECT_EQ(issues[0].Path, "");
  EXPECT_EQ(issues[1].Path, "stage[0] \"b\" job[0] \"j\" step[0] \"s\"");
  EXPECT_EQ(issues[1].Message, "invalid timeout \"x\"");
  EXPECT_EQ(issues[2].Message, "pipeline.name is required");

  // A single message that itself looks like a list item stays whole.
  const Error one = pipeline::MakeValidationErrors({"- odd: message"});
  issues = validationIssuesFromError(&one);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].Message, "- odd: message");

  // Other errors are split from their text.
  const Error missing("validation failed: mirvek-ci.yaml does not exist", ErrorKind::NotExist);
  issues = validationIssuesFromError(&missing);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].Message, "mirvek-ci.yaml does not exist");
  EXPECT_EQ(issues[0].Code, "mirvek-ciyaml_does_not_exist");

  // The heading and blank lines yield no issue, and the dash and surrounding spaces are trimmed
  // from the rest, leaving two issues.
  const Error text("validation failed:\n  - a.b: first\n\n  -   second  \n   \n");
  issues = validationIssuesFromError(&text);
  ASSERT_EQ(issues.size(), 2u);
  EXPECT_EQ(issues[0].Path, "a.b");
  EXPECT_EQ(issues[0].Message, "first");
  EXPECT_EQ(issues[1].Message, "second");

  const Error reader("line 4: env key is required");
  issues = validationIssuesFromError(&reader);
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(issues[0].Line, 4);
  EXPECT_EQ(issues[0].Column, 1);

  // Wrapping keeps the messages reachable.
  const Error wrapped = Error::Quiet(list);
  EXPECT_EQ(validationIssuesFromError(&wrapped).size(), 3u);
}

class NameFromFile : public ::testing::Test {
 protected:
  // The process id keeps test processes running at the same time out of each other's directory.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vrk-cli-name-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& content) {
    const auto p = dir_ / "p.yaml";
    // Binary mode keeps the "\r\n" case byte for byte. The temporary stream closes at the end of
    // this statement, so the content is on disk before the path is returned. Each call overwrites
    // the same file.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(NameFromFile, Cases) {
  // The expected names follow from a line scan rather than a YAML parse: the first line that
  // starts with "name:" after indentation wins, even when nested. "- name: item" does not match, a
  // trailing comment stays in the value, and both quote kinds are stripped along with spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"schema: mirvek/v1\nname: hello\n", "hello"},
      {"name: \"quoted\"\n", "quoted"},
      {"name: 'single'\n", "single"},
      {"name:  ' \"mixed\" '  \n", "mixed"},
      {"parameters:\n  - name: item\nname: later\n", "later"},
      {"  name: indented\nname: top\n", "indented"},
      {"name: x # comment\n", "x # comment"},
      {"names: no\n", ""},
      {"# name: commented\nname: real\n", "real"},
      {"name:\n", ""},
      {"name: crlf\r\n", "crlf"},
      {"", ""},
  };
  for (const auto& [content, want] : cases) {
    EXPECT_EQ(pipelineNameFromFile(write(content)), want) << content;
  }
  // A missing file and a directory both give an empty name instead of an exception.
  EXPECT_EQ(pipelineNameFromFile((dir_ / "missing.yaml").string()), "");
  EXPECT_EQ(pipelineNameFromFile(dir_.string()), "");
}

TEST(ValidationIssues, Json) {
  validationOutput ok;
  ok.Valid = true;
  ok.PipelineFile = "mirvek-ci.yaml";
  ok.Pipeline = "a<b";
  EXPECT_EQ(validationOutputJson(ok),
            "{\n  \"valid\": true,\n  \"pipelineFile\": \"mirvek-ci.yaml\",\n  \"pipeline\": "
            "\"a\\u003cb\",\n  \"errors\": [],\n  \"warnings\": []\n}");

  // Valid is left unset here, so the expected false also checks its default.
  validationOutput bad;
  bad.PipelineFile = "mirvek-ci.yaml";
  bad.Errors = {validationIssueFromParts("", "line 2: x"), validationIssueFromParts("s.p", "m")};
  bad.Warnings = {validationIssueFromParts("", "w")};
  EXPECT_EQ(validationOutputJson(bad),
            "{\n"
            "  \"valid\": false,\n"
            "  \"pipelineFile\": \"mirvek-ci.yaml\",\n"
            "  \"pipeline\": \"\",\n"
            "  \"errors\": [\n"
            "    {\n"
            "      \"line\": 2,\n"
            "      \"column\": 1,\n"
            "      \"path\": \"\",\n"
            "      \"message\": \"line 2: x\",\n"
            "      \"code\": \"line_2_x\"\n"
            "    },\n"
            "    {\n"
            "      \"path\": \"s.p\",\n"
            "      \"message\": \"m\",\n"
            "      \"code\": \"m\"\n"
            "    }\n"
            "  ],\n"
            "  \"warnings\": [\n"
            "    {\n"
            "      \"path\": \"\",\n"
            "      \"message\": \"w\",\n"
            "      \"code\": \"w\"\n"
            "    }\n"
            "  ]\n"
            "}");
}

}  // namespace
}  // namespace vrk::pipeline
