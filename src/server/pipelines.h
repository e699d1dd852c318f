// A project's managed pipelines: created blank, from a template or from a reviewed import, read
// (moving an old top-level name line out of the file), saved with validation, validated and
// deleted; the template list; the import analysis; and the router below
// /api/projects/{project}/pipelines.
#pragma once

#include <functional>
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
// The nine templates as definitions of their own (the working folder's pipeline): a text without a
// "name:" line gets "name: local-<template>", after the first line when that starts with "schema:",
// else in front.
const std::vector<PipelineTemplate>& StandalonePipelineTemplates();
// The name-line rule above for one text.
std::string WithStandaloneName(std::string_view text, std::string_view templateName);
// "schema: mirvek/v1", an empty line, "stages: []".
extern const char kBlankPipeline[];

// The text without its first top-level "name:" line (a line starting with a space is never it).
std::string RemoveTopLevelYAMLName(std::string_view text);
// The same, telling which line was dropped (1-based; 0 when none was), so that what is found in
// the shorter text can be placed in the text as it was written.
struct NameLineCut {
  std::string text;
  int64_t line = 0;
};
NameLineCut CutTopLevelYAMLName(std::string_view text);

// Creates a pipeline in the project: from `reviewedYAML` when not empty (an import), else from the
// template (empty or "blank": the blank text). Returns the new registry entry.
Result<LocalPipeline> CreatePipelineInProjectYAML(ServerEnv& env, std::string_view templateName,
                                                  std::string_view name,
                                                  std::string_view reviewedYAML, bool overwrite,
                                                  const Project& project);

// How a pipeline of the project is loaded: a managed pipeline under its registry name, a folder
// project's file as the command line loads it.
pipeline::ParseOptions LoadOptionsFor(const Project& project, const LocalPipeline& entry);

// Validates a definition text that is not saved, as the pipeline `pipelineID` of the project.
Result<pipeline::validationOutput> ValidateManagedTempYAML(ServerEnv& env, std::string_view text,
                                                           std::string_view projectID,
                                                           std::string_view pipelineID);

// Validates a definition text that is not saved, from memory: parsed for warnings and loaded with
// `opts` as a file of its own in an empty folder would be (relative paths it names are missing).
// Nothing is written. "pipeline" is the loaded name, else `fallbackName`.
Result<pipeline::validationOutput> ValidateTempYAML(std::string_view text,
                                                    const pipeline::ParseOptions& opts,
                                                    std::string fallbackName);

// A pipeline's folder as an operation's project folder. The operation is handed the folder and the
// definition explicitly instead of the process changing its working folder or copying files, so
// concurrent requests and runs see nothing of it.
struct PipelineAsRoot {
  Project ProjectEntry;
  LocalPipeline Entry;
  std::string Folder;          // the project folder joined with the entry's Directory
  std::string DefinitionPath;  // the definition file itself
  std::string DefinitionName;  // "mirvek-ci.yaml": the name the operation takes it under
  std::string Text;            // the definition's bytes
};
// Resolves the project and the pipeline and reads the definition (their errors returned), then
// returns what `op` returns.
Result<Json> WithProjectPipelineAsRoot(ServerEnv& env, std::string_view projectID,
                                       std::string_view pipelineID,
                                       const std::function<Result<Json>(const PipelineAsRoot&)>& op);

// "/api/templates" and "/api/migrations/analyze".
void AddPipelineRoutes(Router& router, ServerEnv& env);
// Everything below /api/projects/{project}/pipelines: `segs` are the path's segments after
// "/api/projects/" (the project, "pipelines", ...).
void HandleProjectPipelines(ServerEnv& env, const std::vector<std::string>& segs,
                            const Request& req, Reply& reply);

// The import analysis reads at most this much of a request body.
inline constexpr size_t kMaxMigrationBody = 2101248;

}  // namespace vrk::server
