/*
 * Answers a request for a pipeline's dry-run plan. The route hands the request to
 * PlanProjectPipeline, which resolves the project and the pipeline, and PlanData then loads the
 * definition, resolves the parameters and renders one report both as JSON and as text. The first
 * error ends the chain and becomes the reply.
 */
#include "server/plan_api.h"

#include <sstream>

#include "base/text.h"
#include "logs/sanitize.h"
#include "pipeline/load.h"
#include "pipeline/params.h"
#include "pipeline/plan_report.h"
#include "server/pipelines.h"
#include "server/runs.h"

namespace vrk::server {

// Recognises the error by its message text, so rewording it where parameters are resolved would
// let the raw message through to the UI.
Error UIParameterError(const Error& err) {
  constexpr std::string_view kPrefix = "unknown parameter ";
  if (!StartsWith(err.message(), kPrefix)) return err;
  std::string name = err.message().substr(kPrefix.size());
  std::erase(name, '"');
  return Error("Unknown parameter: " + name);
}

Result<Json> PlanData(const std::string& definitionPath, const pipeline::ParseOptions& opts,
                      const std::vector<std::string>& params) {
  auto loaded = pipeline::LoadWithOptions(definitionPath, opts);
  if (!loaded) return std::unexpected(loaded.error());
  auto resolved = pipeline::ResolveParameters(*loaded, SuppliedParams(params));
  if (!resolved) return std::unexpected(UIParameterError(resolved.error()));
  auto report = pipeline::buildPlanReport(*loaded);
  if (!report) return std::unexpected(report.error());
  // Both renderings below read the report, so the resolved display values have to be in it first.
  report->Parameters = std::move(resolved->display);
  std::ostringstream text;
  pipeline::WritePlanText(text, *report);
  Json d = Json::object();
  Json parsed = Json::parse(pipeline::planReportJson(*report), nullptr, false);
  // A report that does not parse back gives null here instead of failing the whole reply.
  d["json"] = parsed.is_discarded() ? Json() : std::move(parsed);
  d["text"] = logs::Sanitize(text.str());
  return d;
}

Result<Json> PlanProjectPipeline(ServerEnv& env, std::string_view projectID,
                                 std::string_view pipelineID, const Request& req) {
  const std::vector<std::string> params = ParamsFromRequest(req.body);
  return WithProjectPipelineAsRoot(
      env, projectID, pipelineID, [&](const PipelineAsRoot& root) -> Result<Json> {
        pipeline::ParseOptions opts;
        opts.Managed = true;
        opts.ProjectID = root.ProjectEntry.ID;
        opts.PipelineID = root.Entry.ID;
        opts.PipelineName = root.Entry.Name;
        opts.FileName = root.DefinitionName;
        return PlanData(root.DefinitionPath, opts, params);
      });
}

void AddPlanSubroute(ServerEnv& env) {
  AddPipelineSubroute(env, [&env](const std::string& project, const std::string& pipeline,
                                 const std::vector<std::string>& rest, const Request& req,
                                 Reply& reply) {
    // False leaves the request to the other subroutes, also for a plan path with another method.
    if (rest.size() != 1 || rest[0] != "plan" || req.method != "POST") return false;
    ReplyPost(reply, PlanProjectPipeline(env, project, pipeline, req));
    return true;
  });
}

}  // namespace vrk::server
