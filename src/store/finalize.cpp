/*
 * Replaces the unfinished statuses left in an ended build with final ones, working from the bottom
 * up. The cancelled flag and the build's finish time are passed down from stage to job to step. On
 * the way back each parent reads its children's settled statuses to pick its own. A settled node
 * is never rewritten, so a second pass over the same record changes nothing. The build's status
 * and finish time must be set beforehand, since everything below is derived from them.
 */
#include "store/finalize.h"

#include <algorithm>

#include "base/text.h"
#include "base/time.h"

namespace vrk::store {

namespace {

bool isUnsettled(const BuildStatus& status) {
  return status.empty() || status == StatusQueued || status == StatusRunning;
}

template <class Node>
bool anyWithStatus(const std::vector<Node>& nodes, std::string_view status) {
  return std::any_of(nodes.begin(), nodes.end(),
                     [&](const Node& n) { return n.Status == status; });
}

// A node that started but was never finished ends when its build ended, so that no settled node
// still looks as if it were running.
template <class Node>
void closeTimes(Node& node, const std::optional<Time>& end) {
  // Without an end time the node stays open, and a node that never started gets no times at all.
  if (!node.StartedAt || node.FinishedAt || !end) return;
  // The clamp keeps a duration from going negative: a node started at 12:00:05 in a build that
  // ended at 12:00:03 finishes at 12:00:05 with 0 ms.
  node.FinishedAt = std::max(*node.StartedAt, *end);
  const Duration took = RoundToMillisecond(*node.FinishedAt - *node.StartedAt);
  // Both duration fields come from the same rounded value, so the number and the text agree.
  node.DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  node.Duration = FormatDuration(took);
}

void settleStep(BuildStep& step, bool cancelled, const std::optional<Time>& end) {
  if (!isUnsettled(step.Status)) return;
  closeTimes(step, end);
  const bool started = step.StartedAt.has_value();
  if (cancelled) {
    if (started) {
      // Cancellation replaces any error or skip reason already on the step, while the branches
      // below keep an existing one.
      step.Status = StatusCancelled;
      step.Error = kErrorStepCancelledByUser;
    } else {
      step.Status = StatusSkipped;
      step.SkippedReason = kReasonCancelledBeforeStart;
    }
    return;
  }
  if (started) {
    step.Status = StatusFailed;
    if (step.Error.empty()) step.Error = kErrorStepUnfinished;
    return;
  }
  step.Status = StatusSkipped;
  if (step.SkippedReason.empty()) step.SkippedReason = kReasonPreviousStepFailed;
}

void settleJob(BuildJob& job, bool cancelled, const std::optional<Time>& end) {
  // Steps are settled even when the job's own status is final, and before it is judged, because
  // the checks below must not meet a step that is still queued or running.
  for (BuildStep& step : job.Steps) settleStep(step, cancelled, end);
  if (!isUnsettled(job.Status)) return;
  closeTimes(job, end);
  // The order of the tests is the precedence: steps that are failed, cancelled and successful
  // together give a failed job.
  if (anyWithStatus(job.Steps, StatusFailed)) {
    job.Status = StatusFailed;
  } else if (anyWithStatus(job.Steps, StatusCancelled) ||
             (cancelled && job.StartedAt.has_value())) {
    job.Status = StatusCancelled;
  } else if (anyWithStatus(job.Steps, StatusSuccess)) {
    job.Status = StatusSuccess;
  } else {
    job.Status = StatusSkipped;
    job.Skipped = true;
    if (job.SkipReason.empty()) job.SkipReason = kReasonBlocked;
  }
}

void settleStage(BuildStage& stage, bool cancelled, const std::optional<Time>& end) {
  for (BuildJob& job : stage.Jobs) settleJob(job, cancelled, end);
  if (!isUnsettled(stage.Status)) return;
  closeTimes(stage, end);
  if (anyWithStatus(stage.Jobs, StatusFailed)) {
    stage.Status = StatusFailed;
  } else if (anyWithStatus(stage.Jobs, StatusCancelled) ||
             (cancelled && stage.StartedAt.has_value())) {
    stage.Status = StatusCancelled;
  } else if (!stage.Jobs.empty() &&
             std::all_of(stage.Jobs.begin(), stage.Jobs.end(),
                         [](const BuildJob& j) { return j.Status == StatusSkipped; })) {
    // One job that is not skipped is enough to miss this branch: success plus skipped gives
    // success, as does a stage without jobs that no cancellation stopped.
    stage.Status = StatusSkipped;
  } else {
    stage.Status = StatusSuccess;
  }
}

}  // namespace

void FinalizeTerminalBuild(Build& build) {
  if (!IsTerminalStatus(build.Status)) return;
  const bool cancelled = build.Status == StatusCancelled;
  for (BuildStage& stage : build.Stages) settleStage(stage, cancelled, build.FinishedAt);
}

void FinishBuild(Build& build, std::string_view status, Time end) {
  // Finish time and status are stored before the call below, which reads both from the build. With
  // a status that is not terminal, the nodes stay untouched.
  build.FinishedAt = end;
  build.Duration = FormatDuration(RoundToMillisecond(end - build.StartedAt));
  build.Status = std::string(status);
  FinalizeTerminalBuild(build);
}

int64_t ContinuedFailedSteps(const Build& build) {
  int64_t count = 0;
  for (const BuildStage& stage : build.Stages) {
    for (const BuildJob& job : stage.Jobs) {
      for (const BuildStep& step : job.Steps) {
        if (step.Status == StatusFailed && step.Continued) ++count;
      }
    }
  }
  return count;
}

}  // namespace vrk::store
