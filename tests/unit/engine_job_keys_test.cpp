// Job conditions (judged on the job's needs) and the job's own time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "engine_fixture.h"

namespace vrk::engine {
namespace {

using namespace testing;

pipeline::Job withIf(pipeline::Job j, std::string condition) {
  j.If = std::move(condition);
  return j;
}

TEST(JobConditionTest, DecidedOnTheNeedsOutcome) {
  // Stage: build (passes or fails), cleanup (needs build, with the case's condition), after
  // (needs cleanup, default condition).
  struct Case {
    const char* condition;
    bool buildFails;
    bool cleanupRuns;
  };
  const Case cases[] = {
      {"failure()", true, true},   {"failure()", false, false}, {"always()", true, true},
      {"always()", false, true},   {" success() ", false, true}, {"success()", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.condition) + (c.buildFails ? " after a failure" : " after a success"));
    auto p = MakePipeline({MakeStage(
        "s", {MakeJob("build", {RunStep("b", c.buildFails ? "exit 3" : "true")}),
              withIf(MakeJob("cleanup", {RunStep("c", "echo cleaning")}, {"build"}), c.condition),
              MakeJob("after", {RunStep("a", "echo after")}, {"cleanup"})})});
    Recorder rec;
    Outcome o = RunPipeline(p, &rec);
    EXPECT_EQ(rec.HasEvent("JobStarted 0 1"), c.cleanupRuns);
    EXPECT_EQ(o.output.find("cleaning") != std::string::npos, c.cleanupRuns) << o.output;
    // A job that runs after a failed need does not make the stage succeed.
    EXPECT_EQ(o.status.has_value(), !c.buildFails);
    if (c.buildFails) {
      EXPECT_EQ(o.status.error().message(), "step \"b\" failed: exit status 3");
    }
    if (c.cleanupRuns) {
      EXPECT_TRUE(rec.HasEvent("JobFinished 0 1"));
      // Its dependant sees only its own need, which succeeded.
      EXPECT_TRUE(rec.HasEvent("JobStarted 0 2"));
      continue;
    }
    // Skipped by its own condition (like a step), or by the failed need for success().
    const std::string reason = std::string(c.condition) == "success()"
                                   ? "dependency \"build\" failed"
                                   : "condition " + std::string(c.condition) + " was not met";
    EXPECT_TRUE(rec.HasEvent("JobSkipped 0 1 " + reason)) << o.output;
    EXPECT_NE(o.output.find("-- Job: cleanup --\nJob skipped: " + reason + "\n"), std::string::npos)
        << o.output;
    // Its dependants are skipped as behind any skipped need.
    EXPECT_TRUE(rec.HasEvent("JobSkipped 0 2 dependency \"cleanup\" skipped"));
  }
}

TEST(JobConditionTest, WaitsForEveryNeedAndIgnoresSkippedOnes) {
  // report needs fast (fails at once), slow (still running then) and skipped (skipped behind
  // fast). With failure() it must not start before slow has ended.
  auto p = MakePipeline({MakeStage(
      "s",
      {MakeJob("fast", {RunStep("f", "exit 1")}), MakeJob("slow", {RunStep("s", "sleep 0.3")}),
       MakeJob("skipped", {RunStep("k", "true")}, {"fast"}),
       withIf(MakeJob("report", {RunStep("r", "echo reported")}, {"fast", "slow", "skipped"}),
              "failure()"),
       withIf(MakeJob("nofail", {RunStep("n", "echo never")}, {"slow", "skipped"}), "failure()"),
       withIf(MakeJob("alone", {RunStep("a", "echo never")}), "failure()")},
      4)});
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(rec.HasEvent("JobStarted 0 3")) << o.output;
  EXPECT_GT(rec.IndexOf("JobStarted 0 3"), rec.IndexOf("JobFinished 0 1"));
  EXPECT_NE(o.output.find("reported"), std::string::npos);
  // A skipped need is no failure, and a job without needs has nothing that could have failed.
  EXPECT_TRUE(rec.HasEvent("JobSkipped 0 4 condition failure() was not met"));
  EXPECT_TRUE(rec.HasEvent("JobSkipped 0 5 condition failure() was not met"));
  EXPECT_EQ(o.output.find("never"), std::string::npos);
}

TEST(JobTimeoutTest, StopsTheRunningStepAndStartsNoOther) {
  std::string m = UniqueSleep();
  pipeline::Step slow = RunStep("slow", "setsid sleep " + m + " & sleep " + m);
  slow.Retries = 2;  // no time is left for another attempt
  pipeline::Step cleanup = RunStep("cleanup", "echo cleanup");
  cleanup.If = "always()";
  pipeline::Job job = MakeJob("j", {RunStep("first", "echo first"), slow, cleanup});
  job.Timeout = "1s";
  Recorder rec;
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = RunPipeline(MakePipeline({MakeStage("s", {job})}), &rec);
  double took = SecondsSince(t0);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(), "job \"j\" timed out after 1s");
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 0 error=job \"j\" timed out after 1s"));
  EXPECT_TRUE(rec.HasEvent("StepFinished 0 0 1 error=Job timed out after 1s."));
  EXPECT_NE(o.output.find("Attempt 1/3 failed: Job timed out after 1s.\nJob timed out after 1s.\n"),
            std::string::npos)
      << o.output;
  EXPECT_EQ(o.output.find("deadline"), std::string::npos) << o.output;
  EXPECT_EQ(o.output.find("Attempt 2/3"), std::string::npos) << o.output;
  EXPECT_FALSE(rec.HasEvent("StepStarted 0 0 2"));
  Details d = rec.DetailsOf(0, 0, 1);
  EXPECT_EQ(d["timedOut"], "true");
  EXPECT_EQ(d["error"], "Job timed out after 1s.");
  EXPECT_EQ(ProcessesWithArg(m), 0);
}

TEST(JobTimeoutTest, StepLimitsAndFailuresInsideTheJobKeepTheirOwnMessages) {
  // A step's shorter timeout is still the step's; a failure before the limit stays the job's
  // error even when the limit then runs out during an always() step.
  pipeline::Step quick = RunStep("quick", "sleep 5");
  quick.Timeout = "200ms";
  pipeline::Job a = MakeJob("a", {quick});
  a.Timeout = "30s";
  pipeline::Step late = RunStep("late", "sleep 5");
  late.If = "always()";
  pipeline::Job b = MakeJob("b", {RunStep("bad", "exit 4"), late});
  b.Timeout = "300ms";
  Recorder rec;
  Outcome o = RunPipeline(MakePipeline({MakeStage("s", {a, b}, 2)}), &rec);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 0 error=step \"quick\" timed out after 200ms")) << o.output;
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 1 error=step \"bad\" failed: exit status 4")) << o.output;
  EXPECT_TRUE(rec.HasEvent("StepFinished 0 1 1 error=Job timed out after 300ms.")) << o.output;
}

}  // namespace
}  // namespace vrk::engine
