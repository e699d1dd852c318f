// history, status, logs, artifacts and build show against records saved through the store.
#include <filesystem>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "inspect/commands.h"
#include "unit/inspect_fixture.h"

namespace vrk::inspect {
namespace {

namespace fs = std::filesystem;
using testing::InspectTest;

// Runs the Write* functions against an in-memory stream, so every test compares the whole printed
// text, spacing included. The two helpers split the outcomes: output() demands success and returns
// the text, failure() demands an error and returns its message. Both take a callable that receives
// the stream and returns a Status, which lets tests for functions with different arguments share
// them. The store, the project folder and the record builders come from InspectTest.
class InspectCommandsTest : public InspectTest {
 protected:
  template <class F>
  std::string output(F f) {
    std::ostringstream out;
    Status st = f(out);
    // EXPECT rather than ASSERT, because an ASSERT macro cannot be used in a function that returns
    // a value. The streamed message is evaluated only when the check fails, so st.error() is not
    // read on a success.
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return out.str();
  }
  template <class F>
  std::string failure(F f) {
    std::ostringstream out;
    Status st = f(out);
    EXPECT_FALSE(st.has_value());
    // A command that fails must have written nothing first. Every failure() call checks this as
    // well as the message.
    EXPECT_EQ(out.str(), "");
    // An unexpected success holds no error to read, so an empty string is returned and the
    // caller's comparison with the message fails too.
    return st ? std::string() : st.error().message();
  }
};

TEST_F(InspectCommandsTest, History) {
  // An empty store gives a sentence instead of a table with only its header, and still counts as
  // success.
  EXPECT_EQ(output([&](auto& o) { return WriteHistory(store_, o); }), "No builds found.\n");

  // The start time carries half a second, and the STARTED column drops it: 09:30:00.5 is shown as
  // 09:30:00Z.
  store::Build a = build("20250301-093000.000000001", "success", "2025-03-01T09:30:00.5Z");
  a.SnapshotID = "snap-1";
  save(a);
  // Saved second but starting in year 1, this build gets #1, so the numbering follows start time
  // and not the order of saving. History prints that date as it stands, while build show prints a
  // dash for it.
  store::Build b = build("x", "running", "0001-01-01T00:00:00Z");
  b.Duration.clear();
  b.PipelineName.clear();
  save(b);
  // The id is wider than its column. It is printed in full with one space after it, which pushes
  // the rest of the row to the right instead of cutting the id short.
  store::Build c = build("a-very-long-build-id-that-overflows-its-column", "failed",
                         "2025-03-02T00:00:00Z");
  c.Duration.clear();
  // With no stored duration, the column is worked out from finish minus start: 00:02:03.04 less
  // 00:00:00 gives 2m3.04s.
  c.FinishedAt = at("2025-03-02T00:02:03.04Z");
  save(c);

  // Rows run from the newest start to the oldest, with the highest number first. A missing
  // snapshot or duration shows a dash, but a missing pipeline name stays blank, so the last row
  // ends in a space before its line break.
  EXPECT_EQ(output([&](auto& o) { return WriteHistory(store_, o); }),
            "RUN    BUILD ID                       STATUS     DURATION     STARTED                  "
            "SNAPSHOT ID                    PIPELINE\n"
            "#3     a-very-long-build-id-that-overflows-its-column failed     2m3.04s      "
            "2025-03-02T00:00:00Z     -                              demo\n"
            "#2     20250301-093000.000000001      success    1.5s         2025-03-01T09:30:00Z     "
            "snap-1                         demo\n"
            "#1     x                              running    -            0001-01-01T00:00:00Z     "
            "-                              \n");
}

TEST_F(InspectCommandsTest, StatusWithoutPipelineFile) {
  // The failed build is there to show that a missing pipeline file ends the report early: neither
  // the build nor a diagnosis is mentioned.
  save(build("a", "failed", "2025-03-01T09:30:00Z"));
  EXPECT_EQ(output([&](auto& o) { return WriteStatus(store_, dir_, o); }),
            "Pipeline file: not found\nSuggested command:\n  vrk scan\n  vrk init --auto\n");
}

TEST_F(InspectCommandsTest, StatusWithoutBuilds) {
  // A valid file supplies the pipeline name itself, since no build exists to take it from.
  write("mirvek-ci.yaml",
        "schema: mirvek/v1\nname: hello\nstages:\n  - name: build\n    jobs:\n      - name: greet\n"
        "        steps:\n          - name: say\n            run: echo hi\n");
  EXPECT_EQ(output([&](auto& o) { return WriteStatus(store_, dir_, o); }),
            "Pipeline file: mirvek-ci.yaml\nPipeline: hello\nBuilds: none\n\n"
            "Suggested command:\n  vrk validate\n  vrk run\n");
  // The bracket is never closed, so the file cannot be parsed. It still counts as found, and with
  // no build to fall back on the name becomes a dash.
  write("mirvek-ci.yaml", "schema: mirvek/v1\nstages: [\n");
  EXPECT_EQ(output([&](auto& o) { return WriteStatus(store_, dir_, o); }),
            "Pipeline file: mirvek-ci.yaml\nPipeline: -\nBuilds: none\n\n"
            "Suggested command:\n  vrk validate\n  vrk run\n");
}

TEST_F(InspectCommandsTest, StatusWithBuilds) {
  // An invalid pipeline file falls back to the latest build's pipeline name.
  write("mirvek-ci.yaml", "not a pipeline\n");
  // An older success that must not appear in the report. Build b starts an hour later and is the
  // one described.
  store::Build ok = build("a", "success", "2025-03-01T09:30:00Z");
  save(ok);
  store::Build bad = build("b", "failed", "2025-03-01T10:30:00Z");
  bad.SnapshotID = "s-1";
  bad.LogFilePath = ".mirvek-ci/logs/b.log";
  // Two entries, because status prints only their count and none of the paths.
  bad.Artifacts = {{.OriginalPath = "dist/a", .StoredPath = "x/a"},
                   {.OriginalPath = "dist/b", .StoredPath = "x/b"}};
  save(bad);
  // This tail closes the report whatever the latest build's outcome. The diagnosis suggestion
  // comes before it only when that build failed.
  const std::string quick =
      "\nQuick commands:\n  vrk build show latest\n  vrk logs latest\n  vrk artifacts latest\n";
  EXPECT_EQ(output([&](auto& o) { return WriteStatus(store_, dir_, o); }),
            "Project status:\nPipeline file: mirvek-ci.yaml\nPipeline: demo\nLatest build: b\n"
            "Latest status: failed\nStarted: 2025-03-01T10:30:00Z\nDuration: 1.5s\n"
            "Snapshot ID: s-1\nArtifacts: 2\nLog file: .mirvek-ci/logs/b.log\n"
            "\nSuggested diagnosis:\n  vrk diagnose latest-failed\n" + quick);

  // Now the latest build is a success without a pipeline name. The name shows as a dash and is not
  // borrowed from build b, and the diagnosis suggestion disappears even though a failed build is
  // still in the store.
  store::Build newest = build("c", "success", "2025-03-01T11:30:00Z");
  newest.PipelineName.clear();
  save(newest);
  EXPECT_EQ(output([&](auto& o) { return WriteStatus(store_, dir_, o); }),
            "Project status:\nPipeline file: mirvek-ci.yaml\nPipeline: -\nLatest build: c\n"
            "Latest status: success\nStarted: 2025-03-01T11:30:00Z\nDuration: 1.5s\n"
            "Snapshot ID: -\nArtifacts: 0\nLog file: -\n" + quick);
}

TEST_F(InspectCommandsTest, Logs) {
  store::Build b = build("a", "success", "2025-03-01T09:30:00Z");
  b.LogFilePath = path("a.log");
  save(b);
  // A carriage return and a last line without a break show that the log is copied byte for byte.
  // Copying line by line would add or change line endings.
  write("a.log", "line 1\r\nno final break");
  EXPECT_EQ(output([&](auto& o) { return WriteLogs(store_, "a", o); }), "line 1\r\nno final break");
  // An empty log is a success with no output, unlike a log file that is gone.
  write("a.log", "");
  EXPECT_EQ(output([&](auto& o) { return WriteLogs(store_, "latest", o); }), "");
  fs::remove(path("a.log"));
  EXPECT_EQ(failure([&](auto& o) { return WriteLogs(store_, "a", o); }),
            "log file not found for build a");
  // A record without a log path gives the same message as a deleted file, so the caller sees one
  // error for both.
  b.LogFilePath.clear();
  save(b);
  EXPECT_EQ(failure([&](auto& o) { return WriteLogs(store_, "a", o); }),
            "log file not found for build a");
  EXPECT_EQ(failure([&](auto& o) { return WriteLogs(store_, "latest-failed", o); }),
            "no failed builds found");
  // The reference is refused as an id, with a different message from the one for a well-formed id
  // that has no record.
  EXPECT_EQ(failure([&](auto& o) { return WriteLogs(store_, "..", o); }),
            "invalid build id \"..\"");
}

TEST_F(InspectCommandsTest, Artifacts) {
  // Having no artifacts is not an error: the command succeeds with a sentence naming the build.
  // Only an unknown build fails.
  save(build("a", "success", "2025-03-01T09:30:00Z"));
  EXPECT_EQ(output([&](auto& o) { return WriteArtifacts(store_, "a", o); }),
            "No artifacts found for build a.\n");
  store::Build b = build("b", "success", "2025-03-01T10:30:00Z");
  b.Artifacts = {{.OriginalPath = "dist/app", .StoredPath = ".mirvek-ci/artifacts/b/dist/app"},
                 {.OriginalPath = "report.xml", .StoredPath = ".mirvek-ci/artifacts/b/report.xml"}};
  save(b);
  EXPECT_EQ(output([&](auto& o) { return WriteArtifacts(store_, "latest", o); }),
            "Artifacts:\n  dist/app -> .mirvek-ci/artifacts/b/dist/app\n"
            "  report.xml -> .mirvek-ci/artifacts/b/report.xml\n");
  EXPECT_EQ(failure([&](auto& o) { return WriteArtifacts(store_, "nope", o); }),
            "build \"nope\" does not exist");
}

TEST_F(InspectCommandsTest, BuildShowMinimal) {
  // The year 1 start stands for a time that was never set, so it prints as a dash. The other unset
  // fields also show a dash or "none", while the Parameters and Error lines are left out
  // altogether.
  store::Build b = build("a", "queued", "0001-01-01T00:00:00Z");
  b.Duration.clear();
  b.PipelineName.clear();
  save(b);
  EXPECT_EQ(output([&](auto& o) { return WriteBuildShow(store_, "a", o); }),
            "Build ID: a\nPipeline: -\nStatus: queued\nStarted: -\nFinished: -\nDuration: -\n"
            "OS: -\nArchitecture: -\nPipeline file: -\nSnapshot ID: -\nLog file: -\n"
            "Artifact count: 0\nArtifacts:\n  - none\nStages:\n  - none\n");
}

TEST_F(InspectCommandsTest, BuildShowEveryDetail) {
  store::Build b = build("b", "failed", "2025-03-01T09:30:00Z");
  b.FinishedAt = at("2025-03-01T09:31:00Z");
  b.OS = "linux";
  b.Architecture = "amd64";
  b.PipelineFilePath = "/p/mirvek-ci.yaml";
  // Printed in key order, not in the order written here, with the upper-case name first. This
  // value is stored already masked; masking at print time is exercised by the matrix and outputs
  // below.
  b.Parameters = {{"region", "eu"}, {"DEPLOY_TOKEN", "****"}};
  b.SnapshotID = "s-1";
  b.LogFilePath = "l.log";
  b.Error = "stage build failed";
  // Stage, job and step are recorded for the artifact, but the listing shows only the original and
  // stored paths.
  b.Artifacts = {{.OriginalPath = "dist", .StoredPath = "st/dist", .Stage = "build",
                  .Job = "compile", .Step = "make"}};
  // A limit of 2 is printed as maxParallel=2. The second stage has a limit of 1, which is left
  // out.
  store::BuildStage stage{.Name = "build", .MaxParallel = 2};
  // The matrix and the outputs each hold one key that names a secret and one that does not. The
  // secret ones are stored in clear and must come out as ****, while os and version stay readable.
  store::BuildJob job{.Name = "compile",
                      .Matrix = {{"API_TOKEN", "abc"}, {"os", "linux"}},
                      .Needs = {"lint", "prep"},
                      .Status = "failed",
                      .Outputs = {{"db_password", "hunter2"}, {"version", "1.2"}}};
  // Covers the optional parts of a step line: two tries of three become attempts=2/3. The error
  // and the image tag get lines of their own below the step.
  job.Steps.push_back({.Name = "make", .Status = "failed", .Duration = "2s", .Error = "exit 2",
                       .Details = {{"docker_image_tag", "app:1"}}, .Attempts = 2,
                       .MaxAttempts = 3, .WorkingDir = "src", .Shell = "bash"});
  store::BuildStep dl{.Name = "fetch", .Status = "success", .Duration = "10ms",
                      .Type = "downloadArtifacts"};
  // No file list is given, which is printed as files=all.
  dl.DownloadArtifacts = store::StepDownloadArtifacts{.From = "lint", .To = "in"};
  job.Steps.push_back(dl);
  // With no duration the step shows a dash. The condition is printed as the stored expression, not
  // as a result, and comes before the cache text.
  store::BuildStep cache{.Name = "deps", .Status = "skipped", .Condition = "${params.cache}",
                         .Type = "cache"};
  cache.Cache = store::StepCache{.Action = "restore", .Key = "k"};
  job.Steps.push_back(cache);
  // An image tag that is present but empty prints no line, and a step without attempts prints no
  // attempts field.
  job.Steps.push_back({.Name = "empty", .Status = "pending", .Details = {{"docker_image_tag", ""}},
                       .Continued = true});
  // push_back copies the job, so its steps have to be complete by now. The same holds for the
  // stages copied into the build below.
  stage.Jobs.push_back(job);
  store::BuildStage single{.Name = "ship", .MaxParallel = 1};
  single.Jobs.push_back({.Name = "deploy", .Status = "skipped"});
  b.Stages = {stage, single};
  save(b);

  EXPECT_EQ(output([&](auto& o) { return WriteBuildShow(store_, "latest", o); }),
            "Build ID: b\nPipeline: demo\nStatus: failed\nStarted: 2025-03-01T09:30:00Z\n"
            "Finished: 2025-03-01T09:31:00Z\nDuration: 1.5s\nOS: linux\nArchitecture: amd64\n"
            "Pipeline file: /p/mirvek-ci.yaml\n"
            "Parameters:\n  DEPLOY_TOKEN=****\n  region=eu\n\n"
            "Snapshot ID: s-1\nLog file: l.log\nError: stage build failed\n"
            "Artifact count: 1\nArtifacts:\n  dist -> st/dist\n"
            "Stages:\n"
            "  Stage: build maxParallel=2\n"
            "    Job: compile needs=lint,prep\n"
            "      Matrix:\n        API_TOKEN=****\n        os=linux\n"
            "      Outputs:\n        db_password=****\n        version=1.2\n"
            "      Step: make [failed] 2s attempts=2/3 workingDir=src shell=bash\n"
            "        Error: exit 2\n"
            "        Docker image tag: app:1\n"
            "      Step: fetch [success] 10ms downloadArtifacts from=lint to=in files=all\n"
            "      Step: deps [skipped] - condition=${params.cache} cache restore key=k hit=false\n"
            "      Step: empty [pending] - continued=true\n"
            "  Stage: ship\n"
            "    Job: deploy\n");
}

}  // namespace
}  // namespace vrk::inspect
