/*
 * Lists the named jobs of a pipeline text as JSON, parsing it afresh on each call.
 */
#include "server/run_jobs.h"

#include "pipeline/load.h"

namespace vrk::server {

Json RunJobsJson(std::string_view yaml, const pipeline::ParseOptions& opts) {
  Json list = Json::array();
  auto parsed = pipeline::ParseWithOptions(yaml, opts);
  if (!parsed) return list;
  for (const pipeline::Stage& stage : parsed->Spec.Stages) {
    for (const pipeline::Job& job : stage.Jobs) {
      // A job without a name is skipped, since a run is limited to jobs by their names.
      if (job.Name.empty()) continue;
      Json o = Json::object();
      o["name"] = job.Name;
      o["needs"] = job.Needs;
      o["stage"] = stage.Name;
      list.push_back(std::move(o));
    }
  }
  return list;
}

}  // namespace vrk::server
