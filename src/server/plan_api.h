// The dry-run plan of a managed pipeline: POST /api/projects/{project}/pipelines/{pipeline}/plan.
#pragma once

#include <string_view>

#include "base/error.h"
#include "server/env.h"
#include "server/frame.h"

namespace vrk::server {

// {"json": the plan report, "text": the plan as `vrk plan` prints it}, for the parameters of the
// request body ({"params": {...}}). The definition is loaded as the pipeline it is (managed, with
// its registry name), the same way its runs load it.
Result<Json> PlanProjectPipeline(ServerEnv& env, std::string_view projectID,
                                 std::string_view pipelineID, const Request& req);

// Adds the "plan" route to env.PipelineSubroutes (keeping what was there for everything else).
void AddPlanSubroute(ServerEnv& env);

}  // namespace vrk::server
