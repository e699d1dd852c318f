// The jobs a run of a pipeline can be limited to, as the browser offers them ("Run job").
#pragma once

#include <string_view>

#include "pipeline/model.h"
#include "server/frame.h"

namespace vrk::server {

// One object per job of the definition, in stage and job order, as written (a matrix job once,
// under its name before expansion): "stage", "name", "needs". A text that does not parse has no
// jobs.
Json RunJobsJson(std::string_view yaml, const pipeline::ParseOptions& opts);

}  // namespace vrk::server
