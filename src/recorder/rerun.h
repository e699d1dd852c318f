// Running a finished build again. A plain rerun repeats it with the same parameters and the same
// choice of jobs; a rerun of failed jobs runs only what did not succeed (jobs that failed, were
// cancelled, or were skipped because of them) and takes the rest over from the earlier build:
// those jobs are recorded as skipped with "Succeeded in build <id>.", and their outputs and
// artifacts come with them, so later jobs that need them work.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "engine/executor.h"
#include "pipeline/model.h"
#include "store/build.h"
#include "store/store.h"

namespace vrk::recorder {

struct RerunPlan {
  // The parameter values to resolve for the new run: the earlier build's, with the ones given
  // again in their place. Secret values are never stored, so they are only ever the given ones.
  pipeline::StringMap Supplied;
  // Parameters of the earlier build that the pipeline no longer declares; left out.
  std::vector<std::string> Dropped;
  // The earlier run's choice of jobs with everything they need; empty when it ran every job.
  std::set<std::pair<size_t, size_t>> Selected;
  // Jobs taken over from the earlier build (rerun of failed jobs only).
  std::map<std::pair<size_t, size_t>, engine::Executor::CarriedJob> Carried;
};

// The reason a job taken over from `buildID` is skipped with.
std::string SucceededInBuild(std::string_view buildID);
// Whether a skipped job of a record is one a rerun took over (its reason is SucceededInBuild).
bool TakenOver(const store::BuildJob& job);

// Plans a rerun of `earlier` with the pipeline `p` as it is now. Jobs are matched by stage and job
// name. A job that succeeded is taken over only when its recorded outputs are whole (a sensitive
// output is stored masked, so its job runs again) and every job it needs is taken over too.
// Refused: a build that has not finished; a secret parameter the earlier build had and `given`
// does not hold; a rerun of failed jobs that would run nothing.
Result<RerunPlan> PlanRerun(const store::Build& earlier, const pipeline::Pipeline& p,
                            const pipeline::StringMap& given, bool failedOnly);

// Marks the new record `b` (stages from NewBuildStages of `p`) as a rerun of `earlier` and gives
// every job taken over its outputs and, copied into this build's artifact folder, its artifacts.
// An artifact whose stored copy does not lie in `earlier`'s artifact folder of `st` is left out.
Status TakeOverJobs(const store::Store& st, const store::Build& earlier, store::Build& b,
                    const RerunPlan& plan, bool failedOnly);

}  // namespace vrk::recorder
