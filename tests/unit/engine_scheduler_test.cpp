/*
 * Runs small in-memory pipelines with real shell commands and checks when jobs start, are skipped,
 * fail or are cancelled. Results are read from two sides: the Recorder's event strings, which
 * carry zero-based stage, job and step indexes, and the text written for the run. Tests that
 * depend on jobs overlapping use marker files in a temporary folder instead of fixed delays, with
 * the Recorder's callbacks creating a file where the order must be forced. Most tests go through
 * RunPipeline; those that choose jobs or take over earlier results set up an Executor themselves,
 * because the choice has to be in place before RunWithObserver.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <set>
#include <thread>

#include "engine_fixture.h"

namespace vrk::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// A command that creates `mine` and then waits (at most about 5s) for `other` to exist.
std::string rendezvous(const std::string& mine, const std::string& other) {
  // The loop makes at most 50 rounds of 0.1s, so a scheduler that never starts the other side
  // causes a failed step and not a hang. The last test sets the exit status: 0 if the other file
  // is there, 1 if the wait ran out.
  return "touch '" + mine + "'; i=0; while [ ! -e '" + other + "' ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i+1)); done; [ -e '" +
         other + "' ]";
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SchedulerTest, RunsJobsOfAStageInParallelUpToTheLimit) {
  TempTree dir;
  // Each job waits for the file the other one creates, so both can succeed only while running at
  // the same time. Run in turn, the first would give up after about 5s and fail the stage.
  auto p = MakePipeline({MakeStage(
      "build",
      {MakeJob("a", {RunStep("meet", rendezvous(dir.path("a"), dir.path("b")))}),
       MakeJob("b", {RunStep("meet", rendezvous(dir.path("b"), dir.path("a")))})},
      3)});
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  // Searching backwards from position 0 tests that the output starts with this text. The heading
  // shows the configured limit of 3, not the two jobs that exist.
  EXPECT_EQ(o.output.rfind("Pipeline: demo\n\n== Stage: build == maxParallel=3\n-- Job: a --\n", 0), 0u)
      << o.output;
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 0"));
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 1"));
}

TEST(SchedulerTest, LimitOfOneRunsJobsInOrderAndBlocksAppearInJobOrder) {
  // No limit is passed to MakeStage here; the heading checked at the end shows that this means one
  // job at a time.
  auto p = MakePipeline({MakeStage("s", {MakeJob("first", {RunStep("one", "echo first-out")}),
                                         MakeJob("second", {RunStep("two", "echo second-out")})})});
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value());
  // With a single job running at once the order is fixed, so the complete list can be compared.
  // This also catches extra or repeated events, which HasEvent would miss.
  EXPECT_EQ(rec.Events(), (std::vector<std::string>{
                              "StageStarted 0", "JobStarted 0 0", "StepStarted 0 0 0",
                              "StepFinished 0 0 0", "JobFinished 0 0", "JobStarted 0 1",
                              "StepStarted 0 1 0", "StepFinished 0 1 0", "JobFinished 0 1",
                              "StageFinished 0"}));
  EXPECT_LT(o.output.find("first-out"), o.output.find("-- Job: second --"));
  EXPECT_NE(o.output.find("maxParallel=1\n"), std::string::npos);
}

TEST(SchedulerTest, OutputBlocksFollowJobOrderWhateverOrderJobsEnd) {
  TempTree dir;
  // "slow" can only end after "fast" has, yet its block comes first.
  auto p = MakePipeline({MakeStage(
      "s",
      {MakeJob("slow", {RunStep("wait", rendezvous(dir.path("slow"), dir.path("fast")) + "; echo slow-done")}),
       MakeJob("fast", {RunStep("go", "echo fast-done")})},
      2)});
  Recorder rec;
  // The file is created from the callback and not by fast's own command. Otherwise slow could see
  // it and end before fast had been reported as finished, and the order checked below would be
  // left to chance.
  rec.onJobFinished = [&](int, int job) {
    if (job == 1) std::ofstream(dir.path("fast")) << "";
  };
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value());
  EXPECT_LT(rec.IndexOf("JobFinished 0 1"), rec.IndexOf("JobFinished 0 0"));
  size_t slowBlock = o.output.find("-- Job: slow --");
  size_t fastBlock = o.output.find("-- Job: fast --");
  ASSERT_NE(slowBlock, std::string::npos);
  // fast ended first, so its text has to be held back until slow's block is complete.
  EXPECT_LT(slowBlock, fastBlock);
  EXPECT_LT(o.output.find("slow-done"), fastBlock);
}

TEST(SchedulerTest, FailedNeedSkipsDependantsAndFailsTheStage) {
  // The limit of 4 leaves room for all three jobs of "ci" at once, so only the failed need can
  // keep "test" and "lint" from starting.
  auto p = MakePipeline(
      {MakeStage("ci",
                 {MakeJob("compile", {RunStep("cc", "exit 2")}),
                  MakeJob("test", {RunStep("t", "echo never")}, {"compile"}),
                  MakeJob("lint", {RunStep("l", "echo never")}, {"compile"})},
                 4),
       MakeStage("later", {MakeJob("x", {RunStep("x", "true")})})});
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(), "step \"cc\" failed: exit status 2");
  EXPECT_TRUE(rec.HasEvent("JobSkipped 0 1 dependency \"compile\" failed"));
  EXPECT_TRUE(rec.HasEvent("JobSkipped 0 2 dependency \"compile\" failed"));
  EXPECT_FALSE(rec.HasEvent("JobStarted 0 1"));
  // Each skipped job still gets a block of its own, in job order, with the reason as its only
  // line.
  EXPECT_NE(o.output.find("-- Job: test --\nJob skipped: dependency \"compile\" failed\n-- Job: lint --\n"
                          "Job skipped: dependency \"compile\" failed\n"),
            std::string::npos)
      << o.output;
  EXPECT_TRUE(rec.HasEvent("StageFinished 0 error=step \"cc\" failed: exit status 2"));
  // The next stage gets no call at all and prints nothing.
  EXPECT_FALSE(rec.HasEvent("StageStarted 1"));
  EXPECT_EQ(o.output.find("later"), std::string::npos);
  EXPECT_EQ(o.output.find("never"), std::string::npos);
}

TEST(SchedulerTest, SkipsPropagateThroughChains) {
  // The jobs are listed in reverse: deploy is 0, package 1 and compile 2. Skipping must therefore
  // follow the needs and not the list order.
  auto p = MakePipeline({MakeStage(
      "s", {MakeJob("deploy", {RunStep("d", "true")}, {"package"}),
            MakeJob("package", {RunStep("p", "true")}, {"compile"}),
            MakeJob("compile", {RunStep("c", "false")})})});
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(), "step \"c\" failed: exit status 1");
  // The reason names the direct need and what became of it. package sees that compile failed,
  // while deploy sees only that package was skipped, so it can be decided only after package.
  EXPECT_TRUE(rec.HasEvent("JobSkipped 0 1 dependency \"compile\" failed"));
  EXPECT_TRUE(rec.HasEvent("JobSkipped 0 0 dependency \"package\" skipped"));
  EXPECT_LT(rec.IndexOf("JobSkipped 0 1 dependency \"compile\" failed"),
            rec.IndexOf("JobSkipped 0 0 dependency \"package\" skipped"));
}

TEST(SchedulerTest, FailedNeedSkipsAtOnceWhileAnotherNeedStillRuns) {
  TempTree dir;
  std::string release = dir.path("release");
  // "unit" only ends once "report" has been skipped, which must not wait for "unit".
  auto p = MakePipeline({MakeStage(
      "s",
      {MakeJob("unit", {RunStep("u", rendezvous(dir.path("unit"), release))}),
       MakeJob("lint", {RunStep("l", "exit 1")}),
       MakeJob("report", {RunStep("r", "true")}, {"unit", "lint"})},
      3)});
  Recorder rec;
  // Skipping "report" is what releases "unit". If the scheduler waited for all needs first, the
  // file would come too late: "unit" would run into its limit of about 5s and fail.
  rec.onJobSkipped = [&](int, int job) {
    if (job == 2) std::ofstream(release) << "";
  };
  Outcome o = RunPipeline(p, &rec);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(), "step \"l\" failed: exit status 1");
  EXPECT_TRUE(rec.HasEvent("JobSkipped 0 2 dependency \"lint\" failed"));
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 0"));  // unit succeeded
}

TEST(SchedulerTest, OutputsOfSucceededNeedsReachLaterJobs) {
  auto p = MakePipeline({MakeStage(
      "s", {MakeJob("build", {RunStep("v", "echo version=1.2.3 >> \"$VRK_OUTPUT\"")}),
            MakeJob("ship", {RunStep("use", "echo shipping ${needs.build.outputs.version}")},
                    {"build"})})});
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  // The reference must be replaced before the shell sees the command, since a name with dots is
  // not a valid shell variable.
  EXPECT_NE(o.output.find("shipping 1.2.3\n"), std::string::npos) << o.output;
}

TEST(SchedulerTest, BlankNeedsEntriesAreIgnored) {
  // Only "build" counts as a need; the empty entry and the one of spaces must neither block the
  // job nor be reported as unknown. deploy is listed first, so its later start can come only from
  // the need.
  auto p = MakePipeline({MakeStage(
      "s", {MakeJob("deploy", {RunStep("d", "echo deployed")}, {"", "build", "  "}),
            MakeJob("build", {RunStep("b", "echo built")})})});
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  EXPECT_LT(rec.IndexOf("JobFinished 0 1"), rec.IndexOf("JobStarted 0 0"));
  EXPECT_NE(o.output.find("deployed"), std::string::npos);
}

TEST(SchedulerTest, JobsThatCanNeverRunAreSkippedAndFailTheStage) {
  struct Case {
    std::string name;
    std::vector<pipeline::Job> jobs;
    std::vector<std::string> skips;
    std::string error;
  };
  // In the first case "a" and "b" wait for each other while "ok" runs normally, and the blank
  // entry must not hide the cycle. Both are skipped, but the stage's error names just "a", the
  // first of them in job order.
  std::vector<Case> cases = {
      {"cycle behind a blank entry",
       {MakeJob("ok", {RunStep("x", "true")}), MakeJob("a", {RunStep("x", "true")}, {"", "b"}),
        MakeJob("b", {RunStep("x", "true")}, {"a"})},
       {"JobSkipped 0 1 dependency cycle among needs", "JobSkipped 0 2 dependency cycle among needs"},
       "job \"a\" was not run: dependency cycle among needs"},
      {"need on itself",
       {MakeJob("self", {RunStep("x", "true")}, {"self"})},
       {"JobSkipped 0 0 dependency cycle among needs"},
       "job \"self\" was not run: dependency cycle among needs"},
      {"unknown need",
       {MakeJob("a", {RunStep("x", "true")}, {"ghost"})},
       {"JobSkipped 0 0 dependency \"ghost\" is not a job of this stage"},
       "job \"a\" was not run: dependency \"ghost\" is not a job of this stage"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = MakePipeline({MakeStage("s", c.jobs, 2)});
    Recorder rec;
    Outcome o = RunPipeline(p, &rec);
    ASSERT_FALSE(o.status.has_value());
    EXPECT_EQ(o.status.error().message(), c.error);
    for (const std::string& s : c.skips) EXPECT_TRUE(rec.HasEvent(s)) << s;
    // The count must match exactly, so a job skipped twice, or "ok" skipped along with the others,
    // fails the test.
    EXPECT_EQ(countOf(o.output, "Job skipped: "), c.skips.size()) << o.output;
    EXPECT_TRUE(rec.HasEvent("StageFinished 0 error=" + c.error));
  }
}

TEST(SchedulerTest, ContinueOnErrorDoesNotFailTheStage) {
  auto failing = RunStep("flaky", "exit 1");
  failing.ContinueOnError = true;
  auto p = MakePipeline({MakeStage("one", {MakeJob("a", {failing})}),
                         MakeStage("two", {MakeJob("b", {RunStep("b", "echo second-stage")})})});
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value());
  // The event has no error part although the step exited with 1, so the job counts as succeeded
  // and the second stage may start.
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 0"));
  EXPECT_TRUE(rec.HasEvent("StageFinished 1"));
  EXPECT_NE(o.output.find("second-stage"), std::string::npos);
}

TEST(SchedulerTest, ObserverErrors) {
  auto p = MakePipeline({MakeStage("s", {MakeJob("a", {RunStep("one", "true"), RunStep("two", "true")})})});
  struct Case {
    std::string name;
    // Sets the one callback that is to return an error; present and absent then list the events
    // that must or must not follow.
    std::function<void(Recorder&)> arm;
    std::string error;
    std::vector<std::string> present, absent;
  };
  // A failing start callback stops the run before the matching finish: no JobFinished after a
  // failed job start, no StepFinished after a failed step start. The stage is still finished with
  // the error, unless its own start was what failed.
  std::vector<Case> cases = {
      {"stage started", [](Recorder& r) { r.failStageStarted = "no stage"; }, "no stage", {},
       {"JobStarted 0 0", "StageFinished 0"}},
      {"job started", [](Recorder& r) { r.failJobStarted = "no job"; }, "no job",
       {"StageFinished 0 error=no job"}, {"StepStarted 0 0 0", "JobFinished 0 0"}},
      {"step started", [](Recorder& r) { r.failStepStarted = "no step"; }, "no step",
       {"StageFinished 0 error=no step"}, {"StepFinished 0 0 0", "StepStarted 0 0 1", "JobFinished 0 0"}},
      // The error becomes the step's error: the next step is skipped and the job fails.
      {"step finished",
       [](Recorder& r) {
         r.failStepFinished = "collect failed";
         // Index 0 aims the error at the first step, so that a second step is left to show how the
         // job goes on.
         r.failStepFinishedAt = 0;
       },
       "collect failed", {"JobFinished 0 0 error=collect failed", "StepStarted 0 0 1"}, {}},

      {"job finished", [](Recorder& r) { r.failJobFinished = "record failed"; }, "record failed",
       {"StageFinished 0 error=record failed"}, {}},
      {"stage finished", [](Recorder& r) { r.failStageFinished = "save failed"; }, "save failed", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Recorder for each case keeps the events and the armed error of one case out of the
    // next. The pipeline itself is shared by all of them.
    Recorder rec;
    c.arm(rec);
    Outcome o = RunPipeline(p, &rec);
    ASSERT_FALSE(o.status.has_value());
    EXPECT_EQ(o.status.error().message(), c.error);
    for (const std::string& e : c.present) EXPECT_TRUE(rec.HasEvent(e)) << e;
    for (const std::string& e : c.absent) EXPECT_FALSE(rec.HasEvent(e)) << e;
  }
}

TEST(SchedulerTest, SkippedStepFinishedErrorEndsTheJobAtOnce) {
  auto onFailure = RunStep("two", "true");
  // The step before it succeeds, so this condition is not met and step 1 is skipped, yet its
  // finish is still reported.
  onFailure.If = "failure()";
  auto p = MakePipeline({MakeStage("s", {MakeJob("a", {RunStep("one", "true"), onFailure, RunStep("three", "true")})})});
  Recorder rec;
  rec.failStepFinished = "collect failed";
  // Index 1 is the skipped step. An error from its finish callback ends the job without a
  // JobFinished and without reaching step 2, unlike the same error after a step that ran, where
  // the job is still reported as finished.
  rec.failStepFinishedAt = 1;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(), "collect failed");
  EXPECT_TRUE(rec.HasEvent("StepFinished 0 0 1"));
  EXPECT_FALSE(rec.HasEvent("StepStarted 0 0 2"));
  EXPECT_FALSE(rec.HasEvent("JobFinished 0 0"));
  EXPECT_TRUE(rec.HasEvent("StageFinished 0 error=collect failed"));
}

TEST(SchedulerTest, RunsWithoutObserverAndDefaults) {
  auto p = MakePipeline({MakeStage("s", {MakeJob("a", {RunStep("pwd", "pwd")})})});
  Outcome o = RunPipeline(p, nullptr);
  ASSERT_TRUE(o.status.has_value());
  EXPECT_NE(o.output.find(std::filesystem::current_path().string() + "\n"), std::string::npos);
  Executor ex;
  logs::StringWriter out;
  ex.Writer = &out;
  ASSERT_TRUE(ex.RunWithObserver(p, nullptr).has_value());
  // After the run the executor holds the address of the caller's pipeline, not a copy, so p must
  // outlive later use of that pointer.
  EXPECT_EQ(ex.WorkDir, ".");
  EXPECT_EQ(ex.Pipeline, &p);
}

TEST(SchedulerTest, CancellationBeforeTheRun) {
  auto p = MakePipeline({MakeStage("s", {MakeJob("a", {RunStep("x", "true")})})});
  std::stop_source stop;
  stop.request_stop();
  Recorder rec;
  Outcome o = RunPipeline(p, &rec, "", Context(stop.get_token()));
  ASSERT_FALSE(o.status.has_value());
  EXPECT_TRUE(o.status.error().Is(ErrorKind::Canceled));
  EXPECT_TRUE(rec.Events().empty());
  // The pipeline heading is written before the cancellation takes effect. The blank line that
  // otherwise comes before the first stage is missing too, so no stage output was begun.
  EXPECT_EQ(o.output, "Pipeline: demo\n");
}

TEST(SchedulerTest, CancellationDuringAStage) {
  TempTree dir;
  std::string m = UniqueSleep();
  std::string started = dir.path("started");
  auto p = MakePipeline(
      {MakeStage("s", {MakeJob("a", {RunStep("long", "touch '" + started + "'; sleep " + m),
                                     RunStep("after", "echo after")}),
                       MakeJob("b", {RunStep("b", "echo b")})}),
       MakeStage("next", {MakeJob("c", {RunStep("c", "true")})})});
  std::stop_source stop;
  // Waits up to 5s (500 times 10ms) for the step's marker file, then 50ms more so that the shell
  // can get from touch to sleep. If the file never appears, the stop is requested anyway and the
  // test cannot hang. The thread is declared after the objects it captures by reference, so it is
  // joined before they go away.
  std::jthread canceller([&] {
    for (int i = 0; i < 500 && !std::filesystem::exists(started); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  Recorder rec;
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = RunPipeline(p, &rec, "", Context(stop.get_token()));
  // The bound shows that the running command was ended and not waited for.
  EXPECT_LT(SecondsSince(t0), 4.0);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_TRUE(o.status.error().Is(ErrorKind::Canceled));
  // The job stops at the next step with the run's cancellation as its error.
  EXPECT_EQ(o.status.error().message(), "context canceled");
  EXPECT_TRUE(rec.HasEvent("StepFinished 0 0 0 error=step \"long\" failed: context canceled"));
  EXPECT_NE(o.output.find("Attempt 1/1 failed: context canceled\nStep cancelled by user.\n"),
            std::string::npos)
      << o.output;
  EXPECT_FALSE(rec.HasEvent("StepStarted 0 0 1"));
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 0 error=context canceled"));
  EXPECT_FALSE(rec.HasEvent("JobStarted 0 1"));
  // Jobs left over after a cancellation have not started, just like jobs stuck in a cycle, and
  // must not be reported as such.
  EXPECT_FALSE(rec.HasEvent("JobSkipped 0 1 dependency cycle among needs"));
  EXPECT_FALSE(rec.HasEvent("StageStarted 1"));
  EXPECT_EQ(ProcessesWithArg(m), 0);
}

// build: compile (matrix variants a and b), lint, pkg needs compile[a] and compile[b], docs needs
// pkg; deploy: ship.
pipeline::Pipeline selectionPipeline() {
  // The shared BaseName is what lets "compile" stand for both variants. The tests below rely on
  // the positions: compile[a] 0, compile[b] 1, lint 2, pkg 3, docs 4, and ship as job 0 of stage
  // 1.
  pipeline::Job a = MakeJob("compile[a]", {RunStep("c", "echo ca")});
  a.BaseName = "compile";
  pipeline::Job b = MakeJob("compile[b]", {RunStep("c", "echo cb")});
  b.BaseName = "compile";
  return MakePipeline(
      {MakeStage("build", {a, b, MakeJob("lint", {RunStep("l", "echo lint")}),
                           MakeJob("pkg", {RunStep("p", "echo pkg")}, {"compile[a]", "compile[b]"}),
                           MakeJob("docs", {RunStep("d", "echo docs")}, {"pkg"})}),
       MakeStage("deploy", {MakeJob("ship", {RunStep("s", "echo ship")})})});
}

TEST(SelectJobsTest, ChosenJobsBringWhatTheyNeed) {
  using Picked = std::set<std::pair<size_t, size_t>>;
  struct Case {
    std::string name;
    std::vector<std::string> jobs, stages;
    Picked want;
  };
  // The wanted pairs are stage and job index. For "docs" (0, 4) the needs lead to pkg (0, 3) and
  // from there to both compile variants (0, 0) and (0, 1), while lint (0, 2) stays out. Choosing
  // "deploy" brings in nothing from the stage before it, since only needs are followed.
  const std::vector<Case> cases = {
      {"nothing named runs everything", {}, {}, {}},
      {"a job without needs", {"lint"}, {}, {{0, 2}}},
      {"needs are followed through", {"docs"}, {}, {{0, 0}, {0, 1}, {0, 3}, {0, 4}}},
      {"a matrix name chooses every variant", {"compile"}, {}, {{0, 0}, {0, 1}}},
      {"one variant alone", {"compile[b]"}, {}, {{0, 1}}},
      {"a stage", {}, {"deploy"}, {{1, 0}}},
      {"jobs and stages together", {"lint"}, {"deploy"}, {{0, 2}, {1, 0}}},
  };
  const pipeline::Pipeline p = selectionPipeline();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SelectJobs(p, c.jobs, c.stages);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // With no names given the result is an empty set, which stands for no restriction and not for
    // no jobs.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(SelectJobsTest, UnknownNamesAreUsageErrorsListingTheKnownOnes) {
  const pipeline::Pipeline p = selectionPipeline();
  // A valid name next to the unknown one does not save the call; the error names the unknown one.
  auto job = SelectJobs(p, {"lint", "nope"}, {});
  ASSERT_FALSE(job.has_value());
  EXPECT_TRUE(job.error().Is(ErrorKind::Usage));
  // The list covers all stages and gives the common name "compile" once, ahead of its two
  // variants, because each of the three can be chosen.
  EXPECT_EQ(job.error().message(),
            "unknown job \"nope\" (known jobs: compile, compile[a], compile[b], lint, pkg, docs, ship)");
  auto stage = SelectJobs(p, {}, {"test"});
  ASSERT_FALSE(stage.has_value());
  EXPECT_TRUE(stage.error().Is(ErrorKind::Usage));
  EXPECT_EQ(stage.error().message(), "unknown stage \"test\" (known stages: build, deploy)");
}

TEST(SchedulerTest, UnselectedJobsAndStagesAreSkippedAndNeverRun) {
  const pipeline::Pipeline p = selectionPipeline();
  // Choosing pkg brings in both compile variants, so lint and docs are left out of a stage that
  // runs, and "deploy" is left out as a whole.
  auto chosen = SelectJobs(p, {"pkg"}, {});
  ASSERT_TRUE(chosen.has_value());
  Recorder rec;
  Executor ex;
  logs::StringWriter out;
  ex.Writer = &out;
  ex.SelectedJobs = *chosen;
  TempTree tmp;
  ex.TempDir = tmp.path("tmp");
  ASSERT_TRUE(ex.RunWithObserver(p, &rec).has_value());

  const std::string text = out.str();
  EXPECT_NE(text.find("-- Job: lint --\nJob skipped: Not selected for this run.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("-- Job: docs --\nJob skipped: Not selected for this run.\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("== Stage: deploy == maxParallel=1\nStage skipped: Not selected for this run.\n"),
            std::string::npos)
      << text;
  for (const char* ran : {"ca\n", "cb\n", "pkg\n"}) EXPECT_NE(text.find(ran), std::string::npos) << ran;
  // The line feed ties the search to the echoed line. A skipped job's heading, such as "-- Job:
  // lint --", also holds the name, but not right before the line end.
  for (const char* notRun : {"lint\n", "docs\n", "ship\n"}) {
    EXPECT_EQ(text.find(notRun), std::string::npos) << notRun << "\n" << text;
  }

  const std::vector<std::string> events = rec.Events();
  // Compares whole event strings, so "JobFinished 0 3" matches only if no error text follows it.
  auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
  EXPECT_TRUE(has("JobSkipped 0 2 Not selected for this run."));
  EXPECT_TRUE(has("JobSkipped 0 4 Not selected for this run."));
  // Each job of a skipped stage is still reported on its own, so an observer learns the fate of
  // ship without any stage event.
  EXPECT_TRUE(has("JobSkipped 1 0 Not selected for this run."));
  EXPECT_TRUE(has("JobFinished 0 3"));
  // A skipped stage is neither started nor finished.
  EXPECT_FALSE(has("StageStarted 1"));
  EXPECT_FALSE(has("StageFinished 1"));
  EXPECT_FALSE(has("JobStarted 0 2"));
}

}  // namespace
}  // namespace vrk::engine

namespace vrk::engine {
namespace {

// Jobs taken over from an earlier build are skipped with their reason yet count as succeeded:
// their dependants run and see the outputs handed over; a stage whose every job is taken over is
// skipped whole without a start or finish.
TEST(SchedulerTest, CarriedJobsAreSkippedButFeedTheirDependants) {
  auto p = MakePipeline({
      MakeStage("prep", {MakeJob("fetch", {RunStep("f", "echo fetched")})}),
      MakeStage("build", {MakeJob("make", {RunStep("m", "echo made")}),
                          MakeJob("check", {RunStep("c", "echo checking v=${needs.make.outputs.version}")},
                                  {"make"})}),
  });
  Recorder rec;
  Executor ex;
  logs::StringWriter out;
  ex.Writer = &out;
  TempTree tmp;
  ex.TempDir = tmp.path("tmp");
  const std::string reason = "Succeeded in build b1.";
  // The key is the stage and job index, the value the reason to show and the outputs to hand over.
  // fetch is the only job of its stage, so this one entry is enough to skip the stage.
  ex.CarriedJobs[{0, 0}] = {reason, {}};
  // make is skipped as well, but its version is what check reads through its needs reference.
  ex.CarriedJobs[{1, 0}] = {reason, {{"version", "4.2"}}};
  ASSERT_TRUE(ex.RunWithObserver(p, &rec).has_value()) << out.str();

  const std::string text = out.str();
  EXPECT_NE(text.find("== Stage: prep == maxParallel=1\nStage skipped: Succeeded in build b1.\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("-- Job: make --\nJob skipped: Succeeded in build b1.\n"), std::string::npos)
      << text;
  // The value can come only from the entry above, since make's command writes no outputs and is
  // not run.
  EXPECT_NE(text.find("checking v=4.2\n"), std::string::npos) << text;
  for (const char* notRun : {"fetched\n", "made\n"}) {
    EXPECT_EQ(text.find(notRun), std::string::npos) << notRun << "\n" << text;
  }
  EXPECT_TRUE(rec.HasEvent("JobSkipped 0 0 Succeeded in build b1."));
  EXPECT_TRUE(rec.HasEvent("JobSkipped 1 0 Succeeded in build b1."));
  EXPECT_TRUE(rec.HasEvent("JobFinished 1 1"));
  EXPECT_FALSE(rec.HasEvent("StageStarted 0"));
  // check is not taken over, so this stage starts normally even though its first job is skipped.
  EXPECT_TRUE(rec.HasEvent("StageStarted 1"));
  EXPECT_FALSE(rec.HasEvent("JobStarted 1 0"));
}

}  // namespace
}  // namespace vrk::engine
