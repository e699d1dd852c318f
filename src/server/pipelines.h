// A project's managed pipelines: created blank, from a template or from a reviewed import, read
// (moving an old top-level name line out of the file), saved with validation, validated and
// deleted; the template list; the import analysis; and the router below
// /api/projects/{project}/pipelines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/validation_issues.h"
#include "server/env.h"
#include "server/frame.h"
#include "server/pipeline_registry.h"
#include "server/registry.h"

namespace vrk::server {

struct PipelineTemplate {
  std::string Name, Title, Description, Content;
};
// The nine templates, in list order.
const std::vector<PipelineTemplate>& PipelineTemplates();
// "schema: mirvek/v1", an empty line, "stages: []".
extern const char kBlankPipeline[];

// The text without its first top-level "name:" line (a line starting with a space is never it).
std::string RemoveTopLevelYAMLName(std::string_view text);

// Creates a pipeline in the project: from `reviewedYAML` when not empty (an import), else from the
// template (empty or "blank": the blank text). Returns the new registry entry.
Result<LocalPipeline> CreatePipelineInProjectYAML(ServerEnv& env, std::string_view templateName,
                                                  std::string_view name,
                                                  std::string_view reviewedYAML, bool overwrite,
                                                  const Project& project);

// Validates a definition text that is not saved, as the pipeline `pipelineID` of the project.
Result<pipeline::validationOutput> ValidateManagedTempYAML(ServerEnv& env, std::string_view text,
                                                           std::string_view projectID,
                                                           std::string_view pipelineID);

// "/api/templates" and "/api/migrations/analyze".
void AddPipelineRoutes(Router& router, ServerEnv& env);
// Everything below /api/projects/{project}/pipelines: `segs` are the path's segments after
// "/api/projects/" (the project, "pipelines", ...).
void HandleProjectPipelines(ServerEnv& env, const std::vector<std::string>& segs,
                            const Request& req, Reply& reply);

// The import analysis reads at most this much of a request body.
inline constexpr size_t kMaxMigrationBody = 2101248;

}  // namespace vrk::server
