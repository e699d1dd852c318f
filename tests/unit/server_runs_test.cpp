// Background runs of a managed pipeline, end to end below HTTP: the start, the record and node
// files a run leaves, one run per pipeline, cancellation that leaves nothing running, the repair of
// runs a dead server left "running", and the run routes.
#include <algorithm>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/text.h"
#include "base/time.h"
#include "logs/sanitize.h"
#include "server/node_logs.h"
#include "server/pipeline_registry.h"
#include "server/registry.h"
#include "server/runs.h"
#include "server/runs_api.h"
#include "store/build_json.h"
#include "store/run_owner.h"
#include "store/store.h"
#include "unit/engine_fixture.h"
#include "unit/live_runs.h"
#include "unit/server_fixture.h"
#include "unit/temp_tree.h"

namespace vrk::server {
namespace {

using engine::testing::ProcessesWithArg;
using engine::testing::UniqueSleep;
using test_support::TempTree;

// A server environment in a temporary folder with project "demo" holding pipeline "ci".
class RunsTest : public testing::ServerFixture {
 protected:
  // Writes the registries straight to disk instead of going through the API, and points env at
  // this fixture's own run manager, so that runs started through env can be waited for and
  // cancelled here.
  RunsTest() {
    env.Paths->AppLogDir = tree.path("app/logs");
    env.Paths->ServerLog = env.Paths->ServerLogFile = tree.path("app/logs/ui-server.log");
    env.Runs = &runs;

    project.ID = "demo";
    project.Name = "Demo";
    project.Path = tree.path("workspace/demo");
    project.CreatedAt = project.UpdatedAt = "2025-01-01T00:00:00Z";
    project.CreatedBy = "ui";
    project.Managed = true;
    LocalPipelineRegistry reg;
    LocalPipeline ci;
    ci.ID = "ci";
    ci.Name = "CI";
    ci.File = ci.Definition = "pipelines/ci/pipeline.yaml";
    ci.Directory = "pipelines/ci";
    ci.CreatedAt = "2025-01-01T00:00:00Z";
    ci.CreatedBy = "ui";
    reg.Pipelines = {ci};
    // Held to the end of the constructor, so both registry files are written under the one lock.
    std::lock_guard lock(env.RegistryMu);
    EXPECT_TRUE(WritePipelineRegistry(project, reg));
    EXPECT_TRUE(WriteProjectRegistry(env, {project}));
  }
  // A failed ASSERT can leave a test while its run is still sleeping or waiting for a file.
  // Cancelling first keeps the wait short, and waiting keeps background work from outliving the
  // manager and the temporary folder it uses.
  ~RunsTest() override {
    runs.CancelAll();
    runs.WaitAll();
  }

  // Replaces the file that the registry entry for ci points at. A later call changes what the next
  // run executes.
  void definition(const std::string& yaml) {
    tree.write("workspace/demo/pipelines/ci/pipeline.yaml", yaml);
  }
  PipelineRuntimePaths paths() { return *ResolvePipelineRuntimePaths("ci", project); }
  store::Store st() { return store::New(paths().DataRoot); }

  // Calls the start function directly, without a router. The project id is a parameter so that a
  // test can spell it in another letter case.
  Result<Json> start(const std::string& body = "{}", const std::string& projectID = "demo") {
    Request req;
    req.method = "POST";
    req.path = "/api/projects/" + projectID + "/pipelines/ci/run";
    req.body = body;
    return RunProjectPipeline(env, projectID, "ci", req);
  }
  // A failure is recorded but does not stop the test. It comes back as an empty id, which callers
  // can assert on before using it.
  std::string startOK(const std::string& body = "{}") {
    auto r = start(body);
    EXPECT_TRUE(r) << r.error().message();
    return r ? (*r)["buildId"].get<std::string>() : "";
  }
  // Waits for every run of the manager, not just this one, so it must not be called while a run
  // still needs something from the test. If the record can't be loaded the result is an empty
  // build, on which .at(0) throws.
  store::Build finished(const std::string& id) {
    runs.WaitAll();
    auto b = st().LoadBuild(id);
    EXPECT_TRUE(b) << b.error().message();
    return b ? *b : store::Build{};
  }
  // References in a record, such as "logs/<id>.log", are relative to the pipeline's data folder. A
  // file that can't be read gives "<missing>", so a comparison fails with that text.
  std::string dataFile(const std::string& ref) { return ReadFile(paths().DataRoot + "/" + ref).value_or("<missing>"); }
  // Waits until `pred` holds (or about 20 seconds went by).
  template <class F>
  bool waitFor(F pred) {
    // 400 rounds of 50 ms make the 20 seconds. The condition is tested before the first pause, so
    // one that already holds costs no waiting.
    for (int i = 0; i < 400; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  RunManager runs;
  Project project;
};

// The steps must come indented by ten spaces to fall under "steps:". The parameter has a default,
// so a run can start with an empty body.
std::string onePipeline(const std::string& steps) {
  return "schema: mirvek/v1\nname: ignored\nparameters:\n  - name: deploy_token\n    secret: true\n"
         "    default: none\nstages:\n  - name: build\n    jobs:\n      - name: main\n        steps:\n" +
         steps;
}

// One stage, two jobs and four steps make the seven nodes, and each of them must have a file of
// its own.
TEST_F(RunsTest, ARunLeavesSevenNodeFilesWithTheirTexts) {
  definition(
      "schema: mirvek/v1\nname: x\nparameters:\n  - name: deploy_token\n    secret: true\n"
      "    default: none\nstages:\n  - name: build\n    jobs:\n"
      "      - name: one\n        steps:\n"
      "          - name: a\n            run: echo from-a token=${params.deploy_token}\n"
      "          - name: b\n            run: echo from-b\n"
      "      - name: two\n        steps:\n"
      "          - name: c\n            run: echo from-c\n"
      "          - name: d\n            run: echo from-d\n");
  auto reply = start(R"({"params": {"deploy_token": "s3cr3t-v4lue"}})");
  ASSERT_TRUE(reply) << reply.error().message();
  const std::string id = (*reply)["buildId"];
  // Compared as text, which also pins the order of the keys and the two spellings buildID and
  // buildId. The status is the one at the moment of the reply, before the run's outcome is known.
  EXPECT_EQ(reply->dump(), R"({"buildID":")" + id + R"(","buildId":")" + id +
                               R"(","pipelineId":"ci","projectId":"demo","status":"queued","runNumber":1})");

  const store::Build b = finished(id);
  ASSERT_EQ(b.Status, "success") << b.Error;
  // The name comes from the registry entry; the "name: x" in the definition does not reach the
  // record.
  EXPECT_EQ(b.PipelineName, "CI");
  EXPECT_EQ(b.PipelineID, "ci");
  EXPECT_EQ(b.NodeLogsVersion, 1);
  EXPECT_EQ(b.LogFile, "logs/" + id + ".log");
  EXPECT_EQ(b.FullLogFile, b.LogFile);
  EXPECT_EQ(b.Parameters.at("deploy_token"), "****");
  EXPECT_EQ(b.SnapshotStatus, "ready");
  EXPECT_FALSE(b.SnapshotID.empty());

  std::set<std::string> refs;
  const auto& s = b.Stages.at(0);
  refs.insert(s.LogFile);
  for (const auto& j : s.Jobs) {
    refs.insert(j.LogFile);
    for (const auto& k : j.Steps) refs.insert(k.LogFile);
  }
  // A set drops repeated names, so two nodes sharing one file would leave fewer than seven.
  EXPECT_EQ(refs.size(), 7u);
  // One file per node, and beside each step's log the times of its lines.
  std::set<std::string> expected;
  for (const std::string& ref : refs) {
    const std::string name = ref.substr(ref.rfind('/') + 1);
    expected.insert(name);
    if (name.find("-step-") != std::string::npos) expected.insert(name + ".times");
  }
  // Seven logs plus one .times file for each of the four steps: eleven names, with no leftover
  // temporary file among them.
  EXPECT_EQ(tree.names("workspace/demo/pipelines/ci/.mirvek-ci/logs/nodes/" + id), expected);

  // The texts are rendered here from the finished record, so the files on disk must have been
  // brought up to the final state and not left as they were when the stage and job began.
  EXPECT_EQ(dataFile(s.LogFile), StageNodeLog(s));
  EXPECT_EQ(dataFile(s.Jobs[1].LogFile), JobNodeLog(s.Jobs[1]));
  EXPECT_NE(dataFile(s.LogFile).find("Stage status: success\n"), std::string::npos);
  for (const auto& j : s.Jobs) {
    for (const auto& k : j.Steps) {
      SCOPED_TRACE(k.Name);
      const std::string text = dataFile(k.LogFile);
      // The step's working directory and shell as the record had them when it started.
      const std::string header =
          "Starting step: " + k.Name + "\nWorking directory: .\nShell: default\n\n";
      EXPECT_EQ(text.substr(0, header.size()), header);
      // The empty line before the output ties the match to what the step printed; the same word
      // inside the command "echo from-a" would not match.
      EXPECT_NE(text.find("\n\nfrom-" + k.Name), std::string::npos) << text;
      // Starts the search before the closing line feed, to find the one that precedes the last
      // line. For "x\\nlast\\n" (7 characters) it starts at 5 and finds 1, so the substring is the
      // last line with its leading line feed.
      const size_t last = text.rfind('\n', text.size() - 2);
      ASSERT_NE(last, std::string::npos) << text;
      EXPECT_TRUE(StartsWith(text.substr(last), "\n< Step completed in ")) << text;
      EXPECT_EQ(text.back(), '\n');
    }
  }
  // The secret reaches neither the step's file nor the run log.
  const std::string a = dataFile(s.Jobs[0].Steps[0].LogFile);
  EXPECT_NE(a.find("token=***"), std::string::npos) << a;
  const std::string log = dataFile(b.LogFile);
  EXPECT_EQ(log.find("s3cr3t-v4lue"), std::string::npos);
  EXPECT_NE(log.find("Build ID: " + id + "\n"), std::string::npos);
  EXPECT_NE(log.find("\nBuild succeeded: " + id + "\n"), std::string::npos);
  // The run's lock goes with the run.
  EXPECT_FALSE(std::filesystem::exists(store::RunLockPath(st(), id)));
  EXPECT_FALSE(runs.IsActive("demo", "ci"));
}

TEST_F(RunsTest, OneRunPerPipelineAndCancellationEndsEveryProcess) {
  // The sleep argument is unique to this test, so counting processes that carry it does not pick
  // up those of other tests.
  const std::string marker = UniqueSleep();
  // One sleep is moved to a session of its own, where a signal to the step's process group would
  // not reach it, and the other sits below a second shell. "wait" keeps the step running until the
  // cancel. Both must be gone afterwards, so ending only the step's own shell would not be enough.
  definition(onePipeline("          - name: first\n            run: echo first\n"
                         "          - name: nap\n            run: |\n"
                         "              setsid sleep " + marker + " > /dev/null 2>&1 < /dev/null &\n"
                         "              sh -c 'sleep " + marker + "' &\n"
                         "              touch ../napping\n"
                         "              wait\n"
                         "          - name: never\n            run: echo never\n"));
  const std::string id = startOK();
  ASSERT_FALSE(id.empty());
  // Any letter case of the project names the same pipeline.
  for (const char* project : {"demo", "DEMO"}) {
    auto again = start("{}", project);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kRunAlreadyActive);
  }
  // The step runs in the pipeline's folder, so "../napping" appears in pipelines/. The file shows
  // that the shell got that far, but the two sleeps may not have started yet, hence the second
  // wait.
  ASSERT_TRUE(waitFor([&] { return tree.exists("workspace/demo/pipelines/napping"); }));
  ASSERT_TRUE(waitFor([&] { return ProcessesWithArg(marker) >= 2; }));
  // While the run is live its lock is held: a repair at this moment leaves it alone.
  EXPECT_EQ(ReconcileInterruptedRuns(env).Count, 0);

  // A cancel has to match both the pipeline and the exact run id. Repeating it while the run is
  // still active is accepted again, so a second click is no error.
  EXPECT_FALSE(runs.Cancel("demo", "ci", id + "x"));
  EXPECT_FALSE(runs.Cancel("demo", "other", id));
  EXPECT_TRUE(runs.Cancel("demo", "ci", id));
  EXPECT_TRUE(runs.Cancel("demo", "ci", id));

  const store::Build b = finished(id);
  // Polled and not checked once, since an ended process can stay visible for a moment after the
  // run is recorded as over.
  EXPECT_TRUE(waitFor([&] { return ProcessesWithArg(marker) == 0; }));
  EXPECT_EQ(b.Status, "cancelled");
  EXPECT_EQ(b.Error, "Run cancelled.");
  const auto& steps = b.Stages.at(0).Jobs.at(0).Steps;
  // The three outcomes side by side: what had finished keeps its success, the step that was
  // running becomes cancelled, and the one never reached is skipped with the cancellation as its
  // reason.
  EXPECT_EQ(steps[0].Status, "success");
  EXPECT_EQ(steps[1].Status, "cancelled");
  EXPECT_EQ(steps[2].Status, "skipped");
  EXPECT_EQ(steps[2].SkippedReason, "Run was cancelled before this step started.");
  EXPECT_EQ(b.Stages[0].Jobs[0].Status, "cancelled");
  EXPECT_NE(dataFile(steps[1].LogFile).find("Step cancelled by user.\n"), std::string::npos);
  // The file of a skipped step has one fixed text whatever the reason; the actual reason is only
  // in the record.
  EXPECT_EQ(dataFile(steps[2].LogFile), "Step skipped\nResult: Condition was not met.\n");
  const std::string log = dataFile(b.LogFile);
  // The expected ending is 16 characters long, counting both line feeds. With them the message
  // must be a whole line and the last one in the log.
  EXPECT_EQ(log.substr(log.size() - 16), "\nRun cancelled.\n");
  // Over: not cancellable any more, and the pipeline can run again.
  EXPECT_FALSE(runs.Cancel("demo", "ci", id));
  EXPECT_FALSE(runs.IsActive("demo", "ci"));
  definition(onePipeline("          - name: quick\n            run: echo quick\n"));
  const std::string next = startOK();
  EXPECT_EQ(finished(next).Status, "success");
}

TEST_F(RunsTest, StepOutputReachesItsFileWhileTheStepRuns) {
  // The step and the test take turns through two files: the step creates "printed" and then loops
  // until the test creates "go-on". Whatever is found in the log in between was therefore written
  // while the step was still running.
  definition(onePipeline(
      "          - name: slow\n            run: |\n"
      "              echo early-line\n"
      "              touch ../printed\n"
      "              while [ ! -e ../go-on ]; do sleep 0.02; done\n"
      "              echo late-line\n"));
  const std::string id = startOK();
  ASSERT_TRUE(waitFor([&] { return tree.exists("workspace/demo/pipelines/printed"); }));
  // Spelled out by hand because the run is still going; the numbers count stages, jobs and steps
  // from zero.
  const std::string ref = "logs/nodes/" + id + "/stage-000-job-000-step-000.log";
  // Polled because the step can create "printed" before its output has been copied to the log
  // file.
  EXPECT_TRUE(waitFor([&] { return dataFile(ref).find("\nearly-line\n") != std::string::npos; }))
      << dataFile(ref);
  EXPECT_EQ(dataFile(ref).find("late-line"), std::string::npos);
  // Must come before the wait for the end, or the step would loop forever.
  tree.write("workspace/demo/pipelines/go-on", "");
  EXPECT_EQ(finished(id).Status, "success");
  const std::string text = dataFile(ref);
  EXPECT_LT(text.find("early-line"), text.find("late-line\n")) << text;
}

TEST_F(RunsTest, BadParametersFailTheStartAndLeaveNothingBehind) {
  definition(onePipeline("          - name: a\n            run: echo a\n"));
  auto bad = start(R"({"params": {"nope": "1"}})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("nope"), std::string::npos) << bad.error().message();
  // The refused start must also give up the pipeline's place in the manager, otherwise the next
  // start would be turned down as already active.
  EXPECT_FALSE(runs.IsActive("demo", "ci"));
  EXPECT_TRUE(tree.names("workspace/demo/pipelines/ci/.mirvek-ci/builds").empty());
  // The next request for the pipeline starts.
  const std::string id = startOK(R"({"params": {" deploy_token ": "v", "undefined": "x"}})");
  EXPECT_EQ(finished(id).Status, "success");

  auto missing = RunProjectPipeline(env, "demo", "nope", Request{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pipeline not found in this project");
}

TEST(RunParams, FromRequestBody) {
  struct Case {
    const char* body;
    std::vector<std::string> want;
  };
  // Names are trimmed, and blank ones and "undefined" are left out. A value may be empty or hold
  // further equals signs: "b" with "x=y" becomes "b=x=y". One value that is not a string discards
  // the whole set, as 2 does here to the valid "a", and a body that is no JSON counts as no
  // parameters.
  const Case cases[] = {
      {R"({"params": {" name ": "v", "undefined": "u", "": "e", "  ": "s", "b": "x=y"}})",
       {"b=x=y", "name=v"}},
      {R"({"Params": {"a": ""}})", {"a="}},
      {R"({"params": {"a": "1", "b": 2}})", {}},
      {R"({"params": null})", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::string> got = ParamsFromRequest(c.body);
    // Sorted so that the comparison does not depend on the order in which the parameters are
    // returned.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(RunsTest, AFailedStepSettlesTheStepsAndJobsAfterIt) {
  // The failure in main is followed in three directions: to the later steps of the same job, to a
  // job that needs it, and to a following stage that never begins.
  definition(
      "schema: mirvek/v1\nname: x\nstages:\n  - name: build\n    jobs:\n"
      "      - name: main\n        steps:\n"
      "          - name: boom\n            run: echo about to fail; exit 3\n"
      "          - name: after1\n            run: echo after\n"
      "          - name: after2\n            run: echo after\n"
      "      - name: later\n        needs:\n          - main\n        steps:\n"
      "          - name: l\n            run: echo later\n"
      "  - name: test\n    jobs:\n      - name: unit\n        steps:\n"
      "          - name: u\n            run: echo unit\n");
  const store::Build b = finished(startOK());
  EXPECT_EQ(b.Status, "failed");
  EXPECT_FALSE(b.Error.empty());
  const auto& main = b.Stages.at(0).Jobs.at(0);
  EXPECT_EQ(main.Status, "failed");
  EXPECT_EQ(main.Steps[0].Status, "failed");
  // The steps after the failure are skipped on their condition; their files say so, not just
  // that they were about to start.
  for (size_t k : {1u, 2u}) {
    EXPECT_EQ(main.Steps[k].Status, "skipped");
    EXPECT_EQ(dataFile(main.Steps[k].LogFile), "Step skipped\nResult: Condition was not met.\n");
  }
  // The job that needed the failed one is skipped, and so are its steps.
  const auto& later = b.Stages[0].Jobs.at(1);
  EXPECT_EQ(later.Status, "skipped");
  EXPECT_EQ(dataFile(later.LogFile), "Job skipped\nResult: Condition was not met.\n");
  EXPECT_EQ(dataFile(later.Steps[0].LogFile), "Step skipped\nResult: Condition was not met.\n");
  // The stage after the failure never started: settled when the run ended.
  const auto& test = b.Stages.at(1);
  EXPECT_EQ(test.Status, "skipped");
  EXPECT_EQ(test.Jobs.at(0).Status, "skipped");
  // The job and its step get different reasons: the job is blocked by the failure before it, while
  // the step has the general text although no step of its own job ran.
  EXPECT_EQ(test.Jobs[0].SkipReason, "Blocked by a previous failure.");
  EXPECT_EQ(test.Jobs[0].Steps.at(0).Status, "skipped");
  EXPECT_EQ(test.Jobs[0].Steps[0].SkippedReason, "A previous step in this job failed.");
  EXPECT_EQ(dataFile(test.LogFile), "Stage skipped\nResult: Condition was not met.\n");
  EXPECT_EQ(dataFile(test.Jobs[0].Steps[0].LogFile), "Step skipped\nResult: Condition was not met.\n");
  EXPECT_NE(dataFile(main.Steps[0].LogFile).find("about to fail\n"), std::string::npos);
  EXPECT_NE(dataFile(b.LogFile).find("\nBuild failed: "), std::string::npos);
}

// Writes a record of the pipeline with the given status, as a server would have left it.
void writeRecord(const store::Store& st, const std::string& id, const std::string& status) {
  store::Build b;
  b.BuildID = id;
  b.Status = status;
  b.StartedAt = Now() - std::chrono::seconds(5);
  b.Duration = "0s";
  // ASSERT leaves only this helper, not the test that called it; the test is still marked as
  // failed.
  ASSERT_TRUE(st.Ensure());
  ASSERT_TRUE(st.SaveBuild(b));
}

TEST_F(RunsTest, RepairTouchesOnlyRunsNobodyHolds) {
  const store::Store s = st();
  writeRecord(s, "dead", "running");
  writeRecord(s, "dead-with-lock-file", "running");
  writeRecord(s, "live", "running");
  writeRecord(s, "waiting", "queued");
  // A record that can't be parsed must neither stop the repair of the others nor be changed by it;
  // the end of the test reads it back.
  tree.write("workspace/demo/pipelines/ci/.mirvek-ci/builds/broken.json", "{not json");
  // A lock file whose holder is gone, and one a live process still holds.
  tree.write("workspace/demo/pipelines/ci/.mirvek-ci/builds/dead-with-lock-file.lock", "");
  const std::string livePath = store::RunLockPath(s, "live");
  // A flock belongs to the open file and not to the process, so this descriptor conflicts with
  // another opening of the same file even within the test. That lets the test stand in for a live
  // server.
  int held = ::open(livePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  ReconcileOutcome out = ReconcileInterruptedRuns(env);
  EXPECT_FALSE(out.Err.has_value());
  // A run the server took in ("queued") and never started is as dead as a running one.
  EXPECT_EQ(out.Count, 3);
  for (const char* id : {"dead", "dead-with-lock-file", "waiting"}) {
    SCOPED_TRACE(id);
    auto b = s.LoadBuildAsSaved(id);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->Status, "cancelled");
    EXPECT_EQ(b->Error, "Run was interrupted: the process running it ended.");
    ASSERT_TRUE(b->FinishedAt.has_value());
    // It ends at its last sign of life, the record's modification time (coarse-grained).
    auto d = ParseDuration(b->Duration);
    ASSERT_TRUE(d) << b->Duration;
    // Started five seconds before it was saved, the run should last about 5 s. The 100 ms of slack
    // covers the coarse file time, which can lie slightly before the moment of the save.
    EXPECT_GE(*d, std::chrono::milliseconds(4900));
  }
  EXPECT_FALSE(tree.exists("workspace/demo/pipelines/ci/.mirvek-ci/builds/dead-with-lock-file.lock"));
  EXPECT_EQ(s.LoadBuild("live")->Status, "running");
  EXPECT_EQ(tree.read("workspace/demo/pipelines/ci/.mirvek-ci/builds/broken.json"), "{not json");

  // Once its holder lets go, that run is repaired too.
  ::close(held);
  EXPECT_EQ(ReconcileInterruptedRuns(env).Count, 1);
  EXPECT_EQ(s.LoadBuild("live")->Status, "cancelled");
}

TEST(RunSaves, RetriesWithGrowingPausesAndReturnsTheLastError) {
  TempTree t;
  t.write("blocker", "a file where the data folder should be");
  // The data folder would lie below a regular file, so it can't be created whatever rights the
  // test runs with, and every attempt fails.
  const store::Store s = store::New(t.path("blocker/data"));
  store::Build b;
  b.BuildID = "x";
  const auto begin = std::chrono::steady_clock::now();
  Status st = SaveBuildWithRetry(s, 3, b, std::chrono::milliseconds(20));
  const auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_FALSE(st);
  // Only a lower bound, as a pause may take longer than asked. With pauses that did not grow,
  // three of 20 ms would come to 60 and fail here.
  EXPECT_GE(took, std::chrono::milliseconds(120));  // 20 + 40 + 60
  EXPECT_TRUE(SaveBuildWithRetry(store::New(t.path("ok")), 3, b));
}

TEST_F(RunsTest, PersistCancelledSettlesEveryNode) {
  definition(onePipeline("          - name: a\n            run: echo a\n"));
  // A run cancelled before it did anything: the build, stage and job are queued, and the steps are
  // left as constructed, with no status set. All of them must still end in a final state.
  store::Build b;
  b.BuildID = "early";
  b.Status = "queued";
  b.StartedAt = Now();
  b.Stages.resize(1);
  b.Stages[0].Status = "queued";
  b.Stages[0].Jobs.resize(1);
  b.Stages[0].Jobs[0].Status = "queued";
  b.Stages[0].Jobs[0].Steps = {store::BuildStep{}, store::BuildStep{}};
  ASSERT_TRUE(PersistCancelled(st(), b));
  auto saved = st().LoadBuild("early");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Status, "cancelled");
  EXPECT_EQ(saved->Error, "Run cancelled.");
  EXPECT_TRUE(saved->FinishedAt.has_value());
  for (const auto& k : saved->Stages[0].Jobs[0].Steps) {
    EXPECT_EQ(k.Status, "skipped");
    EXPECT_EQ(k.SkippedReason, "Run was cancelled before this step started.");
  }
  // The build is cancelled but its job is skipped, because the job never began; in the
  // cancellation test above, the job that was running is cancelled.
  EXPECT_EQ(saved->Stages[0].Jobs[0].Status, "skipped");
  EXPECT_EQ(saved->Stages[0].Jobs[0].SkipReason, "Blocked by a previous failure.");
}

// The routes, called as the server's pipeline router would call them.
class RunRoutesTest : public RunsTest {
 protected:
  RunRoutesTest() { AddRunSubroutes(env); }
  Reply call(const std::string& method, std::vector<std::string> rest,
             std::multimap<std::string, std::string> query = {}) {
    Request req;
    req.method = method;
    req.path = "/api/projects/demo/pipelines/ci/" + Join(rest, "/");
    req.query = std::move(query);
    req.body = "{}";
    Reply reply;
    env.PipelineSubroutes("demo", "ci", rest, req, reply);
    // Some replies are streamed, so the body is gathered here before a test reads it as a string.
    EXPECT_TRUE(CollectBody(reply));
    return reply;
  }
  static Json body(const Reply& r) { return Json::parse(r.body); }
  // A running build of one stage whose node log is logs/nodes/<id>/stage-000.log.
  store::Build runningOneStageBuild(const std::string& id, const std::string& stageName) {
    store::Build b;
    b.BuildID = id;
    b.Status = "running";
    b.StartedAt = Now();
    b.NodeLogsVersion = 1;
    b.LogFilePath = "logs/" + id + ".log";
    b.Stages.resize(1);
    b.Stages[0].ID = "stage-000";
    b.Stages[0].Name = stageName;
    b.Stages[0].LogFile = "logs/nodes/" + id + "/stage-000.log";
    // Comes before the save, so there is no moment at which the unfinished record exists without a
    // holder. Unheld, it would be settled as interrupted when a route reads it. The hold lasts as
    // long as the fixture's live_ member.
    live_.HoldIfUnfinished(st(), b);
    EXPECT_TRUE(st().SaveBuild(b));
    return b;
  }
  test_support::LiveRuns live_;
};

TEST_F(RunRoutesTest, StartViewCancelAndReadNodeLogs) {
  definition(onePipeline("          - name: a\n            run: echo hello-a\n"));
  Reply started = call("POST", {"run"});
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = body(started)["data"]["buildId"];
  // The 202 only says that the run was taken in; its record is final once the manager has nothing
  // left to wait for.
  runs.WaitAll();

  Reply view = call("GET", {"runs", id});
  EXPECT_EQ(view.status, 200);
  EXPECT_EQ(body(view)["data"]["status"], "success");
  // "latest" stands in for an id when reading, but only in this exact form: "LATEST" and
  // "latest-failed" are refused below.
  EXPECT_EQ(body(call("GET", {"runs", "latest"}))["data"]["build_id"], id);
  EXPECT_EQ(call("POST", {"runs", id}).status, 405);
  // Only the shape the store gives build ids is looked for; anything else names no run.
  for (const std::string& bad : std::vector<std::string>{"..", "a..b", "a\\b", "nope", ".", "~", "LATEST", "latest-failed",
                                id + "x", std::string(1, '\0'), id.substr(1)}) {
    for (const std::string sub : {"", "/logs", "/status", "/cancel"}) {
      std::vector<std::string> path = {"runs", bad};
      if (!sub.empty()) path.push_back(sub.substr(1));
      // Cancel takes POST and the others take GET, so that each request gets as far as the check
      // of the id and is not turned away for its method.
      Reply r = call(sub == "/cancel" ? "POST" : "GET", path);
      EXPECT_EQ(r.status, 400) << bad << sub;
      EXPECT_EQ(body(r)["error"]["message"], "invalid build id") << bad << sub;
    }
  }
  // Well formed but never used, so it passes the check of the shape and gets the other message,
  // the one for a run that does not exist.
  const std::string missing = "20200101-000000.000000000";
  EXPECT_EQ(body(call("GET", {"runs", missing}))["error"]["message"],
            "build \"" + missing + "\" does not exist");

  // A finished run: cancelling changes nothing and says so.
  Reply cancel = call("POST", {"runs", id, "cancel"});
  EXPECT_EQ(cancel.status, 202);
  EXPECT_EQ(body(cancel)["data"]["cancelRequested"], false);
  // A record that says queued but whose run nobody holds is settled as interrupted when the
  // route reads it: a finished run, which a cancel leaves as it is.
  const std::string orphanID = "20200101-000000.000000001";
  writeRecord(st(), orphanID, "queued");
  Reply orphan = call("POST", {"runs", orphanID, "cancel"});
  EXPECT_EQ(orphan.status, 202) << orphan.body;
  EXPECT_EQ(st().LoadBuildAsSaved(orphanID)->Error,
            "Run was interrupted: the process running it ended.");

  const store::Build b = *st().LoadBuild(id);
  const std::string stepID = b.Stages[0].Jobs[0].Steps[0].ID;
  // The spaces around the id are trimmed before the lookup, and the reply carries the trimmed id.
  Reply log = call("GET", {"runs", id, "logs"}, {{"nodeId", " " + stepID + " "}});
  ASSERT_EQ(log.status, 200) << log.body;
  Json data = body(log)["data"];
  EXPECT_EQ(data["nodeId"], stepID);
  EXPECT_EQ(data["nodeType"], "step");
  EXPECT_EQ(data["nodeName"], "a");
  EXPECT_EQ(data["scope"], "node");
  EXPECT_EQ(data["fallbackUsed"], false);
  EXPECT_EQ(data["complete"], true);
  EXPECT_NE(data["content"].get<std::string>().find("hello-a\n"), std::string::npos);
  Json whole = body(call("GET", {"runs", id, "logs"}))["data"];
  EXPECT_EQ(whole["scope"], "run");
  EXPECT_EQ(whole["nodeType"], "run");
  EXPECT_NE(whole["content"].get<std::string>().find("Build succeeded: " + id), std::string::npos);

  // The node can be given as "node" as well as "nodeId". An unknown one is an error with a code of
  // its own and does not fall back to the run log.
  Reply unknown = call("GET", {"runs", id, "logs"}, {{"node", "stage-042"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(body(unknown)["error"]["code"], "node_not_found");

  // An older run without node files falls back to its run log.
  store::Build old;
  old.BuildID = "20200101-000000.000000002";
  old.Status = "success";
  old.StartedAt = Now();
  old.LogFilePath = "logs/" + old.BuildID + ".log";
  old.Stages.resize(1);
  // The record names a node file that is never written, and its NodeLogsVersion is not set. The
  // reply must then show the run log under a notice, with the terminal escape sequences removed.
  old.Stages[0].ID = "stage-000";
  old.Stages[0].LogFile = "logs/nodes/" + old.BuildID + "/stage-000.log";
  ASSERT_TRUE(st().SaveBuild(old));
  tree.write("workspace/demo/pipelines/ci/.mirvek-ci/" + old.LogFilePath, "old \x1b[1mrun\x1b[0m log\n");
  Json fell = body(call("GET", {"runs", old.BuildID, "logs"}, {{"nodeId", "stage-000"}}))["data"];
  EXPECT_EQ(fell["fallbackUsed"], true);
  EXPECT_EQ(fell["content"],
            "Exact stage, job, and step logs were not recorded for this older run.\n"
            "Showing the available run log.\n\nold run log\n");

  EXPECT_EQ(call("GET", {"runs", id, "other"}).status, 404);
  // "run" with the wrong method counts as an unknown route (404), whereas "runs" and "runs/<id>"
  // answer a wrong method with 405.
  EXPECT_EQ(call("GET", {"run"}).status, 404);
  EXPECT_EQ(call("GET", {"elsewhere"}).body, "404 page not found\n");
}

TEST_F(RunRoutesTest, ListStatusReportDiagnoseArtifactsAndDelete) {
  // Before the first run there is no id to report, so the reply holds the status alone.
  EXPECT_EQ(body(call("GET", {"status"}))["data"].dump(), R"({"status":"unknown"})");
  // The step writes its artifact and then fails with exit code 3, so one run serves the failure
  // report, the diagnosis and the artifact folder that the delete has to remove.
  definition(onePipeline("          - name: a\n            run: echo made > out.txt; exit 3\n"
                         "            artifacts:\n              - out.txt\n"));
  Reply started = call("POST", {"run"});
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = body(started)["data"]["buildId"];
  runs.WaitAll();

  Json latest = body(call("GET", {"status"}))["data"];
  EXPECT_EQ(latest["buildId"], id);
  EXPECT_EQ(latest["status"], "failed");
  // A trailing slash arrives as an empty last segment and must give the same list.
  for (std::vector<std::string> path : {std::vector<std::string>{"runs"}, {"runs", ""}}) {
    Json list = body(call("GET", path))["data"]["runs"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["build_id"], id);
  }
  EXPECT_EQ(call("POST", {"runs"}).status, 405);
  Json status = body(call("GET", {"runs", id, "status"}))["data"];
  EXPECT_EQ(status["status"], "failed");
  EXPECT_TRUE(status["finishedAt"].is_string());
  Json report = body(call("GET", {"runs", id, "report"}))["data"];
  EXPECT_EQ(report["buildID"], id);
  EXPECT_NE(report["report"].get<std::string>().find(id), std::string::npos);
  EXPECT_NE(body(call("GET", {"runs", id, "diagnose"}))["data"]["diagnosis"].get<std::string>().find("3"),
            std::string::npos);
  Json artifacts = body(call("GET", {"runs", id, "artifacts"}))["data"];
  EXPECT_EQ(artifacts["buildID"], id);
  EXPECT_TRUE(artifacts["artifacts"].is_array());

  // Deleting takes the record, the run log, the artifacts and the node logs.
  const std::string data = "workspace/demo/pipelines/ci/.mirvek-ci/";
  ASSERT_TRUE(tree.exists(data + "logs/nodes/" + id));
  Reply gone = call("DELETE", {"runs", id});
  ASSERT_EQ(gone.status, 200) << gone.body;
  // One entry for each of the four places checked below.
  EXPECT_EQ(body(gone)["data"]["removed"].size(), 4u);
  for (const std::string& rel : {"builds/" + id + ".json", "logs/" + id + ".log", "artifacts/" + id,
                                 "logs/nodes/" + id}) {
    EXPECT_FALSE(tree.exists(data + rel)) << rel;
  }
  // Once gone, the run is not found; ids that are not a run's name no folder, whatever they hold.
  Reply again = call("DELETE", {"runs", id});
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(body(again)["error"]["message"], "build \"" + id + "\" does not exist");
  // A file that belongs to no run. It would vanish if one of the ids below were resolved to the
  // builds folder or to a folder above it.
  tree.write(data + "builds/keep.json", "{}");
  // "latest" can be read but not deleted: a delete needs the exact id of a run. A real id followed
  // by "/.." is refused as well.
  for (const std::string& bad : std::vector<std::string>{"..", ".", std::string(1, '\0'), "latest", "~", id + "/.."}) {
    Reply r = call("DELETE", {"runs", bad});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body(r)["error"]["message"], "invalid build id") << bad;
  }
  for (const char* folder : {"builds", "logs", "snapshots", "artifacts"}) {
    EXPECT_TRUE(tree.exists(data + folder)) << folder;
  }
  EXPECT_TRUE(tree.exists(data + "builds/keep.json"));
}

TEST_F(RunRoutesTest, AnActiveRunIsNotDeleted) {
  const std::string marker = UniqueSleep();
  definition(onePipeline("          - name: nap\n            run: sleep " + marker + "\n"));
  Reply started = call("POST", {"run"});
  ASSERT_EQ(started.status, 202) << started.body;
  const std::string id = body(started)["data"]["buildId"];
  // Waits for the sleep itself, so the delete is tried while a step is really running and not
  // merely while the run is queued.
  ASSERT_TRUE(waitFor([&] { return ProcessesWithArg(marker) >= 1; }));
  Reply refused = call("DELETE", {"runs", id});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(body(refused)["error"]["message"], "run is active; cancel it first");
  EXPECT_TRUE(tree.exists("workspace/demo/pipelines/ci/.mirvek-ci/builds/" + id + ".json"));
  EXPECT_EQ(call("POST", {"runs", id, "cancel"}).status, 202);
  // The cancel only asks the run to stop. Until the manager has seen it end it still counts as
  // active, and the delete would be refused again.
  runs.WaitAll();
  EXPECT_EQ(call("DELETE", {"runs", id}).status, 200);
  EXPECT_FALSE(tree.exists("workspace/demo/pipelines/ci/.mirvek-ci/builds/" + id + ".json"));
}

// With an offset only the text after it is sent, up to the last whole line while the run goes on,
// with the position the next request should start from.
TEST_F(RunRoutesTest, NodeLogFromAnOffset) {
  store::Build b = runningOneStageBuild("20250101-000000.000000007", "build");
  const std::string file = "workspace/demo/pipelines/ci/.mirvek-ci/logs/nodes/20250101-000000.000000007/stage-000.log";
  // The first line has 5 bytes and the second 8, as the euro sign takes three, so the last whole
  // line ends at 13. The unfinished tail adds 5 more, two of them the start of a character, which
  // makes 18 in all.
  tree.write(file, "one\r\ntwo \xe2\x82\xac\nthr\xe2\x82");  // the last line is still being written

  // Goes through opening and writing directly, without the router. No value means the parameter is
  // absent, which is not the same as an empty one; a refused request comes back as its message
  // under "error".
  auto fetch = [&](std::optional<std::string> offset) {
    Request req;
    req.method = "GET";
    req.query = {{"nodeId", "stage-000"}};
    if (offset) req.query.emplace("offset", *offset);
    auto opened = OpenProjectRunNodeLog(env, project, "ci", "20250101-000000.000000007", req);
    if (!opened) return Json{{"error", opened.error().message()}};
    Reply r;
    WriteNodeLogReply(r, std::move(*opened));
    EXPECT_TRUE(CollectBody(r));
    return Json::parse(r.body)["data"];
  };
  struct Case {
    const char* offset;
    const char* content;
    uint64_t start, next;
  };
  // Offsets count bytes of the file and not of the cleaned text: the first reply holds 12 bytes
  // but moves on to 13, because the carriage return was dropped. 15 lies inside the unfinished
  // line, so nothing is sent and the position stays. 400 lies beyond the end, so reading starts
  // again from 0.
  for (const Case& c : std::vector<Case>{{"0", "one\ntwo \xe2\x82\xac\n", 0, 13},
                                         {"5", "two \xe2\x82\xac\n", 5, 13},
                                         {"13", "", 13, 13},
                                         {"15", "", 15, 15},
                                         {"400", "one\ntwo \xe2\x82\xac\n", 0, 13}}) {
    Json d = fetch(c.offset);
    EXPECT_EQ(d["content"], c.content) << c.offset;
    EXPECT_EQ(d["offset"], c.start) << c.offset;
    EXPECT_EQ(d["nextOffset"], c.next) << c.offset;
    EXPECT_EQ(d["complete"], false);
  }
  // Without an offset the reply is the whole log as it stands, with no positions.
  Json whole = fetch(std::nullopt);
  // Here the unfinished last line is included, unlike in a reply to an offset.
  EXPECT_EQ(whole["content"], logs::Sanitize("one\r\ntwo \xe2\x82\xac\nthr\xe2\x82"));
  EXPECT_FALSE(whole.contains("offset"));
  EXPECT_FALSE(whole.contains("nextOffset"));
  // Only plain digits that fit the number type are accepted: no sign, space or exponent. The last
  // value has 23 digits, more than 64 bits can hold.
  for (const char* bad : {"", "-1", "x", "1e3", " 5", "99999999999999999999999"}) {
    EXPECT_EQ(fetch(std::string(bad))["error"], "offset must be a whole number of bytes") << bad;
  }

  // Once the run has ended, the last line goes out even without its line feed.
  tree.write(file, "one\r\ntwo \xe2\x82\xac\nthree");
  b.Status = "success";
  ASSERT_TRUE(st().SaveBuild(b));
  Json last = fetch("13");
  EXPECT_EQ(last["content"], "three");
  EXPECT_EQ(last["nextOffset"], 18);
  EXPECT_EQ(last["complete"], true);
}

// The node log reply is streamed from the file; it must be byte for byte the reply the whole text
// would give, whatever falls on the boundaries between pieces.
TEST_F(RunRoutesTest, StreamedNodeLogEqualsTheWholeReply) {
  // The stage name needs escaping too, since it is part of the same reply.
  store::Build b = runningOneStageBuild("20250101-000000.000000008", "build <&> \"quoted\"");

  // Pieces are 64 KiB: put an escape sequence, a CR LF pair and a multi-byte character across
  // each boundary, between text that needs every kind of JSON escape.
  std::string text;
  // Has HTML characters, quotes, a backslash, a tab, control characters, a two-byte character and
  // a byte that is not valid UTF-8, so both ways of building the reply have to treat each of them
  // alike.
  const std::string filler = "line <b>&amp; \"q\" back\\slash\ttab \x01\x7f caf\xc3\xa9 \xff\n";
  size_t boundary = 64 * 1024;
  for (const std::string straddle : {"\x1b[31m", "\r\n", "\xe2\x82\xac", "\x1b]0;title\x07"}) {
    while (text.size() < boundary) text += filler;
    // Cuts the text back so that the sequence lies across the boundary: of the five bytes of the
    // colour code two come before it and three after, and CR LF is split one and one. The next
    // round fills up to the following multiple of 64 KiB.
    text.resize(boundary - straddle.size() / 2);
    text += straddle;
    boundary += 64 * 1024;
  }
  text += "tail\n";
  const std::string file = "workspace/demo/pipelines/ci/.mirvek-ci/logs/nodes/20250101-000000.000000008/stage-000.log";
  tree.write(file, text);

  Request req;
  req.method = "GET";
  req.query = {{"nodeId", "stage-000"}};
  auto opened = OpenProjectRunNodeLog(env, project, "ci", "20250101-000000.000000008", req);
  ASSERT_TRUE(opened) << opened.error().message();
  // Text appended after the file was opened is not part of this reply.
  tree.write(file, text + "later\n");
  Reply streamed;
  WriteNodeLogReply(streamed, std::move(*opened));
  ASSERT_TRUE(CollectBody(streamed));

  // The reply built in one piece from the complete text. The status is empty because the helper
  // sets none on the stage, and complete is false because the record is still running.
  Json whole = Json::object();
  whole["buildId"] = "20250101-000000.000000008";
  whole["nodeId"] = "stage-000";
  whole["nodeType"] = "stage";
  whole["nodeName"] = b.Stages[0].Name;
  whole["status"] = "";
  whole["scope"] = "node";
  whole["fallbackUsed"] = false;
  whole["content"] = logs::Sanitize(text);
  whole["complete"] = false;
  Reply expected;
  WriteData(expected, whole);
  // Compared by the first difference: the bodies are a quarter of a megabyte.
  const auto diff = std::mismatch(streamed.body.begin(), streamed.body.end(), expected.body.begin(),
                                  expected.body.end());
  // Both iterators have to be at their end; a body that is merely the beginning of the other would
  // stop at only one of them.
  EXPECT_TRUE(diff.first == streamed.body.end() && diff.second == expected.body.end())
      << "bodies differ at byte " << (diff.first - streamed.body.begin()) << " of "
      << streamed.body.size() << " / " << expected.body.size();
  EXPECT_EQ(streamed.headers, expected.headers);
  EXPECT_EQ(streamed.contentType, expected.contentType);
}

TEST(JsonStringContent, EscapesLikeTheEnvelope) {
  std::string every;
  // Every ASCII character except zero, followed by a two-byte and a three-byte character, so each
  // escape and each character left as it is gets compared.
  for (int c = 1; c < 0x80; ++c) every.push_back(static_cast<char>(c));
  every += "\xc3\xa9\xe2\x82\xac";
  // The function appends only the inside of a JSON string, so the quotes are added here to match a
  // complete encoded value.
  std::string ours = "\"";
  AppendJsonStringContent(ours, every);
  ours += "\"";
  EXPECT_EQ(ours, EncodeJson(Json(every)));
}

}  // namespace
}  // namespace vrk::server
