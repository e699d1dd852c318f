// Build references, duration texts, step-line suffixes and the facts of failed builds.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/references.h"
#include "unit/inspect_fixture.h"

namespace vrk::inspect {
namespace {

using namespace std::chrono_literals;
using testing::InspectTest;

// Three records start at the same instant, so their order must come from the ids, greater first:
// "latest" gives ...003 although ...002 was saved after it. "latest-failed" gives ...002, not the
// 08:00 failure, because the start time is compared before the id. A full id is looked up as it
// stands.
TEST_F(InspectTest, KeywordsPickFromNewestFirstAndIdsBreakTies) {
  save(build("20250301-093000.000000001", "success", "2025-03-01T09:30:00Z"));
  save(build("20250301-093000.000000003", "success", "2025-03-01T09:30:00Z"));
  save(build("20250301-093000.000000002", "failed", "2025-03-01T09:30:00Z"));
  save(build("20250301-080000.000000000", "failed", "2025-03-01T08:00:00Z"));

  struct Case {
    const char* ref;
    const char* id;
  } cases[] = {
      {"latest", "20250301-093000.000000003"},
      {"latest-success", "20250301-093000.000000003"},
      {"latest-failed", "20250301-093000.000000002"},
      {"20250301-080000.000000000", "20250301-080000.000000000"},
  };
  for (const Case& c : cases) {
    auto b = resolveBuildReference(store_, c.ref);
    // The text after << is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(b.has_value()) << c.ref << ": " << b.error().message();
    EXPECT_EQ(b->BuildID, c.id) << c.ref;
  }
}

// The steps build on one another: first an empty store, then one success, then a newer running
// build and an older failed one. Moving a save changes which message is due.
TEST_F(InspectTest, ReferenceErrors) {
  for (const char* ref : {"latest", "latest-success", "latest-failed"}) {
    auto b = resolveBuildReference(store_, ref);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), "no builds found") << ref;
  }
  // The store is no longer empty, so "latest-failed" must now say that no build of that status
  // exists instead of "no builds found".
  save(build("a", "success", "2025-03-01T09:30:00Z"));
  EXPECT_EQ(resolveBuildReference(store_, "latest-failed").error().message(),
            "no failed builds found");
  // "b" is the newest record but still running, so "latest-success" has to pass over it to reach
  // "a". save() also holds the run lock of "b", which keeps readers from settling it as an
  // abandoned run.
  save(build("b", "running", "2025-03-01T10:30:00Z"));
  save(build("c", "failed", "2025-03-01T08:30:00Z"));
  EXPECT_EQ(resolveBuildReference(store_, "latest-success")->BuildID, "a");
  // Keywords are exact: anything else is an id, and an id is never a path.
  EXPECT_EQ(resolveBuildReference(store_, "LATEST").error().message(),
            "build \"LATEST\" does not exist");
  // Joined to the builds folder, this text would lead back to the existing record of "a". It must
  // therefore be refused as an id before any lookup, with a different message from the one for an
  // unknown id.
  EXPECT_EQ(resolveBuildReference(store_, "../builds/a").error().message(),
            "invalid build id \"../builds/a\"");
  EXPECT_EQ(resolveBuildReference(store_, "x/y").error().message(), "invalid build id \"x/y\"");
}

// The files are written directly, since SaveBuild could not produce them. The first is valid JSON
// with a number where "stages" needs a list, so the error has to name the field.
TEST_F(InspectTest, HandEditedRecordsGiveErrorsNamingTheProblem) {
  write(".mirvek-ci/builds/bad.json", "{\"build_id\": \"bad\", \"stages\": 3}");
  auto b = resolveBuildReference(store_, "bad");
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().message().find("stages"), std::string::npos) << b.error().message();
  // A keyword has to read the records to order them, and one that cannot be parsed makes the
  // lookup fail instead of being skipped. The caller gave no id here, so the message must say
  // which record is broken.
  write(".mirvek-ci/builds/bad.json", "{not json");
  auto listed = resolveBuildReference(store_, "latest");
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().message().find("\"bad\""), std::string::npos)
      << listed.error().message();
}

// Values are rounded to whole milliseconds before the unit is chosen: 999.6ms becomes 1000ms and
// prints as "1s", while 450.4ms drops to "450ms". Trailing zeros of a fraction go, so 123040ms is
// 2m plus 3.040s, or "2m3.04s". Zero minutes stay between hours and seconds, as in "1h0m5s".
TEST(InspectTexts, ElapsedAndTimes) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},           {450ms, "450ms"},         {450'400us, "450ms"},
      {999'600us, "1s"},     {7500ms, "7.5s"},         {123'040ms, "2m3.04s"},
      {3605s, "1h0m5s"},     {-450ms, "-450ms"},       {1ms, "1ms"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatElapsed(c.d), c.want) << c.d.count();

  // A zero time, an absent time and an empty text all print as "-". Unlike durations, times are
  // cut to the second and not rounded: 09:30:00.75 stays 09:30:00.
  EXPECT_EQ(formatTime(ZeroTime()), "-");
  EXPECT_EQ(formatTime(*ParseRFC3339("2025-03-01T09:30:00.75Z")), "2025-03-01T09:30:00Z");
  EXPECT_EQ(formatTimePtr(std::nullopt), "-");
  EXPECT_EQ(valueOrDash(""), "-");
  EXPECT_EQ(valueOrDash("x"), "x");
}

// Walks down the sources of a duration in order of preference by removing one at a time: the
// recorded text, then finish minus start, then the given current time minus start.
TEST(InspectTexts, DisplayDuration) {
  const Time start = *ParseRFC3339("2025-03-01T09:30:00Z");
  store::Build b;
  b.StartedAt = start;
  b.Duration = "9s";
  // The current time is an hour after the start, yet the recorded "9s" wins.
  EXPECT_EQ(displayDuration(b, start + 1h), "9s");
  b.Duration.clear();
  // 2500.4ms between start and finish is rounded like any elapsed time and gives "2.5s".
  b.FinishedAt = start + 2500ms + 400us;
  EXPECT_EQ(displayDuration(b, start + 1h), "2.5s");
  b.FinishedAt.reset();
  EXPECT_EQ(displayDuration(b, start + 61s), "1m1s");
  EXPECT_EQ(displayDuration(b, start + 62s), "1m2s");  // a running build keeps counting
  // Without a start there is nothing to measure from, and the recorded text and the finish time
  // were cleared above, so only the dash is left.
  b.StartedAt = ZeroTime();
  EXPECT_EQ(displayDuration(b, start), "-");
}

// Each non-empty suffix begins with a space, so a caller can append it straight to a step line and
// an empty one leaves no gap.
TEST(InspectTexts, StepSuffixes) {
  // Starts from a default step and lets the row change it, so each row shows just the fields that
  // matter to it.
  auto step = [](auto fill) {
    store::BuildStep s;
    fill(s);
    return s;
  };
  // Attempts appear only when more than one is allowed, and a count above the limit raises the
  // limit shown: 4 of 2 prints "4/4". A timeout needs both the flag and its text. A condition
  // counts only for a skipped step, and in the report "(continued)" takes its place. The working
  // folder "." and the shell "default" print nothing.
  struct Case {
    store::BuildStep s;
    std::string attempt, info, download, cache, workShell, report;
  } cases[] = {
      {step([](auto&) {}), "", "", "", "", "", ""},
      {step([](auto& s) { s.Attempts = 1; s.MaxAttempts = 3; }), " attempts=1/3", "", "", "", "", ""},
      {step([](auto& s) { s.Attempts = 4; s.MaxAttempts = 2; }), " attempts=4/4", "", "", "", "", ""},
      {step([](auto& s) { s.Attempts = 1; s.MaxAttempts = 1; s.TimedOut = true; s.Timeout = "5s"; }),
       " timeout=5s", "", "", "", "", ""},
      {step([](auto& s) { s.TimedOut = true; }), "", "", "", "", "", ""},
      {step([](auto& s) { s.Status = "skipped"; s.Condition = "${params.x}"; s.Continued = true; }),
       "", " condition=${params.x} continued=true", "", "", "", " (continued)"},
      {step([](auto& s) { s.Status = "skipped"; s.Condition = "c"; }), "", " condition=c", "", "",
       "", " condition=c"},
      {step([](auto& s) { s.Status = "skipped"; }), "", "", "", "", "", ""},
      {step([](auto& s) { s.Status = "failed"; s.Condition = "c"; }), "", "", "", "", "", ""},
      {step([](auto& s) {
         // An empty file list means the whole artifact set and prints as "files=all". The step
         // type alone is not enough: a later row without these details gives no suffix.
         s.Type = "downloadArtifacts";
         s.DownloadArtifacts = store::StepDownloadArtifacts{.From = "build", .To = "in"};
       }),
       "", "", " downloadArtifacts from=build to=in files=all", "", "", ""},
      {step([](auto& s) {
         s.Type = "downloadArtifacts";
         s.DownloadArtifacts =
             store::StepDownloadArtifacts{.From = "b", .To = "t", .Files = {"x", "y/z"}};
       }),
       "", "", " downloadArtifacts from=b to=t files=x,y/z", "", "", ""},
      {step([](auto& s) { s.Type = "downloadArtifacts"; }), "", "", "", "", "", ""},
      {step([](auto& s) {
         s.Type = "cache";
         s.Cache = store::StepCache{.Action = "restore", .Key = "k-1", .Hit = true};
       }),
       "", "", "", " cache restore key=k-1 hit=true", "", ""},
      {step([](auto& s) {
         // Cache details on a step of another type are ignored, so both the type and the details
         // must be present.
         s.Type = "run";
         s.Cache = store::StepCache{.Action = "save", .Key = "k"};
       }),
       "", "", "", "", "", ""},
      {step([](auto& s) { s.WorkingDir = "."; s.Shell = "default"; }), "", "", "", "", "", ""},
      {step([](auto& s) { s.WorkingDir = "web"; s.Shell = "bash"; }), "", "", "", "",
       " workingDir=web shell=bash", ""},
      {step([](auto& s) { s.Shell = "sh"; }), "", "", "", "", " shell=sh", ""},
  };
  int i = 0;
  for (const Case& c : cases) {
    // The rows have no names, so a failure is traced by its index, counted from 0.
    SCOPED_TRACE(i++);
    EXPECT_EQ(stepAttemptSuffix(c.s), c.attempt);
    EXPECT_EQ(stepInfoSuffix(c.s), c.info);
    EXPECT_EQ(stepDownloadSuffix(c.s), c.download);
    EXPECT_EQ(stepCacheSuffix(c.s), c.cache);
    EXPECT_EQ(stepWorkShellSuffix(c.s), c.workShell);
    EXPECT_EQ(reportStepStatusSuffix(c.s), c.report);
  }
}

// Puts near misses beside the real cases. "lint" failed but was continued, so its job still
// succeeded; "bad" has two failed steps after a good one; and of the three jobs in "deploy" only
// "ship" carries the status, the flag and the reason of a skip.
store::Build failedBuild() {
  store::Build b;
  b.BuildID = "f";
  b.PipelineName = "demo";
  b.Status = "failed";
  store::BuildStage s1{.Name = "build"};
  store::BuildJob ok{.Name = "ok", .Status = "success"};
  ok.Steps.push_back({.Name = "lint", .Status = "failed", .Error = "lint broke", .Continued = true});
  store::BuildJob bad{.Name = "test [linux]", .Matrix = {{"os", "linux"}}, .Status = "failed"};
  bad.Steps.push_back({.Name = "unit", .Status = "success"});
  bad.Steps.push_back({.Name = "e2e", .Status = "failed", .Duration = "2s", .Error = "exit 1",
                       .Attempts = 2, .MaxAttempts = 3, .TimedOut = true, .Timeout = "1s",
                       .WorkingDir = "web", .Shell = "bash"});
  // A second failure in the same job, which must not displace "e2e" as the failed step.
  bad.Steps.push_back({.Name = "later", .Status = "failed", .Error = "also"});
  s1.Jobs = {ok, bad};
  store::BuildStage s2{.Name = "deploy"};
  s2.Jobs.push_back({.Name = "ship", .Status = "skipped", .Skipped = true,
                     .SkipReason = "needed job failed"});
  // These two must stay out of the impacted jobs: "quiet" has the skipped status without flag or
  // reason, and "noted" has a reason although it succeeded.
  s2.Jobs.push_back({.Name = "quiet", .Status = "skipped"});
  s2.Jobs.push_back({.Name = "noted", .Status = "success", .SkipReason = "stale"});
  b.Stages = {s1, s2};
  return b;
}

TEST(InspectFacts, FailedStepImpactedJobsAndContinuedFailures) {
  // The search takes the first step with status "failed" in stage, job and step order. It looks at
  // neither the continued mark nor the job's status, so "lint" is found inside a successful job.
  const store::Build b = failedBuild();
  failedStepInfo want{.StageName = "build", .JobName = "ok", .StepName = "lint",
                      .Error = "lint broke"};
  EXPECT_EQ(findFailedStep(b), want);

  store::Build second = b;
  // With "lint" out of the way the search moves on to the next job. The result combines facts of
  // the step with the matrix of its job.
  second.Stages[0].Jobs[0].Steps[0].Status = "success";
  want = {.StageName = "build", .JobName = "test [linux]", .StepName = "e2e", .Duration = "2s",
          .Error = "exit 1", .Timeout = "1s", .WorkingDir = "web", .Shell = "bash",
          .Attempts = 2, .MaxAttempts = 3, .TimedOut = true, .Matrix = {{"os", "linux"}}};
  EXPECT_EQ(findFailedStep(second), want);
  // A build without stages gives an empty result, not an error.
  EXPECT_EQ(findFailedStep(store::Build{}), failedStepInfo{});

  EXPECT_EQ(impactedSkippedJobs(b), std::vector<std::string>{"ship"});
  store::Build cont = b;
  // "later" now counts as continued, and its missing error text prints as "-". "e2e" failed
  // without being continued, so it is not listed.
  cont.Stages[0].Jobs[1].Steps[2].Continued = true;
  cont.Stages[0].Jobs[1].Steps[2].Error.clear();
  EXPECT_EQ(continuedFailedSteps(cont),
            (std::vector<std::string>{"build / ok / lint: lint broke",
                                      "build / test [linux] / later: -"}));
}

// The result has two layers: the outer one tells whether the store could be read, the inner one
// whether a matching build exists. Finding none is a normal answer.
TEST_F(InspectTest, PreviousSuccessfulBuild) {
  store::Build failed = build("f", "failed", "2025-03-01T12:00:00Z");
  // Saves at once, so each call below adds one candidate to the store. The pipeline name defaults
  // to that of the failed build.
  auto with = [&](const char* id, const char* status, const char* started, const char* snap,
                  const char* pipeline = "demo") {
    store::Build b = build(id, status, started);
    b.SnapshotID = snap;
    b.PipelineName = pipeline;
    save(b);
  };
  save(failed);
  auto none = previousSuccessfulBuild(store_, failed);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // "a3" must win: it ties with "a2" at 10:00 and has the greater id. The candidates with later
  // start times each break a single rule (snapshot, pipeline, start time or status), so dropping
  // any one check would change the answer.
  with("a1", "success", "2025-03-01T09:00:00Z", "s1");
  with("a2", "success", "2025-03-01T10:00:00Z", "s2");
  with("a3", "success", "2025-03-01T10:00:00Z", "s3");    // same time, listed first (greater id)
  with("nosnap", "success", "2025-03-01T11:00:00Z", "");  // no snapshot to compare with
  with("other", "success", "2025-03-01T11:00:00Z", "s", "other pipeline");
  with("equal", "success", "2025-03-01T12:00:00Z", "s");  // not strictly before
  with("failed2", "failed", "2025-03-01T11:30:00Z", "s");
  auto prev = previousSuccessfulBuild(store_, failed);
  ASSERT_TRUE(prev.has_value());
  ASSERT_TRUE(prev->has_value());
  EXPECT_EQ((*prev)->BuildID, "a3");
}

// Line ends are stripped only from the end of the whole text, so the last line loses its "\r"
// while earlier ones keep theirs. Blank lines at the start or in the middle count as lines; a file
// of nothing but line ends has none.
TEST_F(InspectTest, TailFile) {
  struct Case {
    const char* content;
    size_t count;
    std::vector<std::string> lines;
  } cases[] = {
      {"a\r\nb\r\n", 40, {"a\r", "b"}},
      {"", 40, {}},
      {"\n\r\n\n", 40, {}},
      {"1\n2\n3\n4\n", 2, {"3", "4"}},
      {"1\n\n3", 40, {"1", "", "3"}},
      {"\nx", 40, {"", "x"}},
      {"only", 1, {"only"}},
  };
  for (const Case& c : cases) {
    write("log.txt", c.content);
    auto t = tailFile(path("log.txt"), c.count);
    ASSERT_TRUE(t.has_value()) << c.content;
    EXPECT_EQ(t->lines, c.lines) << c.content;
    // The text is the full, unchanged content even when the count cuts the lines, as with
    // "1\n2\n3\n4\n" and a count of 2.
    EXPECT_EQ(t->text, c.content);
  }
  // An empty path means that no log was recorded and gets its own message, apart from a recorded
  // path whose file is gone.
  EXPECT_EQ(tailFile("", 40).error().message(), "log file path is not recorded");
  EXPECT_EQ(tailFile(path("gone.log"), 40).error().message(),
            "log file does not exist at " + path("gone.log"));
  auto dir = tailFile(dir_, 40);
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().message().find("is a directory"), std::string::npos);
}

// Names are matched by part and without regard to case, so "MyApiKey" and "db_password" are both
// masked. "key" alone is not enough to hide a value: "keyring" passes unchanged.
TEST(InspectFacts, Masking) {
  for (const char* key : {"API_TOKEN", "db_password", "MyApiKey", "private_key_path"}) {
    EXPECT_EQ(maskOutputValue(key, "v"), "****") << key;
    EXPECT_EQ(maskMatrixValue(key, "v"), "****") << key;
  }
  for (const char* key : {"user", "api-key", "keyring"}) {
    EXPECT_EQ(maskOutputValue(key, "v"), "v") << key;
  }
}

}  // namespace
}  // namespace vrk::inspect
