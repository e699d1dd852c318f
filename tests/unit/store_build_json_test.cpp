/*
 * Pins the JSON text of build records in both directions: what EncodeBuild writes, and what
 * DecodeBuild accepts, defaults or refuses. fullBuild supplies a record with its members filled
 * in, which the tests for member order, round trips and the step cache share; the reader tests
 * start from hand-written texts instead. The second argument of DecodeBuild is the id quoted in
 * error messages, so it matters only where a message is checked. The older id and log path keys
 * have their own reader, tested last.
 */
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/time.h"
#include "store/build.h"
#include "store/build_json.h"

namespace vrk::store {
namespace {

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// one. A bad text marks the test as failed and the zero time lets it run on.
Time at(const char* rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(ZeroTime());
}

// A record with every field set to something other than its empty value, so that a member the
// writer forgets or the reader misses shows up as a difference after a round trip.
Build fullBuild() {
  // The values need not agree with each other: this step runs for about half a second by its
  // times, yet says "1.5s" and 7 ms. A reader or writer that recomputed one from another would
  // change the record and fail the round trip.
  BuildStep run;
  run.ID = "stage-000-job-000-step-000";
  run.ParentID = "stage-000-job-000";
  run.LogFile = "logs/nodes/b/step.log";
  run.SkippedReason = "not reached";
  run.DurationMs = 7;
  run.Name = "compile";
  run.Status = StatusSuccess;
  // The two times have fractions of one and nine digits, so both the dropping of trailing zeros
  // and full nanosecond precision are exercised.
  run.StartedAt = at("2025-03-14T09:15:03.5Z");
  run.FinishedAt = at("2025-03-14T09:15:04.000000001Z");
  run.Duration = "1.5s";
  run.Error = "exit status 2";
  // The second value contains a line break, which JSON text can only carry as an escape.
  run.Details = {{"attempts", "2"}, {"outputs", "a=1\nb=2"}};
  run.Attempts = 2;
  run.MaxAttempts = 3;
  run.TimedOut = true;
  run.Timeout = "5m";
  run.RetryDelay = "10s";
  run.Condition = "success()";
  run.ConditionResult = true;
  run.ContinueOnError = true;
  run.Continued = true;
  run.WorkingDir = "web/app";
  run.Shell = "bash";
  run.Type = "run";
  // The values are given by position: from, to, files, downloaded and overwrite. Each downloaded
  // entry pairs an artifact with its target.
  run.DownloadArtifacts = StepDownloadArtifacts{
      "build", "dist", {"app.js"}, {{"build/app.js", "dist/build/app.js"}}, true};
  // By position again: action, key, matched key, matched restore key, hit and paths. Key and
  // matched key are equal here, so this record alone would not reveal the two being swapped; the
  // member order test checks their names.
  run.Cache = StepCache{"restore", "npm-abc", "npm-abc", "npm-", true, {"node_modules", ".npm"}};
  run.LogStartLine = 10;
  run.LogEndLine = 20;

  BuildJob job;
  job.ID = "stage-000-job-000";
  job.ParentID = "stage-000";
  job.Type = "job";
  job.LogFile = "logs/nodes/b/job.log";
  job.Error = "kept";
  job.DurationMs = 1500;
  job.Name = "build (linux)";
  job.BaseName = "build";
  // Listed with "os" first on purpose: the written text has "name" first, since map keys come out
  // in byte order.
  job.Matrix = {{"os", "linux"}, {"name", "linux"}};
  job.Needs = {"lint", "test"};
  job.Status = StatusFailed;
  job.Skipped = true;
  job.SkipReason = "dependency \"lint\" failed";
  job.StartedAt = at("2025-03-14T09:15:03Z");
  job.FinishedAt = at("2025-03-14T09:15:05Z");
  job.Duration = "2s";
  job.Steps = {run};
  job.Outputs = {{"version", "1.2.3"}};

  BuildStage stage;
  stage.ID = "stage-000";
  // A stage has no parent in the small record below. The value here only shows that the member is
  // carried through when it is set.
  stage.ParentID = "odd-but-kept";
  stage.Type = "stage";
  stage.Status = StatusCancelled;
  stage.StartedAt = at("2025-03-14T09:15:02.1Z");
  stage.FinishedAt = at("2025-03-14T09:15:06Z");
  stage.DurationMs = 3900;
  stage.Duration = "3.9s";
  stage.LogFile = "logs/nodes/b/stage.log";
  stage.Error = "kept too";
  stage.Name = "Build";
  stage.MaxParallel = 2;
  stage.Jobs = {job};

  Build b;
  b.BuildID = "20250314-091502.123456789";
  b.PipelineID = "pipe-1";
  b.PipelineName = "Demo <web> & api";
  b.Schema = "mirvek/v1";
  b.Dialect = "mirvek";
  b.Status = StatusFailed;
  b.StartedAt = at("2025-03-14T09:15:02.123456789Z");
  b.FinishedAt = at("2025-03-14T09:16:00Z");
  b.Duration = "57.877s";
  b.OS = "linux";
  b.Architecture = "amd64";
  b.PipelineFilePath = "/projects/demo/mirvek-ci.yaml";
  b.Stages = {stage};
  b.LogFilePath = ".mirvek-ci/logs/20250314-091502.123456789.log";
  b.LogFile = "logs/20250314-091502.123456789.log";
  b.SnapshotID = "20250314-091502.123456789";
  b.SnapshotFilePath = ".mirvek-ci/snapshots/20250314-091502.123456789.json";
  b.SnapshotStatus = "ready";
  b.SnapshotError = "Snapshot creation failed.";
  b.SourceFileCount = 12;
  b.SourceTotalSize = 4096;
  b.Error = "job \"build\" failed";
  // Given by position, in the order in which the artifact's members are written, from
  // original_path to step. The hash is filler of the right length, 64 characters.
  b.Artifacts = {Artifact{"dist", ".mirvek-ci/artifacts/x/Build/build/compile/dist", "dist", 300,
                          std::string(64, 'a'), "/projects/demo/dist", "Build", "build (linux)",
                          "compile"}};
  b.Warnings = 1;
  b.NodeLogsVersion = 1;
  b.FullLogFile = "logs/20250314-091502.123456789.log";
  b.Parameters = {{"token", "****"}, {"env", "prod"}};
  b.RunNumber = 12;
  b.RerunOf = "20250314-091000.000000001";
  b.RerunFailedOnly = true;
  b.GitCommit = "0b47751c3f1a9e2d4b5c6d7e8f90a1b2c3d4e5f6";
  b.GitBranch = "trunk";
  b.GitSubject = "Ship <it> & more";
  return b;
}

// The keys of every object in document order, found by walking the written text, for checking
// member order against the record layout.
std::vector<std::string> keysOf(const nlohmann::ordered_json& obj) {
  // Relies on ordered_json, which keeps members as they stood in the text. The plain json type
  // sorts its keys, and a wrong member order would go unnoticed.
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Compares the complete text, so a change in indentation, escaping, member order or the choice of
// omitted members fails here. Stored records depend on this form, so update the expected text only
// for an intended change.
TEST(BuildJsonTest, SmallRecordIsWrittenExactly) {
  BuildStep step;
  // The helpers take zero-based positions and pad them to three digits: (0, 0, 0) gives
  // "stage-000-job-000-step-000", whose parent is "stage-000-job-000".
  step.ID = StepNodeID(0, 0, 0);
  step.ParentID = JobNodeID(0, 0);
  step.Name = "make";
  step.Status = StatusQueued;
  step.Condition = "success()";
  // Set to false, not left unset, so the member must be written. Other flags of this step, such as
  // TimedOut, are plain false and are left out.
  step.ConditionResult = false;
  step.Type = "run";
  BuildJob job;
  job.ID = JobNodeID(0, 0);
  job.ParentID = StageNodeID(0);
  job.Type = "job";
  job.Name = "compile";
  job.Status = StatusQueued;
  job.Steps = {step};
  BuildStage stage;
  stage.ID = StageNodeID(0);
  stage.Type = "stage";
  stage.Status = StatusQueued;
  stage.Name = "build";
  stage.MaxParallel = 1;
  stage.Jobs = {job};
  Build b;
  b.BuildID = "20250314-091502.123456789";
  b.PipelineName = "demo <app> & co";
  b.Status = StatusRunning;
  // The fraction is written as .1234, without its trailing zeros.
  b.StartedAt = at("2025-03-14T09:15:02.123400000Z");
  b.Duration = "0s";
  b.OS = "linux";
  b.Architecture = "amd64";
  b.PipelineFilePath = "mirvek-ci.yaml";
  b.Stages = {stage};
  b.LogFilePath = ".mirvek-ci/logs/20250314-091502.123456789.log";
  // Given as b, a and expected as a, b.
  b.Parameters = {{"b", "2"}, {"a", "****"}};

  // The raw string needs its own delimiter: the text contains success() followed by a quote, and
  // that pair would end a plain raw string early. Note "needs": [] and the step's empty
  // "duration", which are written even though they hold nothing.
  const std::string want = R"json({
  "build_id": "20250314-091502.123456789",
  "pipeline_name": "demo \u003capp\u003e \u0026 co",
  "status": "running",
  "started_at": "2025-03-14T09:15:02.1234Z",
  "duration": "0s",
  "os": "linux",
  "architecture": "amd64",
  "pipeline_file_path": "mirvek-ci.yaml",
  "stages": [
    {
      "id": "stage-000",
      "type": "stage",
      "status": "queued",
      "name": "build",
      "maxParallel": 1,
      "jobs": [
        {
          "id": "stage-000-job-000",
          "parentId": "stage-000",
          "type": "job",
          "name": "compile",
          "needs": [],
          "status": "queued",
          "steps": [
            {
              "id": "stage-000-job-000-step-000",
              "parentId": "stage-000-job-000",
              "name": "make",
              "status": "queued",
              "duration": "",
              "condition": "success()",
              "conditionResult": false,
              "type": "run"
            }
          ]
        }
      ]
    }
  ],
  "log_file_path": ".mirvek-ci/logs/20250314-091502.123456789.log",
  "parameters": {
    "a": "****",
    "b": "2"
  }
})json";
  EXPECT_EQ(EncodeBuild(b), want);
}

// Separates members that are always written from those left out when empty. An empty list has
// three outcomes depending on the member: null for stages, an empty list for needs, and no member
// at all for the files of a download.
TEST(BuildJsonTest, EmptyRecordWritesOnlyTheAlwaysPresentMembers) {
  Build b;
  BuildJob job;  // no needs, no steps
  BuildStage stage;
  stage.Jobs = {job};
  BuildStep step;
  step.Cache = StepCache{};  // no paths recorded
  step.DownloadArtifacts = StepDownloadArtifacts{};
  Build withNulls;
  // The assignment copies the stage and its job, so the step has to be added through withNulls;
  // adding it to job would no longer reach the record.
  withNulls.Stages = {stage};
  withNulls.Stages[0].Jobs[0].Steps = {step};

  // started_at is a plain time and shows the zero time as year 1, while finished_at is optional
  // and is left out when unset.
  EXPECT_EQ(EncodeBuild(b), R"({
  "build_id": "",
  "pipeline_name": "",
  "status": "",
  "started_at": "0001-01-01T00:00:00Z",
  "duration": "",
  "os": "",
  "architecture": "",
  "pipeline_file_path": "",
  "stages": null,
  "log_file_path": ""
})");

  auto doc = nlohmann::ordered_json::parse(EncodeBuild(withNulls));
  const auto& j = doc["stages"][0]["jobs"][0];
  EXPECT_EQ(keysOf(doc["stages"][0]), (std::vector<std::string>{"name", "jobs"}));
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"name", "needs", "steps"}));
  EXPECT_EQ(j["needs"], nlohmann::ordered_json::array());
  // dump() without an argument gives compact text on one line, which makes these small objects
  // easy to compare whole. The cache keeps its paths as null, but hit and the matched keys are
  // dropped.
  EXPECT_EQ(j["steps"][0]["cache"].dump(), R"({"action":"","key":"","paths":null})");
  EXPECT_EQ(j["steps"][0]["downloadArtifacts"].dump(), R"({"from":"","to":""})");
  // A stage without jobs still has the member, with null as its value, like the stages of an empty
  // record.
  BuildStage noJobs;
  Build b2;
  b2.Stages = {noJobs};
  EXPECT_TRUE(nlohmann::json::parse(EncodeBuild(b2))["stages"][0]["jobs"].is_null());
}

// Needs the full record: an empty optional member would be left out and its place could not be
// checked. A new field therefore belongs in fullBuild and in the matching list here.
TEST(BuildJsonTest, EveryMemberIsWrittenInRecordOrder) {
  auto doc = nlohmann::ordered_json::parse(EncodeBuild(fullBuild()));
  EXPECT_EQ(keysOf(doc),
            (std::vector<std::string>{
                "build_id", "pipeline_id", "pipeline_name", "schema", "dialect", "status",
                "started_at", "finished_at", "duration", "os", "architecture",
                "pipeline_file_path", "stages", "log_file_path", "logFile", "snapshot_id",
                "snapshot_file_path", "snapshotStatus", "snapshotError", "source_file_count",
                "source_total_size", "error", "artifacts", "warnings", "nodeLogsVersion",
                "fullLogFile", "parameters", "run_number", "rerun_of", "rerun_failed_only",
                "git_commit", "git_branch", "git_subject"}));
  // Key styles differ between levels and are part of the format: a stage writes startedAt, while
  // its jobs and steps write started_at. Making them uniform would break the reading of existing
  // records.
  const auto& stage = doc["stages"][0];
  EXPECT_EQ(keysOf(stage), (std::vector<std::string>{"id", "parentId", "type", "status",
                                                      "startedAt", "finishedAt", "durationMs",
                                                      "duration", "logFile", "error", "name",
                                                      "maxParallel", "jobs"}));
  const auto& job = stage["jobs"][0];
  EXPECT_EQ(keysOf(job),
            (std::vector<std::string>{"id", "parentId", "type", "logFile", "error", "durationMs",
                                      "name", "baseName", "matrix", "needs", "status", "skipped",
                                      "skipReason", "started_at", "finished_at", "duration",
                                      "steps", "outputs"}));
  const auto& step = job["steps"][0];
  EXPECT_EQ(keysOf(step),
            (std::vector<std::string>{
                "id", "parentId", "logFile", "skippedReason", "durationMs", "name", "status",
                "started_at", "finished_at", "duration", "error", "details", "attempts",
                "maxAttempts", "timedOut", "timeout", "retryDelay", "condition",
                "conditionResult", "continueOnError", "continued", "workingDir", "shell", "type",
                "downloadArtifacts", "cache", "logStartLine", "logEndLine"}));
  // The nested objects are checked one by one because keysOf looks at a single level only.
  EXPECT_EQ(keysOf(step["cache"]), (std::vector<std::string>{"action", "key", "matchedKey",
                                                             "matchedRestoreKey", "hit", "paths"}));
  EXPECT_EQ(keysOf(step["downloadArtifacts"]),
            (std::vector<std::string>{"from", "to", "files", "downloaded", "overwrite"}));
  EXPECT_EQ(keysOf(step["downloadArtifacts"]["downloaded"][0]),
            (std::vector<std::string>{"artifact", "target"}));
  EXPECT_EQ(keysOf(doc["artifacts"][0]),
            (std::vector<std::string>{"original_path", "stored_path", "file_name", "size",
                                      "sha256", "source_path", "stage", "job", "step"}));
  // Map keys in byte order, times in UTC with trailing fraction zeros dropped.
  EXPECT_EQ(keysOf(doc["parameters"]), (std::vector<std::string>{"env", "token"}));
  EXPECT_EQ(keysOf(job["matrix"]), (std::vector<std::string>{"name", "os"}));
  EXPECT_EQ(stage["startedAt"], "2025-03-14T09:15:02.1Z");
  EXPECT_EQ(step["finished_at"], "2025-03-14T09:15:04.000000001Z");
}

// Checks the round trip twice, as text and as values. The text alone would miss a field that the
// writer forgets, because both encodings would lack it; comparing with the original record catches
// that.
TEST(BuildJsonTest, FullRecordSurvivesWriteAndRead) {
  const Build original = fullBuild();
  const std::string text = EncodeBuild(original);
  // The id "x" differs from the record's own BuildID, yet the result still equals the original, so
  // this argument does not end up in the record.
  auto decoded = DecodeBuild(text, "x");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  // Field by field (the records compare member-wise); the re-encoded text makes a difference
  // readable when there is one.
  EXPECT_EQ(EncodeBuild(*decoded), text);
  EXPECT_TRUE(*decoded == original);
  // at() throws when a list came back too short, where plain indexing would be undefined
  // behaviour.
  const BuildStep& s = decoded->Stages.at(0).Jobs.at(0).Steps.at(0);
  EXPECT_EQ(s.ConditionResult, std::optional<bool>(true));
  EXPECT_EQ(s.Cache->Paths, (std::vector<std::string>{"node_modules", ".npm"}));
  EXPECT_EQ(decoded->PipelineName, "Demo <web> & api");

  // A decided-false condition is kept apart from an undecided one.
  Build b = original;
  // The optional flag has three states: true, false and undecided. False must survive as a written
  // member, or a condition that was decided against would read back as not decided yet.
  b.Stages[0].Jobs[0].Steps[0].ConditionResult = false;
  auto back = DecodeBuild(EncodeBuild(b), "x");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Stages[0].Jobs[0].Steps[0].ConditionResult, std::optional<bool>(false));
  // Unset is expressed by leaving the member out, and an absent member reads back as unset.
  b.Stages[0].Jobs[0].Steps[0].ConditionResult.reset();
  back = DecodeBuild(EncodeBuild(b), "x");
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->Stages[0].Jobs[0].Steps[0].ConditionResult.has_value());
}

// A cache of encoded steps must never show: after every kind of change the text is the one an
// encoding without the cache gives.
TEST(BuildJsonTest, EncodingWithAStepCacheGivesTheSameText) {
  // Builds two jobs with two steps each, the second job being a copy of the first. Equal steps
  // thus stand at different positions, which would expose a cache that mixes positions up.
  Build b = fullBuild();
  BuildStep queued;
  queued.Name = "package";
  queued.Status = StatusQueued;
  queued.Duration = "0s";
  b.Stages[0].Jobs[0].Steps.push_back(queued);
  b.Stages[0].Jobs.push_back(b.Stages[0].Jobs[0]);
  b.Stages[0].Jobs[1].Name = "other";

  struct Change {
    const char* what;
    std::function<void(Build&)> apply;
  };
  // Looks the step up again on each call instead of keeping a reference, because adding or
  // clearing steps invalidates references into the vectors.
  auto step = [](Build& x, size_t job, size_t k) -> BuildStep& {
    return x.Stages[0].Jobs[job].Steps[k];
  };
  // The changes build on one another, so their order matters. The swap uses step 2 of the second
  // job, which exists only after "a step is added", and the first job's steps are cleared only
  // once no later change reads them. The new details hold braces and a quote inside a text, which
  // would mislead a cache that found the end of a step by counting braces.
  const std::vector<Change> changes = {
      {"nothing", [](Build&) {}},
      {"a step starts", [&](Build& x) { step(x, 0, 1).Status = StatusRunning; }},
      {"a step's details grow",
       [&](Build& x) { step(x, 0, 1).Details["outputs"] = "v={\"a\": \"}\"}"; }},
      {"the same change in the other job's copy of that step",
       [&](Build& x) { step(x, 1, 1).Details = step(x, 0, 1).Details; }},
      {"a step is added", [&](Build& x) { x.Stages[0].Jobs[1].Steps.push_back(queued); }},
      {"steps move between positions",
       [&](Build& x) { std::swap(step(x, 1, 0), step(x, 1, 2)); }},
      {"a job loses its steps", [](Build& x) { x.Stages[0].Jobs[0].Steps.clear(); }},
      {"everything around the steps changes",
       [](Build& x) {
         // Nothing inside the steps changes here, but a job output and a second stage change the
         // text around them. Copying a vector's own element with push_back is allowed even when
         // the vector has to grow.
         x.Status = StatusFailed;
         x.Stages[0].Jobs[1].Outputs["k"] = "v";
         x.Stages.push_back(x.Stages[0]);
       }},
  };
  // One cache lives through the whole list; a fresh one per change would hold no outdated entries
  // and prove nothing. The encoding without a cache is the reference each time.
  EncodeCache cache;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    c.apply(b);
    EXPECT_EQ(EncodeBuild(b, cache), EncodeBuild(b));
  }
  // A cache filled by a long record serves a short one, and the other way round.
  Build small = fullBuild();
  // By now b has two stages with three steps each, six in all, while the small record has one.
  // Entries left over from the longer record must not leak into the shorter text.
  EXPECT_EQ(EncodeBuild(small, cache), EncodeBuild(small));
  EXPECT_EQ(EncodeBuild(b, cache), EncodeBuild(b));
}

// One readable text and the check to run on its decoded record. The check is called only after
// decoding succeeded.
struct ReadCase {
  const char* name;
  const char* text;
  std::function<void(const Build&)> check;
};

TEST(BuildJsonTest, HandEditedRecordsReadWithSensibleDefaults) {
  // Whatever is missing or null falls back to the member's empty value, and unknown keys are
  // ignored. In the invalid UTF-8 case the stray byte becomes U+FFFD, the bytes EF BF BD. The
  // literals there are split before the "b" because b is a hex digit and would be taken into the
  // escape.
  const std::vector<ReadCase> cases = {
      {"empty object", "{}",
       [](const Build& b) {
         EXPECT_EQ(b.BuildID, "");
         EXPECT_TRUE(IsZero(b.StartedAt));
         EXPECT_FALSE(b.FinishedAt.has_value());
         EXPECT_TRUE(b.Stages.empty());
       }},
      {"null document", "null", [](const Build& b) { EXPECT_TRUE(b == Build{}); }},
      {"null members and entries",
       R"({"build_id": null, "stages": [null, {"jobs": [{"needs": null, "outputs": null,
           "steps": [{"conditionResult": null, "cache": null}]}]}], "parameters": {"a": null}})",
       [](const Build& b) {
         // A null entry keeps its place as an empty stage, so the list has two entries and later
         // positions do not shift.
         ASSERT_EQ(b.Stages.size(), 2u);
         EXPECT_TRUE(b.Stages[0] == BuildStage{});
         const BuildJob& j = b.Stages[1].Jobs.at(0);
         EXPECT_TRUE(j.Needs.empty());
         EXPECT_FALSE(j.Steps.at(0).ConditionResult.has_value());
         EXPECT_FALSE(j.Steps.at(0).Cache.has_value());
         // The key survives with an empty text; a null value does not remove the parameter.
         EXPECT_EQ(b.Parameters.at("a"), "");
       }},
      {"keys in another letter case", R"({"BUILD_ID": "x", "Status": "failed", "Stages": [{"Name": "s"}]})",
       [](const Build& b) {
         EXPECT_EQ(b.BuildID, "x");
         EXPECT_EQ(b.Status, "failed");
         EXPECT_EQ(b.Stages.at(0).Name, "s");
       }},
      {"exact key wins over another case", R"({"Status": "a", "status": "b"})",
       [](const Build& b) { EXPECT_EQ(b.Status, "b"); }},
      {"unknown keys and unknown status", R"({"future": {"x": [1, 2]}, "status": "paused"})",
       [](const Build& b) { EXPECT_EQ(b.Status, "paused"); }},
      {"whole number written with a fraction", R"({"warnings": 3.0, "source_total_size": 1e3})",
       [](const Build& b) {
         // A number counts as whole by its value, not its spelling: 3.0 is 3 and 1e3 is 1000,
         // while 1.5 is refused in the error cases below.
         EXPECT_EQ(b.Warnings, 3);
         EXPECT_EQ(b.SourceTotalSize, 1000);
       }},
      {"times with offsets and empty times",
       R"({"started_at": "2025-03-14T10:15:02.5+01:00", "finished_at": ""})",
       [](const Build& b) {
         // 10:15:02.5 at an offset of +01:00 is 09:15:02.5 in UTC; the comparison is between
         // instants, not texts.
         EXPECT_EQ(b.StartedAt, at("2025-03-14T09:15:02.5Z"));
         // An empty text means "not finished", the same as a missing member.
         EXPECT_FALSE(b.FinishedAt.has_value());
       }},
      {"invalid UTF-8 inside a text", "{\"pipeline_name\": \"a\xff" "b\"}",
       [](const Build& b) { EXPECT_EQ(b.PipelineName, "a\xEF\xBF\xBD" "b"); }},
      {"escapes are read back", R"({"pipeline_name": "\u003cx\u003e \u0026"})",
       [](const Build& b) { EXPECT_EQ(b.PipelineName, "<x> &"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = DecodeBuild(c.text, "x");
    ASSERT_TRUE(b.has_value()) << b.error().message();
    c.check(*b);
  }
}

// A value of the wrong kind fails the whole record instead of falling back to a default, unlike a
// null or a missing member.
TEST(BuildJsonTest, BadRecordsGiveErrorsNamingTheMember) {
  struct Case {
    const char* text;
    const char* want;  // the whole message
  };
  // Positions in the member path count from zero, so stages[0].jobs[1].needs[1] is the number 1
  // after "a" in the second job. An error at the top level has no path at all.
  // 18446744073709551615 is 2^64 - 1, valid JSON but beyond a signed 64-bit number, and must be
  // reported, not wrapped to a negative count.
  const std::vector<Case> cases = {
      {"[]", R"(invalid build record "b1": expected an object, found a list)"},
      {R"({"stages": {}})", R"(invalid build record "b1": stages: expected a list, found an object)"},
      {R"({"stages": [{"jobs": [{}, {"needs": ["a", 1]}]}]})",
       R"(invalid build record "b1": stages[0].jobs[1].needs[1]: expected a text, found a number)"},
      {R"({"stages": [7]})", R"(invalid build record "b1": stages[0]: expected an object, found a number)"},
      {R"({"warnings": 1.5})", R"(invalid build record "b1": warnings: expected a whole number, found 1.5)"},
      {R"({"warnings": 18446744073709551615})",
       R"(invalid build record "b1": warnings: number 18446744073709551615 is out of range)"},
      {R"({"warnings": "3"})", R"(invalid build record "b1": warnings: expected a number, found a text)"},
      {R"({"started_at": "yesterday"})", R"(invalid build record "b1": started_at: invalid time "yesterday")"},
      {R"({"started_at": 5})", R"(invalid build record "b1": started_at: expected a time text, found a number)"},
      {R"({"parameters": {"a": true}})", R"(invalid build record "b1": parameters.a: expected a text, found a boolean)"},
      {R"({"stages": [{"jobs": [{"steps": [{"conditionResult": "true"}]}]}]})",
       R"(invalid build record "b1": stages[0].jobs[0].steps[0].conditionResult: expected a boolean, found a text)"},
      {R"({"stages": [{"jobs": [{"steps": [{"cache": {"paths": "x"}}]}]}]})",
       R"(invalid build record "b1": stages[0].jobs[0].steps[0].cache.paths: expected a list, found a text)"},
      {R"({"artifacts": [{"size": "big"}]})",
       R"(invalid build record "b1": artifacts[0].size: expected a number, found a text)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The id comes from the caller because a record that cannot be read cannot supply its own.
    auto b = DecodeBuild(c.text, "b1");
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message(), c.want);
  }
}

TEST(BuildJsonTest, TextThatIsNotJsonIsADecodingError) {
  // Covers empty and cut-off text, extra text after a complete object, and a trailing comma. The
  // 200000 open brackets must end in an ordinary parse error and not exhaust the stack.
  for (std::string text : {std::string(""), std::string("{\"build_id\": "), std::string("{} x"),
                           std::string(200000, '['), std::string("{\"a\": 1,}")}) {
    // Shortened so that a failure does not print the 200000 brackets.
    SCOPED_TRACE(text.substr(0, 20));
    auto b = DecodeBuild(text, "b1");
    ASSERT_FALSE(b.has_value());
    // Only the beginning is compared, since what follows "parse error" is the detail of the
    // particular failure.
    EXPECT_TRUE(b.error().message().starts_with("invalid build record \"b1\": parse error"))
        << b.error().message();
  }
  // Deeply nested values under an unknown key are read and dropped without trouble.
  std::string deep = "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets are balanced here, so the text is valid JSON and depth alone is no reason to
  // refuse it. The value sits under a key that the record does not have.
  EXPECT_TRUE(DecodeBuild(deep, "b1").has_value());
}

TEST(BuildJsonTest, LegacyKeys) {
  struct Case {
    const char* text;
    // No value means the text could not be used. A pair of empty texts means it was read but had
    // neither key, as with {"status": "success"}.
    std::optional<std::pair<std::string, std::string>> want;
  };
  // A wrong type in either key rejects both: {"id": "x", "log_path": false} does not give back
  // "x". The "ID" case shows that letter case is ignored here too.
  const std::vector<Case> cases = {
      {R"({"id": "old-1", "log_path": "logs/old-1.log"})", {{"old-1", "logs/old-1.log"}}},
      {R"({"ID": "old-2"})", {{"old-2", ""}}},
      {R"({"status": "success"})", {{"", ""}}},
      {R"({"id": 12})", std::nullopt},
      {R"({"id": "x", "log_path": false})", std::nullopt},
      {"[1]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto keys = ReadLegacyBuildKeys(c.text);
    // Compared before the contents, so that c.want is read below only when it holds a pair.
    ASSERT_EQ(keys.has_value(), c.want.has_value());
    if (keys) {
      EXPECT_EQ(keys->ID, c.want->first);
      EXPECT_EQ(keys->LogPath, c.want->second);
    }
  }
}

}  // namespace
}  // namespace vrk::store
