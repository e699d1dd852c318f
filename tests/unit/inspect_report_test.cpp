// Build reports in both formats, and the rules for where a report may be written.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "inspect/report.h"
#include "unit/inspect_fixture.h"

namespace vrk::inspect {
namespace {

namespace fs = std::filesystem;
using testing::InspectTest;

// The build is handed to the formatter without being saved. The store passed beside it serves to
// look up other builds.
class ReportTest : public InspectTest {
 protected:
  // A successful build with a parameter, needs, a matrix, outputs, suffixes on step lines and a
  // "|" in places where only Markdown tables and outputs escape it.
  store::Build successBuild() {
    store::Build b = build("ok-1", "success", "2025-03-01T09:30:00Z");
    // The finish time prints as 09:30:01 because the half second is cut, while the duration still
    // reads "1.5s" from the recorded text.
    b.FinishedAt = at("2025-03-01T09:30:01.5Z");
    b.OS = "linux";
    b.Architecture = "amd64";
    b.PipelineFilePath = "mirvek-ci.yaml";
    b.PipelineName = "demo|app";
    // "TOKEN" already holds its masked text here. Both reports print it before "env", as capitals
    // sort before small letters.
    b.Parameters = {{"env", "a|b"}, {"TOKEN", "****"}};
    b.Artifacts = {{.OriginalPath = "dist/app", .StoredPath = "st/dist/app"}};
    store::BuildStage s{.Name = "build", .MaxParallel = 3};
    // The matrix and the outputs hold plain values, so the masking of "API_TOKEN" and
    // "db_password" has to happen while the report is formatted.
    store::BuildJob j{.Name = "compile", .Matrix = {{"API_TOKEN", "t"}, {"os", "linux"}},
                      .Needs = {"lint"}, .Status = "success",
                      .Outputs = {{"db_password", "pw"}, {"ver", "1|2"}}};
    j.Steps.push_back({.Name = "make|all", .Status = "success", .Duration = "1s", .Attempts = 2,
                       .MaxAttempts = 2, .WorkingDir = "src"});
    // A skipped step without a duration, which prints "(-)". Its condition goes before the
    // duration and its cache details after it.
    store::BuildStep c{.Name = "deps", .Status = "skipped", .Condition = "false", .Type = "cache"};
    c.Cache = store::StepCache{.Action = "restore", .Key = "k", .Hit = true};
    j.Steps.push_back(c);
    s.Jobs.push_back(j);
    // A stage without jobs. The text report still lists it, but Markdown writes one heading per
    // job, so there it leaves no trace.
    b.Stages = {s, store::BuildStage{.Name = "empty"}};
    return b;
  }
};

// Compares the whole report, so order, indentation and blank lines are all fixed here. The "|"
// stays unescaped throughout, and the parameters stand before the snapshot, not at the end of the
// fields as in Markdown.
TEST_F(ReportTest, TextSuccess) {
  EXPECT_EQ(formatBuildReport(store_, "text", successBuild()),
            "Build report\n============\n\n"
            "Build ID: ok-1\nPipeline: demo|app\nStatus: success\nResult: success\n"
            "Started: 2025-03-01T09:30:00Z\nFinished: 2025-03-01T09:30:01Z\nDuration: 1.5s\n"
            "OS: linux\nArchitecture: amd64\nPipeline file: mirvek-ci.yaml\n"
            "Parameters:\n  TOKEN=****\n  env=a|b\n"
            "Snapshot ID: -\nLog file: -\nArtifact count: 1\n"
            "\nStages:\n"
            "- build maxParallel=3\n"
            "  - compile needs=lint\n"
            "    Matrix:\n      API_TOKEN=****\n      os=linux\n"
            "    Outputs:\n      db_password=****\n      ver=1|2\n"
            "    - make|all: success (1s) attempts=2/2 workingDir=src\n"
            "    - deps: skipped condition=false (-) cache restore key=k hit=true\n"
            "- empty\n"
            "\nArtifacts:\n- dist/app -> st/dist/app\n");
}

// A "|" is escaped in table cells, where it would end the cell, and in outputs, but not in step
// lines such as "make|all". Stage and job share one heading, the parameters close the table, and
// the job's matrix is not shown.
TEST_F(ReportTest, MarkdownSuccess) {
  EXPECT_EQ(formatBuildReport(store_, "markdown", successBuild()),
            "# Build report\n\n| Field | Value |\n|---|---|\n"
            "| Build ID | ok-1 |\n| Pipeline | demo\\|app |\n| Status | success |\n"
            "| Result | success |\n| Started | 2025-03-01T09:30:00Z |\n"
            "| Finished | 2025-03-01T09:30:01Z |\n| Duration | 1.5s |\n| OS | linux |\n"
            "| Architecture | amd64 |\n| Pipeline file | mirvek-ci.yaml |\n| Snapshot ID | - |\n"
            "| Log file | - |\n| Artifact count | 1 |\n"
            "| Parameter TOKEN | **** |\n| Parameter env | a\\|b |\n"
            "\n## Stages\n"
            "\n### build maxParallel=3 / compile needs=lint\n\n"
            "- Outputs:\n  - `db_password=****`\n  - `ver=1\\|2`\n"
            "- make|all: success (1s) attempts=2/2 workingDir=src\n"
            "- deps: skipped condition=false (-) cache restore key=k hit=true\n"
            "\n## Artifacts\n\n- `dist/app` \u2192 `st/dist/app`\n");
}

TEST_F(ReportTest, EmptyBuildBothFormats) {
  // This date is the zero time, so the start prints as "-". With the duration cleared as well,
  // nothing is left to compute one from.
  store::Build b = build("e", "running", "0001-01-01T00:00:00Z");
  b.Duration.clear();
  // A format name other than "markdown", such as this one, gives the text report. Empty fields
  // keep their line with a dash, but the "Parameters:" heading disappears when there are none.
  EXPECT_EQ(formatBuildReport(store_, "anything", b),
            "Build report\n============\n\nBuild ID: e\nPipeline: demo\nStatus: running\n"
            "Result: running\nStarted: -\nFinished: -\nDuration: -\nOS: -\nArchitecture: -\n"
            "Pipeline file: -\nSnapshot ID: -\nLog file: -\nArtifact count: 0\n"
            "\nStages:\n- none\n\nArtifacts:\n- none\n");
  const std::string md = formatBuildReport(store_, "markdown", b);
  EXPECT_TRUE(md.ends_with("| Artifact count | 0 |\n\n## Stages\n\n- none\n\n## Artifacts\n\n- none\n"))
      << md;
}

// Adds a build with one failed step and one job skipped because of it, which brings in the
// diagnosis, the comparison and the log excerpt.
class FailedReportTest : public ReportTest {
 protected:
  store::Build failedBuild() {
    store::Build b = build("f-2", "failed", "2025-03-01T10:00:00Z");
    b.SnapshotID = "snap-f";
    b.Error = "build failed: stage test";
    // Only the path is set here. Each test decides whether the file exists, and so what the log
    // excerpt shows.
    b.LogFilePath = path("f.log");
    store::BuildStage s{.Name = "test"};
    store::BuildJob j{.Name = "unit", .Matrix = {{"TOKEN", "abc"}}, .Status = "failed"};
    // The error is three spaces: not empty, yet blank. The "Error" field at the top has to look
    // past it to the build's error, while the step line and the diagnosis print it as it is.
    j.Steps.push_back({.Name = "run", .Status = "failed", .Duration = "3s", .Error = "   ",
                       .Attempts = 1, .MaxAttempts = 2, .TimedOut = true, .Timeout = "3s",
                       .WorkingDir = "pkg", .Shell = "bash"});
    s.Jobs.push_back(j);
    store::BuildStage d{.Name = "deploy"};
    d.Jobs.push_back({.Name = "ship", .Status = "skipped", .Skipped = true,
                      .SkipReason = "needs unit, which failed"});
    b.Stages = {s, d};
    return b;
  }
};

TEST_F(FailedReportTest, TextWithDiagnosisAndPreviousBuild) {
  // Same pipeline, an hour earlier, successful and with a snapshot, so it meets every condition
  // for the comparison. It has to be saved, since the formatter finds it through the store.
  store::Build prev = build("ok-0", "success", "2025-03-01T09:00:00Z");
  prev.SnapshotID = "snap-0";
  save(prev);
  // The excerpt keeps the "\r" inside the text and drops the blank line at the end.
  write("f.log", "start\r\nstep failed\n\n");
  // These lines appear twice, among the fields at the top and in the diagnosis, and must read the
  // same in both.
  const std::string block = "Matrix:\n  TOKEN=****\nWorking directory: pkg\nShell: bash\n";
  EXPECT_EQ(formatBuildReport(store_, "text", failedBuild()),
            "Build report\n============\n\n"
            "Build ID: f-2\nPipeline: demo\nStatus: failed\nResult: failed\n"
            "Started: 2025-03-01T10:00:00Z\nFinished: -\nDuration: 1.5s\n"
            "OS: -\nArchitecture: -\nPipeline file: -\n"
            "Snapshot ID: snap-f\nLog file: " + path("f.log") + "\nArtifact count: 0\n"
            "Failed stage: test\nFailed job: unit\nFailed step: run\n" + block +
            "Error: build failed: stage test\n"
            "\nStages:\n- test\n  - unit\n    Matrix:\n      TOKEN=****\n"
            "    - run: failed (3s) attempts=1/2 workingDir=pkg shell=bash\n      Error:    \n"
            "- deploy\n  - ship\n    Skip reason: needs unit, which failed\n"
            "\nArtifacts:\n- none\n"
            "\nDiagnosis:\nFailed stage: test\nFailed job: unit\nFailed step: run\n" + block +
            "Step error:    \nAttempts: 1/2\nTimed out: yes\nTimeout: 3s\n"
            "Impacted jobs skipped due to dependency failure:\n  - ship\n"
            "Build-level error: build failed: stage test\n"
            "Comparison with previous successful build:\nPrevious successful build: ok-0\n"
            "\nLog excerpt (last 40 lines):\nstart\r\nstep failed\n");
}

// Nothing is saved and no log path is set. Both gaps must turn into a line of the report, "none
// available" and a warning, instead of stopping it.
TEST_F(FailedReportTest, MarkdownWithoutLogOrPreviousBuild) {
  store::Build b = failedBuild();
  b.LogFilePath.clear();
  // The same error is escaped in the table row but printed plainly in the step list and in the
  // diagnosis.
  b.Stages[0].Jobs[0].Steps[0].Error = "exit | 1";
  b.Stages[0].Jobs[0].Steps[0].TimedOut = false;
  b.Stages[0].Jobs[0].Steps[0].Timeout.clear();
  // With no attempts counted, the step line still shows "attempts=0/2" because more than one is
  // allowed, but the diagnosis leaves its attempts line out.
  b.Stages[0].Jobs[0].Steps[0].Attempts = 0;
  const std::string md = formatBuildReport(store_, "markdown", b);
  // Begins at the failed stage, as the rows before it are covered by the other Markdown test.
  // Matrix, working folder and shell are not table rows here; they appear only in the diagnosis.
  const std::string tail =
      "| Failed stage | test |\n| Failed job | unit |\n| Failed step | run |\n"
      "| Error | exit \\| 1 |\n"
      "\n## Stages\n"
      "\n### test / unit\n\n- run: failed (3s) attempts=0/2 workingDir=pkg shell=bash\n"
      "  - Error: exit | 1\n"
      "\n### deploy / ship\n\n- Skip reason: needs unit, which failed\n"
      "\n## Artifacts\n\n- none\n"
      "\n## Diagnosis\n\n- Failed stage: test\n- Failed job: unit\n- Failed step: run\n"
      "Matrix:\n  TOKEN=****\n- Working directory: pkg\n- Shell: bash\n"
      "- Step error: exit | 1\n"
      "- Impacted jobs skipped due to dependency failure:\n  - ship\n"
      "- Build-level error: build failed: stage test\n"
      "- Comparison with previous successful build: none available\n"
      "\nLog excerpt (last 40 lines):\nWarning: log file path is not recorded\n";
  EXPECT_TRUE(md.ends_with(tail)) << md;
}

// With the step error blank and the build error empty, the field at the top ends in a dash. A log
// of nothing but line ends counts as empty and gets its own note, unlike a log that was never
// recorded.
TEST_F(FailedReportTest, BlankStepErrorFallsBackAndEmptyLog) {
  store::Build b = failedBuild();
  b.Error = "";
  write("f.log", "\n\n");
  const std::string text = formatBuildReport(store_, "text", b);
  // Including the shell line ties the match to the fields at the top; in the diagnosis that line
  // is followed by "Step error".
  EXPECT_NE(text.find("Shell: bash\nError: -\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("Build-level error: -\nComparison with previous successful build:\n"
                             "No previous successful build with snapshot was found for "
                             "comparison.\n\nLog excerpt (last 40 lines):\n(log file is empty)\n"))
      << text;
}

// The path is cleaned as text first and judged afterwards: "sub/../r.txt" passes as "r.txt"
// although "sub" does not exist, and "x/../.mirvek-ci" is caught as the data folder. Names are
// compared whole, so ".mirvek-ci-report.txt" is allowed despite the shared beginning.
TEST_F(InspectTest, OutputPathRules) {
  struct Case {
    const char* path;
    const char* result;  // the cleaned path, or the error
  } cases[] = {
      {"docs/build.md", "docs/build.md"},
      {"sub/../r.txt", "r.txt"},
      {"./a//b.txt", "a/b.txt"},
      {".mirvek-ci-report.txt", ".mirvek-ci-report.txt"},
      {"/tmp/r.txt", "unsafe output path \"/tmp/r.txt\": path must be relative to the project root"},
      {"../r.txt", "unsafe output path \"../r.txt\": path must not escape the project root"},
      {".", "unsafe output path \".\": path must not escape the project root"},
      {"a/../..", "unsafe output path \"a/../..\": path must not escape the project root"},
      {".mirvek-ci/r.txt", "unsafe output path \".mirvek-ci/r.txt\": path must not be inside .mirvek-ci"},
      {"x/../.mirvek-ci", "unsafe output path \"x/../.mirvek-ci\": path must not be inside .mirvek-ci"},
  };
  for (const Case& c : cases) {
    auto r = safeReportOutputPath(c.path, dir_);
    // One column serves both outcomes. A success gives the cleaned path, while an error quotes the
    // path as it was typed.
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.path;
  }
}

// As text, these paths all obey the rules above, so only following the links on disk can tell them
// apart.
TEST_F(InspectTest, OutputPathThroughLinks) {
  fs::create_directories(path(".mirvek-ci/builds"));
  fs::create_directories(path("real"));
  // The project folder was made inside TempDir, so this link leads to its parent and out of the
  // project.
  fs::create_directory_symlink(::testing::TempDir(), path("out"));
  fs::create_directory_symlink(path(".mirvek-ci"), path("data"));
  fs::create_directory_symlink(path("real"), path("inside"));
  // Here the last part of the path is itself a link. Checking just the parent folder would accept
  // it, and writing the report would then go through to the target.
  fs::create_symlink("/etc/passwd", path("file-link.txt"));
  struct Case {
    const char* path;
    const char* result;
  } cases[] = {
      {"out/r.txt", "unsafe output path \"out/r.txt\": path must not escape the project root"},
      {"data/r.txt", "unsafe output path \"data/r.txt\": path must not be inside .mirvek-ci"},
      {"file-link.txt", "unsafe output path \"file-link.txt\": path must not escape the project root"},
      {"inside/new/r.txt", "inside/new/r.txt"},
  };
  // In the last row "new" does not exist yet, and the path is still accepted because the part that
  // exists stays inside the project. The result keeps the link's name instead of the folder it
  // points to.
  for (const Case& c : cases) {
    auto r = safeReportOutputPath(c.path, dir_);
    EXPECT_EQ(r ? *r : r.error().message(), c.result) << c.path;
  }
}

}  // namespace
}  // namespace vrk::inspect
