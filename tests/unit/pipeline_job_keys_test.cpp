// The job keys `if` and `timeout` and the step key `artifactsWhen`, from the file text to the
// validation messages (with the lines an editor shows them on) and the plan.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "pipeline/issue_lines.h"
#include "pipeline/load.h"
#include "pipeline/plan_report.h"
#include "pipeline/validation_issues.h"

namespace vrk::pipeline {
namespace {

// A pipeline with one job "j" (line 5) whose job-level lines are `jobLines` (column 8), followed
// by its step "st" with `stepLines` (column 12) after its run line.
std::string pipelineText(const std::vector<std::string>& jobLines,
                         const std::vector<std::string>& stepLines = {}) {
  std::string t =
      "name: p\n"
      "stages:\n"
      "  - name: s\n"
      "    jobs:\n"
      "      - name: j\n";
  // The 8 spaces are a base: a job line may bring more of its own, which is how the matrix test
  // nests its strategy block.
  for (const std::string& l : jobLines) t += "        " + l + "\n";
  t += "        steps:\n"
       "          - name: st\n"
       "            run: echo hi\n";
  for (const std::string& l : stepLines) t += "            " + l + "\n";
  return t;
}

// Holds just the fields the table compares, so expected issues can be written as short brace
// lists.
struct Located {
  std::string path, message;
  int64_t line = 0;
};

// The load error of `text` as the editor shows it: one issue per message, each with its line.
std::vector<Located> problems(const std::string& text) {
  // The text is loaded without a folder behind it. An empty result from this function means the
  // text loaded without error.
  auto loaded = LoadText(text, "mirvek-ci.yaml", kNoFolder, {});
  if (loaded) return {};
  validationOutput out;
  out.Errors = validationIssuesFromError(&loaded.error());
  // Lines are found from each issue's path and message, so the issues must be in out.Errors before
  // this call.
  LocateIssueLines(text, out);
  std::vector<Located> found;
  for (const validationOutputIssue& i : out.Errors) found.push_back({i.Path, i.Message, i.Line});
  return found;
}

TEST(JobKeys, ValidationTable) {
  const std::string J = "stage[0] \"s\" job[0] \"j\"";
  const std::string T = J + " step[0] \"st\"";
  // The step's line moves down with the job lines above it; kStepLine stands for it in the table.
  const int64_t jobLine = 5, kStepLine = -1;
  struct Case {
    const char* name;
    std::vector<std::string> jobLines, stepLines;
    std::vector<Located> want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"all keys valid", {"if: always()", "timeout: 1h30m"}, {"artifactsWhen: on_failure"}, {}},
      {"spaces and quotes", {"if: \" failure() \"", "timeout: \"2s\""}, {"artifactsWhen: \"always\""}, {}},
      {"explicit defaults", {"if: success()"}, {"artifactsWhen: on_success"}, {}},
      {"unknown job condition", {"if: cancelled()"}, {},
       {{J, "invalid if condition \"cancelled()\". Supported conditions: success(), failure(), always()",
         jobLine}}},
      {"expression as condition", {"if: ${{ failure() }}"}, {},
       {{J, "invalid if condition \"${{ failure() }}\". Supported conditions: success(), failure(), always()",
         jobLine}}},
      {"job timeout without unit", {"timeout: 30"}, {}, {{J, "invalid timeout \"30\"", jobLine}}},
      {"zero job timeout", {"timeout: 0"}, {}, {{J, "timeout \"0\" must be positive", jobLine}}},
      {"job timeout too long", {"timeout: 721h"}, {},
       {{J, "timeout \"721h\" is longer than the maximum of 30 days (720h)", jobLine}}},
      {"unknown artifactsWhen", {}, {"artifactsWhen: on_error"},
       {{T, "artifactsWhen must be always, on_success or on_failure, got \"on_error\"", kStepLine}}},
      {"artifactsWhen is case sensitive", {}, {"artifactsWhen: Always"},
       {{T, "artifactsWhen must be always, on_success or on_failure, got \"Always\"", kStepLine}}},
      {"every problem at once", {"if: never", "timeout: soon"}, {"artifactsWhen: sometimes"},
       {{J, "invalid timeout \"soon\"", jobLine},
        {J, "invalid if condition \"never\". Supported conditions: success(), failure(), always()", jobLine},
        {T, "artifactsWhen must be always, on_success or on_failure, got \"sometimes\"", kStepLine}}},
  };
  for (const Case& c : cases) {
    std::vector<Located> want = c.want;
    for (Located& w : want) {
      // With the two job lines of the last case this gives 5 + 2 + 2 = 9: if on 6, timeout on 7,
      // steps on 8, the step on 9.
      if (w.line == kStepLine) w.line = jobLine + static_cast<int64_t>(c.jobLines.size()) + 2;
    }
    const std::vector<Located> got = problems(pipelineText(c.jobLines, c.stepLines));
    // Must be an ASSERT, since the loop below indexes got by the size of want.
    ASSERT_EQ(got.size(), want.size()) << c.name << (got.empty() ? "" : ": " + got[0].message);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].path, want[i].path) << c.name;
      EXPECT_EQ(got[i].message, want[i].message) << c.name;
      EXPECT_EQ(got[i].line, want[i].line) << c.name;
    }
  }
}

TEST(JobKeys, MisplacedKeysAreReadErrorsWithTheirLine) {
  struct Case {
    std::string text, message;
  };
  // The keys sit at the same indentation as valid ones, 8 spaces for a job key and 12 for a step
  // key, so what is missing is the item that should own them. Here the line number is part of the
  // message itself and does not come from LocateIssueLines.
  const std::vector<Case> cases = {
      // A job key before any job, and a step key before any step.
      {"name: p\nstages:\n  - name: s\n    jobs:\n        if: always()\n", "line 5: if defined before job"},
      {"name: p\nstages:\n  - name: s\n        timeout: 5s\n", "line 4: timeout defined before job"},
      {"name: p\nstages:\n  - name: s\n    jobs:\n      - name: j\n            artifactsWhen: always\n",
       "line 6: artifactsWhen defined before step"},
  };
  for (const Case& c : cases) {
    auto loaded = LoadText(c.text, "mirvek-ci.yaml", kNoFolder, {});
    ASSERT_FALSE(loaded.has_value()) << c.text;
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

TEST(JobKeys, ReadIntoTheModelAndKeptByMatrixVariants) {
  // The variants a and b turn the single job into two, and the keys written once must appear on
  // both. The quoted condition carries spaces to show that they are trimmed.
  const std::string text = pipelineText(
      {"if: \" always() \"", "timeout: 90s", "strategy:", "  matrix:", "    a:", "      k: x", "    b:",
       "      k: y"},
      {"artifactsWhen: always"});
  auto loaded = LoadText(text, "mirvek-ci.yaml", kNoFolder, {});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  // Refers into loaded, which has to stay alive while the jobs are read.
  const std::vector<Job>& jobs = loaded->Stages[0].Jobs;
  ASSERT_EQ(jobs.size(), 2u);
  for (const Job& j : jobs) {
    EXPECT_EQ(j.Condition(), "always()") << j.Name;
    // The timeout stays as the text that was written; it is not turned into a number of seconds or
    // another unit.
    EXPECT_EQ(j.Timeout, "90s") << j.Name;
    EXPECT_EQ(j.Steps[0].ArtifactsWhenValue(), "always") << j.Name;
  }
}

TEST(JobKeys, PlanShowsWrittenKeysOnly) {
  auto with = LoadText(pipelineText({"if: failure()", "timeout: 5m"}, {"artifactsWhen: on_failure"}),
                       "mirvek-ci.yaml", kNoFolder, {});
  auto without = LoadText(pipelineText({}), "mirvek-ci.yaml", kNoFolder, {});
  // Both loads must be checked before they are dereferenced to build the plans.
  ASSERT_TRUE(with.has_value() && without.has_value());
  auto a = buildPlanReport(*with);
  auto b = buildPlanReport(*without);
  ASSERT_TRUE(a.has_value() && b.has_value());

  const std::string json = planReportJson(*a);
  // One search string spans both keys, so it also fixes their order, their indentation and that
  // nothing stands between them.
  EXPECT_NE(json.find("\n          \"condition\": \"failure()\",\n          \"timeout\": \"5m\",\n"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"artifactsWhen\": \"on_failure\""), std::string::npos) << json;
  std::ostringstream text;
  WritePlanText(text, *a);
  // Running on to "Steps:" pins the two lines to the job's heading, directly before its step list.
  EXPECT_NE(text.str().find("    Condition: failure()\n    Timeout: 5m\n    Steps:\n"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("        Artifacts when: on_failure\n"), std::string::npos) << text.str();

  // A pipeline without the keys keeps the plan it always had.
  const std::string plain = planReportJson(*b);
  EXPECT_EQ(plain.find("artifactsWhen"), std::string::npos);
  EXPECT_EQ(plain.find("\"timeout\": \"5m\""), std::string::npos);
  std::ostringstream plainText;
  WritePlanText(plainText, *b);
  // The line feed and four spaces tie the search to a job-level line, so the word elsewhere in the
  // plan would not fail the test.
  EXPECT_EQ(plainText.str().find("\n    Condition:"), std::string::npos) << plainText.str();
}

}  // namespace
}  // namespace vrk::pipeline
