// Per-node logs: naming, lookup, the summary texts, the section cutting that rebuilds a step's log
// from the run log, and the atomic replacement of a node's file.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "server/node_logs.h"
#include "unit/temp_tree.h"

namespace vrk::server {
namespace {

using test_support::TempTree;

// The parse result is used unchecked, so this is only for literals known to be valid RFC 3339.
Time at(const char* text) { return *ParseRFC3339(text); }

// Only fills in the paths and creates no folder. Log references such as "logs/nodes/B1/x.log" are
// relative to DataRoot.
PipelineRuntimePaths pathsIn(const TempTree& t) {
  PipelineRuntimePaths p;
  p.ProjectRoot = t.root();
  p.PipelineRoot = t.path("pipelines/ci");
  p.Definition = t.path("pipelines/ci/pipeline.yaml");
  p.DataRoot = t.path("pipelines/ci/.mirvek-ci");
  return p;
}

// Type, ID and LogFile stay empty here, because AssignNodeLogs is what fills them.
store::BuildStep step(std::string name, std::string status) {
  store::BuildStep k;
  k.Name = std::move(name);
  k.Status = std::move(status);
  return k;
}

// One stage "build" with job "one" (steps a, b) and job "two" (steps c, d), ids not yet assigned.
store::Build twoJobBuild() {
  store::Build b;
  // B1 turns up again in every expected reference, as the folder logs/nodes/B1.
  b.BuildID = "B1";
  b.LogFile = "logs/B1.log";
  b.Status = "running";
  store::BuildStage s;
  s.Name = "build";
  s.Status = "queued";
  store::BuildJob one;
  one.Name = "one";
  one.Status = "queued";
  one.Steps = {step("a", "queued"), step("b", "queued")};
  // Job two starts as a copy of one and keeps its queued status; the name and steps are replaced
  // below.
  store::BuildJob two = one;
  two.Name = "two";
  two.Steps = {step("c", "queued"), step("d", "skipped")};
  // The condition is kept among the step's details, from where AssignNodeLogs takes it as the skip
  // reason.
  two.Steps[1].Details["condition"] = "never()";
  s.Jobs = {one, two};
  b.Stages = {s};
  return b;
}

// Lists each stage, then each of its jobs followed by that job's steps. For twoJobBuild this gives
// 1 + 2 + 4 = 7 references.
std::vector<std::string> refsOf(const store::Build& b) {
  std::vector<std::string> refs;
  for (const auto& s : b.Stages) {
    refs.push_back(s.LogFile);
    for (const auto& j : s.Jobs) {
      refs.push_back(j.LogFile);
      for (const auto& k : j.Steps) refs.push_back(k.LogFile);
    }
  }
  return refs;
}

TEST(NodeLogs, AssignGivesEveryNodeItsIdParentTypeAndReference) {
  store::Build b = twoJobBuild();
  b.Stages[0].Jobs[1].ID = "custom-job";  // a given id is kept and names its children
  // A type already present on a step is replaced: "run" has to come out as "step" below.
  b.Stages[0].Jobs[0].Steps[0].Type = "run";
  AssignNodeLogs(b);
  // FullLogFile was empty and takes the value of LogFile.
  EXPECT_EQ(b.FullLogFile, "logs/B1.log");
  EXPECT_EQ(b.NodeLogsVersion, 1);
  const auto& s = b.Stages[0];
  EXPECT_EQ(s.ID, "stage-000");
  EXPECT_EQ(s.Type, "stage");
  EXPECT_EQ(s.LogFile, "logs/nodes/B1/stage-000.log");
  EXPECT_EQ(s.Jobs[0].ID, "stage-000-job-000");
  EXPECT_EQ(s.Jobs[0].ParentID, "stage-000");
  EXPECT_EQ(s.Jobs[0].Type, "job");
  // Numbers count from zero and have three digits, so the second step of the first job ends in
  // step-001. Each id is its parent's id plus the node's own part.
  EXPECT_EQ(s.Jobs[0].Steps[1].ID, "stage-000-job-000-step-001");
  EXPECT_EQ(s.Jobs[0].Steps[1].ParentID, "stage-000-job-000");
  EXPECT_EQ(s.Jobs[0].Steps[0].Type, "step");
  EXPECT_EQ(s.Jobs[0].Steps[1].LogFile, "logs/nodes/B1/stage-000-job-000-step-001.log");
  EXPECT_EQ(s.Jobs[1].ID, "custom-job");
  EXPECT_EQ(s.Jobs[1].Steps[0].ID, "custom-job-step-000");
  EXPECT_EQ(s.Jobs[1].Steps[0].ParentID, "custom-job");
  // A step skipped before the run takes its condition as the reason.
  EXPECT_EQ(s.Jobs[1].Steps[1].SkippedReason, "never()");
  EXPECT_EQ(s.Jobs[0].Steps[0].SkippedReason, "");

  // A second call must leave values that are already there alone, so a record with its own full
  // log and version 2 keeps both.
  b.FullLogFile = "logs/other.log";
  b.NodeLogsVersion = 2;
  AssignNodeLogs(b);
  EXPECT_EQ(b.FullLogFile, "logs/other.log");
  EXPECT_EQ(b.NodeLogsVersion, 2);
}

TEST(NodeLogs, InitializeCreatesEveryFileEmptyAndRefusesBadReferences) {
  {
    TempTree t;
    store::Build b = twoJobBuild();
    AssignNodeLogs(b);
    ASSERT_TRUE(InitializeNodeLogFiles(pathsIn(t), b));
    const auto refs = refsOf(b);
    // The fixed count also keeps the loop below from passing on an empty list.
    ASSERT_EQ(refs.size(), 7u);
    for (const auto& ref : refs) {
      const std::string file = pathsIn(t).DataRoot + "/" + ref;
      ASSERT_TRUE(std::filesystem::is_regular_file(file)) << ref;
      EXPECT_EQ(std::filesystem::file_size(file), 0u) << ref;
    }
  }
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers that edit the build
    // passed in.
    void (*spoil)(store::Build&);
    const char* message;
  };
  const Case cases[] = {
      {"repeated", [](store::Build& b) { b.Stages[0].Jobs[1].LogFile = b.Stages[0].LogFile; },
       "invalid duplicate node log path \"logs/nodes/B1/stage-000.log\""},
      {"empty", [](store::Build& b) { b.Stages[0].Jobs[0].Steps[1].LogFile = ""; },
       "invalid duplicate node log path \"\""},
      {"the run log", [](store::Build& b) { b.Stages[0].Jobs[0].LogFile = b.FullLogFile; },
       "invalid duplicate node log path \"logs/B1.log\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own folder and build, so neither files nor edits of an earlier case can
    // affect the check that nothing was written.
    TempTree t;
    store::Build b = twoJobBuild();
    AssignNodeLogs(b);
    // The edit comes after AssignNodeLogs, since it replaces a reference that call has just given
    // out.
    c.spoil(b);
    Status st = InitializeNodeLogFiles(pathsIn(t), b);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    // Checked before anything is written.
    EXPECT_FALSE(std::filesystem::exists(pathsIn(t).DataRoot + "/logs/nodes/B1"));
  }
}

TEST(NodeLogs, LookupOfNodeIds) {
  store::Build b = twoJobBuild();
  AssignNodeLogs(b);
  b.Status = "failed";
  b.Stages[0].Status = "failed";
  b.Stages[0].DurationMs = 900;
  b.Stages[0].Jobs[0].Steps[1].Status = "failed";
  b.Stages[0].Jobs[0].Steps[1].DurationMs = 250;
  b.Stages[0].Jobs[1].Steps[0].LogFile = "";  // a node without a file
  // A node whose own id would climb out of the folder is never served, even when recorded.
  b.Stages[0].Jobs[1].Steps[1].ID = "../x";

  struct Case {
    const char* id;
    const char* ref;
    const char* type;
    const char* name;
    const char* status;
    int64_t ms;
    bool found;
  };
  // A known step without a file still reports its type, name and status, with Found false. An
  // unknown id, or one containing a path separator, gives back nothing but empty fields.
  const Case cases[] = {
      {"", "logs/B1.log", "run", "Full run log", "failed", 0, true},
      {"full-run", "logs/B1.log", "run", "Full run log", "failed", 0, true},
      {"stage-000", "logs/nodes/B1/stage-000.log", "stage", "build", "failed", 900, true},
      {"stage-000-job-001", "logs/nodes/B1/stage-000-job-001.log", "job", "two", "queued", 0, true},
      {"stage-000-job-000-step-001", "logs/nodes/B1/stage-000-job-000-step-001.log", "step", "b",
       "failed", 250, true},
      {"stage-000-job-001-step-000", "", "step", "c", "queued", 0, false},
      {"../x", "", "", "", "", 0, false},
      {"a/b", "", "", "", "", 0, false},
      {"a\\b", "", "", "", "", 0, false},
      {"stage-009", "", "", "", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    NodeLogLookup r = LogReferenceForNode(b, c.id);
    EXPECT_EQ(r.Found, c.found);
    EXPECT_EQ(r.LogFile, c.ref);
    EXPECT_EQ(r.Type, c.type);
    EXPECT_EQ(r.Name, c.name);
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.DurationMs, c.ms);
  }
  // The whole run's log: "logFile", else "log_file_path", else the conventional name.
  b.LogFile = "";
  b.LogFilePath = "logs/legacy.log";
  // FullLogFile still holds logs/B1.log from AssignNodeLogs, yet the legacy path is returned, so
  // that field does not come before LogFilePath.
  EXPECT_EQ(LogReferenceForNode(b, "full-run").LogFile, "logs/legacy.log");
  b.LogFilePath = "";
  EXPECT_EQ(LogReferenceForNode(b, "").LogFile, "logs/B1.log");
}

TEST(NodeLogs, ExtractBetweenMarkers) {
  // The header of build2 comes before that of build on purpose: one marker is the beginning of the
  // other. The blank tail tests the trimming.
  const std::string log =
      "head\n== Stage: build2 ==\nfirst\n-- Job: j --\nx\n== Stage: build ==\nsecond\n  \n";
  struct Case {
    const char* start;
    std::vector<std::string> ends;
    const char* want;
  };
  const Case cases[] = {
      // "build" is first found as the prefix of build2's header, so its section starts there.
      {"== Stage: build", {}, "== Stage: build2 ==\nfirst\n-- Job: j --\nx\n== Stage: build ==\nsecond"},
      {"== Stage: build2", {"== Stage: build"}, "== Stage: build2 ==\nfirst\n-- Job: j --\nx"},
      // The nearest of several end markers wins.
      {"== Stage: build2", {"== Stage: build ==", "-- Job: j"}, "== Stage: build2 ==\nfirst"},
      // An end marker is looked for only after the start marker itself.
      {"-- Job: j", {"-- Job"}, "-- Job: j --\nx\n== Stage: build ==\nsecond"},
      {"== Stage: deploy", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    // The result includes the start header, leaves out the end marker and loses trailing white
    // space, so "second\n  \n" ends as "second". A start marker that is not found gives "".
    EXPECT_EQ(ExtractBetween(log, c.start, c.ends), c.want);
  }
}

TEST(NodeLogs, NodeTimeText) {
  using std::chrono::hours;
  using std::chrono::minutes;
  struct Case {
    const char* time;
    std::chrono::seconds offset;
    const char* want;
  };
  // The offset is added before the date is split up, so 23:30 on 31 December plus one hour prints
  // as 1/1/2026, 12:30:00 AM. With 330 minutes, 10:59:59.9 becomes 16:29:59.9 and prints as
  // 4:29:59 PM, without the fraction. Hour 0 and hour 12 both print as 12.
  const Case cases[] = {
      {"2025-03-07T21:05:02Z", hours(0), "3/7/2025, 9:05:02 PM"},
      {"2025-03-07T00:00:05Z", hours(0), "3/7/2025, 12:00:05 AM"},
      {"2025-03-07T12:00:00Z", hours(0), "3/7/2025, 12:00:00 PM"},
      {"2025-12-31T23:30:00Z", hours(1), "1/1/2026, 12:30:00 AM"},
      {"2025-03-07T02:00:00Z", hours(-5), "3/6/2025, 9:00:00 PM"},
      {"2025-11-20T10:59:59.9Z", minutes(330), "11/20/2025, 4:29:59 PM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(FormatNodeTimeIn(at(c.time), c.offset), c.want);
  }
  // An absent time is an empty text and not an error; the summary of a stage that has not started
  // relies on this.
  EXPECT_EQ(FormatNodeTimeIn(std::nullopt, hours(0)), "");
  EXPECT_EQ(FormatNodeTime(std::nullopt), "");
}

TEST(NodeLogs, StageAndJobSummaries) {
  store::Build b = twoJobBuild();
  store::BuildStage& s = b.Stages[0];
  s.Status = "failed";
  s.StartedAt = at("2025-03-07T21:05:02Z");
  s.FinishedAt = at("2025-03-07T21:06:00Z");
  // The expected times come from FormatNodeTime itself, so the check holds whatever offset that
  // function applies.
  EXPECT_EQ(StageNodeLog(s),
            "Stage name: build\n\nJobs:\n- one\n  Steps:\n  - a\n  - b\n\n- two\n  Steps:\n  - c\n"
            "  - d\n\nStage status: failed\nStart time: " +
                FormatNodeTime(s.StartedAt) + "\nFinish time: " + FormatNodeTime(s.FinishedAt) +
                "\nResult: Condition was met.\n");
  s.FinishedAt.reset();
  s.StartedAt.reset();
  s.Status = "running";
  // Without times the start line stays, with nothing after the colon, while the finish line
  // disappears.
  EXPECT_EQ(StageNodeLog(s),
            "Stage name: build\n\nJobs:\n- one\n  Steps:\n  - a\n  - b\n\n- two\n  Steps:\n  - c\n"
            "  - d\n\nStage status: running\nStart time: \nResult: Condition was met.\n");
  s.Status = "skipped";
  // A skipped stage loses its job list, status and times; only the two lines are left.
  EXPECT_EQ(StageNodeLog(s), "Stage skipped\nResult: Condition was not met.\n");

  store::BuildJob& j = s.Jobs[0];
  j.Status = "success";
  // The job has no times set and its text has no time lines at all, unlike the stage above with
  // its empty start line.
  EXPECT_EQ(JobNodeLog(j),
            "Job name: one\n\nSteps:\n- a\n- b\n\nJob status: success\nResult: Condition was met.\n");
  j.Status = "skipped";
  EXPECT_EQ(JobNodeLog(j), "Job skipped\nResult: Condition was not met.\n");
  // An ordinary skip reason is not printed, and the text stays the general one.
  j.SkipReason = "needs failed";
  EXPECT_EQ(JobNodeLog(j), "Job skipped\nResult: Condition was not met.\n");
  // A job a rerun took over names the build it succeeded in.
  j.SkipReason = "Succeeded in build 20261218-010203.000000001.";
  EXPECT_EQ(JobNodeLog(j), "Job skipped\nResult: Succeeded in build 20261218-010203.000000001.\n");
}

TEST(NodeLogs, NormalizeAndFirstNonEmpty) {
  // A step header is rewritten only at the start of a line, after leading blanks are dropped; the
  // same words after "out" stay. The blank lines at the end shrink to one newline.
  EXPECT_EQ(NormalizeNodeLog("  > Step: a\nout > Step: a\n< Step completed in 1s\n\n", "step", "a",
                             "dir", "why"),
            "Starting step: a\nout > Step: a\n< Step completed in 1s\n");
  // The job header is rewritten too, although the node is a stage.
  EXPECT_EQ(NormalizeNodeLog("== Stage: s ==\n-- Job: s --\nx", "stage", "s", "", ""),
            "Starting stage: s\nStarting job: s\nx\n");
  // Even an empty text ends in a newline, so the normalised form is never zero bytes long.
  EXPECT_EQ(NormalizeNodeLog("", "step", "a", "", ""), "\n");
  // Entries of nothing but white space count as empty. When no entry is left the answer is "not
  // recorded", also for an empty list.
  EXPECT_EQ(FirstNonEmptyString({"", " \t\n", "x", "y"}), "x");
  EXPECT_EQ(FirstNonEmptyString({" "}), "not recorded");
  EXPECT_EQ(FirstNonEmptyString({}), "not recorded");
}

// The folder must exist, because the iterator throws otherwise. rfind with position 0 tests
// whether the name begins with the prefix.
std::vector<std::string> tempLeftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".node-log-", 0) == 0) found.push_back(e.path());
  }
  return found;
}

TEST(NodeLogs, ManagedLogReplacesTheFileCleanedAndLeavesNoTemporaryFile) {
  TempTree t;
  const PipelineRuntimePaths p = pathsIn(t);
  const std::string ref = "logs/nodes/B1/stage-000.log";
  // The first text is longer than the second, so writing over it in place without truncating would
  // leave old characters behind the new ones.
  ASSERT_TRUE(WriteManagedLog(ref, "old text that is longer\n", p));
  ASSERT_TRUE(WriteManagedLog(ref, "\x1b[31mred\x1b[0m\r\nnext\x07\n", p));
  // The colour codes, the carriage return and the bell character are gone, while line breaks
  // remain.
  EXPECT_EQ(t.read("pipelines/ci/.mirvek-ci/" + ref), "red\nnext\n");
  // The mask limits the comparison to the permission bits: the owner may write and everyone may
  // read.
  EXPECT_EQ(std::filesystem::status(p.DataRoot + "/" + ref).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms(0644));

  // From pipelines/ci/.mirvek-ci two steps up lead to pipelines, so that is where the escaped file
  // would appear.
  Status outside = WriteManagedLog("../../escape.log", "x", p);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "invalid pipeline log reference");
  EXPECT_FALSE(std::filesystem::exists(t.path("pipelines/escape.log")));

  // A target that cannot be replaced (a folder) fails, and the temporary file goes with it.
  t.mkdir("pipelines/ci/.mirvek-ci/logs/nodes/B1/busy.log/inner");
  // busy.log is a folder with another folder inside, which a file cannot replace.
  EXPECT_FALSE(WriteManagedLog("logs/nodes/B1/busy.log", "x", p));
  EXPECT_TRUE(tempLeftovers(p.DataRoot).empty());
}

// A finished record of twoJobBuild: a ran and kept its file, b ran but its file stayed empty,
// c failed without a file, d was skipped; job two was skipped as a whole.
store::Build finishedBuild() {
  store::Build b = twoJobBuild();
  // The references are given while c is still queued, so d is the only step whose condition
  // becomes a skip reason here.
  AssignNodeLogs(b);
  b.Status = "failed";
  auto& s = b.Stages[0];
  s.Status = "failed";
  s.StartedAt = at("2025-03-07T21:05:02Z");
  s.FinishedAt = at("2025-03-07T21:05:09Z");
  s.Jobs[0].Status = "failed";
  s.Jobs[0].Steps[0].Status = "success";
  s.Jobs[0].Steps[1].Status = "failed";
  s.Jobs[1].Status = "skipped";
  s.Jobs[1].Steps[0].Status = "skipped";
  s.Jobs[1].Steps[1].Status = "skipped";
  return b;
}

// Step b has no completion line, so its section has to end at the header of job two. Steps c and d
// have no header here at all.
constexpr char kRunLog[] =
    "Build ID: B1\n\n== Stage: build ==\n-- Job: one --\n> Step: a\nfrom a\n< Step completed in 1s\n"
    "> Step: b\nfrom b\nAttempt 1/1 failed: exit status 1\n-- Job: two --\nSkipped\n";

TEST(NodeLogs, FinalWriteKeepsStepFilesAndFillsTheRestFromTheRunLog) {
  TempTree t;
  const PipelineRuntimePaths p = pathsIn(t);
  store::Build b = finishedBuild();
  // Creates every node file empty, so that b's file exists with no text, as after a run that wrote
  // nothing to it.
  ASSERT_TRUE(InitializeNodeLogFiles(p, b));
  t.write("pipelines/ci/.mirvek-ci/logs/B1.log", kRunLog);
  auto file = [&](const std::string& ref) { return t.read("pipelines/ci/.mirvek-ci/" + ref); };
  const auto& s = b.Stages[0];
  // This text differs from the "from a" of the run log, so the result shows which source was used.
  t.write("pipelines/ci/.mirvek-ci/" + s.Jobs[0].Steps[0].LogFile, "own text of a\n");
  // Announced, then skipped on its condition: only a header.
  t.write("pipelines/ci/.mirvek-ci/" + s.Jobs[1].Steps[0].LogFile,
          "Starting step: c\nWorking directory: .\nShell: default\n\n");

  ASSERT_TRUE(WriteNodeLogFiles(p, b));
  EXPECT_EQ(file(s.LogFile), StageNodeLog(s));
  EXPECT_EQ(file(s.Jobs[0].LogFile),
            "Job name: one\n\nSteps:\n- a\n- b\n\nJob status: failed\nResult: Condition was met.\n");
  EXPECT_EQ(file(s.Jobs[1].LogFile), "Job skipped\nResult: Condition was not met.\n");
  EXPECT_EQ(file(s.Jobs[0].Steps[0].LogFile), "own text of a\n");
  // An empty file counts as having no text: b's section is cut from the run log, up to the next
  // job, and its header is rewritten.
  EXPECT_EQ(file(s.Jobs[0].Steps[1].LogFile),
            "Starting step: b\nfrom b\nAttempt 1/1 failed: exit status 1\n");
  // The header written when c was announced is replaced, because for a skipped step the status
  // decides and not the text in its file.
  EXPECT_EQ(file(s.Jobs[1].Steps[0].LogFile), "Step skipped\nResult: Condition was not met.\n");
  EXPECT_EQ(file(s.Jobs[1].Steps[1].LogFile), "Step skipped\nResult: Condition was not met.\n");

  // Without node logs of its own a record gets every ran step's text from the run log.
  b.NodeLogsVersion = 0;
  ASSERT_TRUE(WriteNodeLogFiles(p, b));
  // The text kept above is now overwritten by the section of a, which ends where the header of b
  // begins.
  EXPECT_EQ(file(s.Jobs[0].Steps[0].LogFile), "Starting step: a\nfrom a\n< Step completed in 1s\n");

  // No run log: an error, and the node files stay as they were.
  std::filesystem::remove(t.path("pipelines/ci/.mirvek-ci/logs/B1.log"));
  // With the new status the stage's summary would read differently, so the comparison below would
  // notice if the file had been rewritten before the error.
  b.Stages[0].Status = "success";
  EXPECT_FALSE(WriteNodeLogFiles(p, b));
  EXPECT_NE(file(s.LogFile), StageNodeLog(b.Stages[0]));
}

}  // namespace
}  // namespace vrk::server
