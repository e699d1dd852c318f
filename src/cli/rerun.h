// `vrk rerun`: the earlier build and the plan that the run command follows when it runs a build
// again.
#pragma once

#include <ostream>

#include "base/error.h"
#include "cli/commands.h"
#include "pipeline/model.h"
#include "recorder/rerun.h"
#include "store/build.h"

namespace vrk::cli {

struct PreparedRerun {
  store::Build earlier;
  recorder::RerunPlan plan;
};

// Finds the build `sel.RerunOf` names in the current directory's data folder and plans its rerun
// with the pipeline `p` and the parameters given again; parameters the pipeline no longer
// declares are named on `err`.
Result<PreparedRerun> prepareRerun(const RunSelection& sel, const pipeline::Pipeline& p,
                                   const pipeline::StringMap& given, std::ostream& err);

}  // namespace vrk::cli
