// The dry-run plan of a managed pipeline: POST /api/projects/{project}/pipelines/{pipeline}/plan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"
#include "server/env.h"
#include "server/frame.h"

namespace vrk::server {

// {"json": the plan report, "text": the plan as `vrk plan` prints it}, for the parameters of the
// request body ({"params": {...}}). The definition is loaded as the pipeline it is (managed, with
// its registry name), the same way its runs load it.
Result<Json> PlanProjectPipeline(ServerEnv& env, std::string_view projectID,
                                 std::string_view pipelineID, const Request& req);

// The plan reply for the definition at `definitionPath`, loaded with `opts`, and the run parameters
// `params` ("name=value" texts). A load error is returned as it is; an unknown parameter as
// UIParameterError words it.
Result<Json> PlanData(const std::string& definitionPath, const pipeline::ParseOptions& opts,
                      const std::vector<std::string>& params);

// "unknown parameter \"x\"" as the UI words it: "Unknown parameter: x". Other errors unchanged.
Error UIParameterError(const Error& err);

// Adds the "plan" route to env.PipelineSubroutes (keeping what was there for everything else).
void AddPlanSubroute(ServerEnv& env);

}  // namespace vrk::server
