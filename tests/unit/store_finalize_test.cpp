/*
 * Checks how FinalizeTerminalBuild settles the stages, jobs and steps left unfinished when a build
 * has ended, and how ContinuedFailedSteps counts. Builds are written as nested specs of short
 * status strings, makeBuild turns these into real nodes, and render flattens the settled build to
 * one line per node for comparison. Start times matter as much as statuses: in a cancelled build
 * they decide whether an unfinished step becomes cancelled or skipped.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "store/finalize.h"

namespace vrk::store {
namespace {

// A node written as its status with a trailing "*" when it has a start time ("running*").
struct StepSpec {
  // Left implicit so that a brace list such as {{"success*"}, {"queued"}} can stand for the steps
  // of a job.
  StepSpec(const char* s, std::string r = "") : status(s), reason(std::move(r)) {}
  std::string status;
  std::string reason;  // skippedReason already present
};
struct JobSpec {
  // The step list is required, so a job without steps is written with {} as its second argument.
  JobSpec(const char* s, std::vector<StepSpec> k, std::string r = "")
      : status(s), steps(std::move(k)), reason(std::move(r)) {}
  std::string status;
  std::vector<StepSpec> steps;
  std::string reason;  // skipReason already present
};
struct StageSpec {
  std::string status;
  std::vector<JobSpec> jobs;
};

// Serves stages, jobs and steps alike, since all three have Status and StartedAt. "running*" gives
// the status "running" with a start time, while "queued" leaves StartedAt as it was constructed.
template <class Node>
void setStatus(Node& node, std::string status) {
  // Some cases use the empty status, and back() on an empty string is undefined, so the emptiness
  // test has to come first.
  if (!status.empty() && status.back() == '*') {
    status.pop_back();
    node.StartedAt = Now();
  }
  node.Status = status;
}

Build makeBuild(const std::string& status, const std::vector<StageSpec>& stages) {
  Build b;
  b.Status = status;
  for (const StageSpec& s : stages) {
    BuildStage stage;
    setStatus(stage, s.status);
    for (const JobSpec& j : s.jobs) {
      BuildJob job;
      setStatus(job, j.status);
      job.SkipReason = j.reason;
      for (const StepSpec& k : j.steps) {
        BuildStep step;
        setStatus(step, k.status);
        step.SkippedReason = k.reason;
        // push_back stores a copy here and at the two levels above, so a node must be complete
        // before it is added to its parent. Later changes to the local variable would not reach
        // the build.
        job.Steps.push_back(step);
      }
      stage.Jobs.push_back(job);
    }
    b.Stages.push_back(stage);
  }
  return b;
}

// One line per node: "S0 failed", "S0.J0 skipped skipped=true reason=...", "S0.J0.0 failed
// error=...".
std::vector<std::string> render(const Build& b) {
  std::vector<std::string> lines;
  for (size_t s = 0; s < b.Stages.size(); ++s) {
    const BuildStage& stage = b.Stages[s];
    lines.push_back("S" + std::to_string(s) + " " + stage.Status);
    for (size_t j = 0; j < stage.Jobs.size(); ++j) {
      const BuildJob& job = stage.Jobs[j];
      std::string line = "S" + std::to_string(s) + ".J" + std::to_string(j) + " " + job.Status;
      // The flag and the reasons are printed only when set, so a wanted line without them also
      // asserts that they are unset.
      if (job.Skipped) line += " skipped=true";
      if (!job.SkipReason.empty()) line += " reason=" + job.SkipReason;
      lines.push_back(line);
      for (size_t k = 0; k < job.Steps.size(); ++k) {
        const BuildStep& step = job.Steps[k];
        std::string sl = "S" + std::to_string(s) + ".J" + std::to_string(j) + "." +
                         std::to_string(k) + " " + step.Status;
        if (!step.SkippedReason.empty()) sl += " reason=" + step.SkippedReason;
        if (!step.Error.empty()) sl += " error=" + step.Error;
        lines.push_back(sl);
      }
    }
  }
  return lines;
}

struct Case {
  std::string name;
  Build input;
  std::vector<std::string> want;
};

// These suffixes follow the format of render, leading space included, so a case can append them
// straight to a status. They are built from the store's own constants, which keeps the cases valid
// if a wording changes.
const std::string kPrev = std::string(" reason=") + kReasonPreviousStepFailed;
const std::string kBlocked = std::string(" skipped=true reason=") + kReasonBlocked;
const std::string kNotStarted = std::string(" reason=") + kReasonCancelledBeforeStart;
const std::string kByUser = std::string(" error=") + kErrorStepCancelledByUser;
const std::string kUnfinished = std::string(" error=") + kErrorStepUnfinished;

// In a cancelled build a started stage ends as cancelled even if its jobs were skipped or
// successful, while an unstarted stage with a finished job ends as success. A stage without jobs
// ends as success in a failed build, started or not, but as cancelled in a cancelled build once it
// has started.
TEST(FinalizeTerminalBuild, SettlesUnfinishedNodes) {
  // In the job that ended early, the started second step becomes failed and the queued third one
  // skipped, and that failure makes the job failed although its own status was running. In the
  // cancelled build the same three steps give success, cancelled and skipped, and the job follows
  // as cancelled. Within an ended build an empty status is settled like a queued one.
  const std::vector<Case> cases = {
      {"running build is left alone",
       makeBuild("running", {{"running*", {{"running*", {{"running*"}, {"queued"}}}}}}),
       {"S0 running", "S0.J0 running", "S0.J0.0 running", "S0.J0.1 queued"}},
      {"queued build is left alone", makeBuild("queued", {{"queued", {{"queued", {{""}}}}}}),
       {"S0 queued", "S0.J0 queued", "S0.J0.0 "}},
      // A job the engine ended early after a step had succeeded: the interrupted step failed, so
      // the job did too; steps after it never ran.
      {"failed build, job ended early after a successful step",
       makeBuild("failed", {{"failed*", {{"running*", {{"success*"}, {"running*"}, {"queued"}}}}}}),
       {"S0 failed", "S0.J0 failed", "S0.J0.0 success", "S0.J0.1 failed" + kUnfinished,
        "S0.J0.2 skipped" + kPrev}},
      {"failed build, nothing of the later stage ran",
       makeBuild("failed", {{"failed*", {{"failed*", {{"failed*"}}}}},
                            {"queued", {{"queued", {{"queued"}, {""}}}, {"", {}}}}}),
       {"S0 failed", "S0.J0 failed", "S0.J0.0 failed", "S1 skipped", "S1.J0 skipped" + kBlocked,
        "S1.J0.0 skipped" + kPrev, "S1.J0.1 skipped" + kPrev, "S1.J1 skipped" + kBlocked}},
      {"success build with an unsettled job whose steps all succeeded",
       makeBuild("success", {{"running*", {{"running*", {{"success*"}, {"skipped"}}}}}}),
       {"S0 success", "S0.J0 success", "S0.J0.0 success", "S0.J0.1 skipped"}},
      {"cancelled build: started step cancelled, later steps and jobs skipped",
       makeBuild("cancelled",
                 {{"running*", {{"running*", {{"success*"}, {"running*"}, {"queued"}}},
                                {"queued", {{"queued"}}}}},
                  {"queued", {{"queued", {{"queued"}}}}}}),
       {"S0 cancelled", "S0.J0 cancelled", "S0.J0.0 success", "S0.J0.1 cancelled" + kByUser,
        "S0.J0.2 skipped" + kNotStarted, "S0.J1 skipped" + kBlocked,
        "S0.J1.0 skipped" + kNotStarted, "S1 skipped", "S1.J0 skipped" + kBlocked,
        "S1.J0.0 skipped" + kNotStarted}},
      // A job that started but was stopped before its first step: cancelled by its start time.
      {"cancelled build: started job without started steps",
       makeBuild("cancelled", {{"running*", {{"running*", {{"queued"}}}, {"skipped", {}}}}}),
       {"S0 cancelled", "S0.J0 cancelled", "S0.J0.0 skipped" + kNotStarted, "S0.J1 skipped"}},
      {"cancelled build: started stage whose jobs never started",
       makeBuild("cancelled", {{"running*", {{"queued", {{"queued"}}}, {"success*", {}}}}}),
       {"S0 cancelled", "S0.J0 skipped" + kBlocked, "S0.J0.0 skipped" + kNotStarted,
        "S0.J1 success"}},
      {"cancelled build: unstarted stage with a finished job is a success",
       makeBuild("cancelled", {{"queued", {{"success*", {{"success*"}}}, {"skipped", {}}}}}),
       {"S0 success", "S0.J0 success", "S0.J0.0 success", "S0.J1 skipped"}},
      {"stage without jobs", makeBuild("failed", {{"queued", {}}, {"running*", {}}}),
       {"S0 success", "S1 success"}},
      {"cancelled build: started stage without jobs", makeBuild("cancelled", {{"running*", {}}}),
       {"S0 cancelled"}},
  };
  for (const Case& c : cases) {
    Build b = c.input;
    FinalizeTerminalBuild(b);
    EXPECT_EQ(render(b), c.want) << c.name;
  }
}

TEST(FinalizeTerminalBuild, KeepsSettledNodesAndExistingReasons) {
  // Settled nodes keep their status even when their children say otherwise, but still count for
  // their parents; reasons already given survive, except that a cancelled build says why a step
  // never started.
  Build b = makeBuild(
      "failed", {{"running*",
                  {{"success*", {{"success*"}, {"queued", "needs a tool"}}},
                   {"queued", {{"queued"}}, "dependency \"x\" failed"},
                   {"cancelled*", {{"cancelled*"}}}}}});
  // The running stage takes its status from its jobs: success, skipped and cancelled together give
  // cancelled, although the build itself failed. The first job keeps its success, yet its queued
  // step is still settled as skipped.
  FinalizeTerminalBuild(b);
  EXPECT_EQ(render(b),
            (std::vector<std::string>{
                "S0 cancelled", "S0.J0 success", "S0.J0.0 success",
                "S0.J0.1 skipped reason=needs a tool",
                "S0.J1 skipped skipped=true reason=dependency \"x\" failed",
                "S0.J1.0 skipped" + kPrev, "S0.J2 cancelled", "S0.J2.0 cancelled"}));

  Build c = makeBuild("cancelled", {{"running*", {{"running*", {{"queued", "old reason"}}}}}});
  FinalizeTerminalBuild(c);
  EXPECT_EQ(c.Stages[0].Jobs[0].Steps[0].SkippedReason, kReasonCancelledBeforeStart);
}

TEST(FinalizeTerminalBuild, LeavesTimesAndOtherFieldsAlone) {
  Build b = makeBuild("failed", {{"running*", {{"running*", {{"running*"}}}}}});
  // The start times come from Now(), so they can be compared only with a copy taken before the
  // call.
  const Build before = b;
  FinalizeTerminalBuild(b);
  const BuildStep& step = b.Stages[0].Jobs[0].Steps[0];
  EXPECT_EQ(step.StartedAt, before.Stages[0].Jobs[0].Steps[0].StartedAt);
  // The step goes from running to failed without being given a finish time, so a missing
  // FinishedAt does not mean that a node is still unsettled.
  EXPECT_FALSE(step.FinishedAt.has_value());
  EXPECT_EQ(b.Stages[0].StartedAt, before.Stages[0].StartedAt);
  // Settling twice changes nothing more.
  Build again = b;
  FinalizeTerminalBuild(again);
  EXPECT_EQ(again, b);
}

TEST(ContinuedFailedSteps, CountsOnlyFailedContinuedSteps) {
  Build b = makeBuild("success", {{"success*", {{"success*", {{"failed*"}, {"failed*"},
                                                               {"success*"}, {"skipped"}}}}},
                                  {"success*", {{"success*", {{"failed*"}}}}}});
  // The first job has two failed steps, but only this one is marked as continued. The marked steps
  // that succeeded or were skipped add nothing, so the first stage gives 1, the second stage gives
  // 1 and the total is 2.
  b.Stages[0].Jobs[0].Steps[0].Continued = true;
  b.Stages[0].Jobs[0].Steps[2].Continued = true;  // not failed: no warning
  b.Stages[0].Jobs[0].Steps[3].Continued = true;
  b.Stages[1].Jobs[0].Steps[0].Continued = true;
  EXPECT_EQ(ContinuedFailedSteps(b), 2);
  EXPECT_EQ(ContinuedFailedSteps(Build{}), 0);
}

}  // namespace
}  // namespace vrk::store
