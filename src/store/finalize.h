// Settling a finished build's record. When a run ends, some stages, jobs and steps may still say
// "queued" or "running": a job the engine ended early after an observer or substitution error, the
// steps after it, everything a cancellation left unrun. Before the final save every such node gets
// a status that says what happened to it, so a finished record never shows live work.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/time.h"

#include "store/build.h"

namespace vrk::store {

// The skip reasons and errors written while settling.
inline constexpr char kReasonPreviousStepFailed[] = "A previous step in this job failed.";
inline constexpr char kReasonCancelledBeforeStart[] = "Run was cancelled before this step started.";
inline constexpr char kReasonBlocked[] = "Blocked by a previous failure.";
inline constexpr char kErrorStepCancelledByUser[] = "Step cancelled by user.";
inline constexpr char kErrorStepUnfinished[] = "Step did not finish: the run ended with an error.";

// Settles every stage, job and step whose status is "queued", "running" or empty; does nothing
// unless the build's own status is terminal. Nodes with any other status are kept as they are but
// count when their parent is judged.
//
// Steps: in a cancelled build a started step becomes "cancelled" ("Step cancelled by user.") and
// one that never started "skipped" ("Run was cancelled before this step started."). In any other
// build a step that never started becomes "skipped" ("A previous step in this job failed." unless
// it already has a reason), while a step that started but never finished becomes "failed": it was
// cut short by the error that ended its job, and calling it skipped would let its job count as
// succeeded.
// Jobs, judged by their steps: "failed" if any step failed; else "cancelled" if any step was
// cancelled, or the build was cancelled and the job had started; else "success" if any step
// succeeded; else "skipped" (flag set, "Blocked by a previous failure." unless it has a reason).
// Stages, judged by their jobs: "failed" if any job failed; else "cancelled" if any job was
// cancelled, or the build was cancelled and the stage had started; else "skipped" when it has jobs
// and all were skipped; else "success".
// A node that had started and has no finish time takes the build's finish time (and the duration
// up to it).
void FinalizeTerminalBuild(Build& build);

// Ends a build at `end`: finish time, duration and status, then FinalizeTerminalBuild.
void FinishBuild(Build& build, std::string_view status, Time end);

// The number of steps that failed but let their job go on (continueOnError): a successful build's
// warnings.
int64_t ContinuedFailedSteps(const Build& build);

}  // namespace vrk::store
