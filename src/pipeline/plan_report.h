// The dry-run plan of a loaded pipeline: what every job and step would do, with working
// directories and shells resolved and hashFiles calls evaluated, but nothing run. The report
// depends only on the pipeline library, so any front end (console, server) can build and write it.
#pragma once

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

// Names only: values of environment variables never appear in a plan.
struct planEnv {
  std::vector<std::string> PipelineEnv;  // "pipelineEnv", sorted, omitted when empty
  std::vector<std::string> EnvFiles;     // "envFiles", as listed, omitted when empty
  std::vector<std::string> EnvFileEnv;   // "envFileEnv", sorted, omitted when empty
};

struct planDockerBuild {
  std::string Dockerfile;         // "dockerfile"
  std::string Context;            // "context", "." when blank
  std::string Tag;                // "tag"
  std::vector<std::string> Args;  // "args", omitted when empty
};

struct planDownloadArtifacts {
  std::string From;                // "from"
  std::string To;                  // "to"
  std::vector<std::string> Files;  // "files", omitted when empty
  bool Overwrite = false;          // "overwrite"
};

struct planCache {
  std::string Action;                    // "action"
  std::string Key;                       // "key", substituted
  std::vector<std::string> Paths;        // "paths", as written, always a list
  std::vector<std::string> RestoreKeys;  // "restoreKeys", substituted, always a list
  bool Overwrite = true;                 // "overwrite"
  bool FailOnMiss = false;               // "failOnMiss"
};

struct planStep {
  std::string Name;                                     // "name"
  std::string Type;                                     // "type"
  std::string Run;                                      // "run", omitted when empty
  std::optional<planDockerBuild> DockerBuild;           // "dockerBuild"
  std::string WorkingDir;                               // "workingDir"
  std::string Shell;                                    // "shell"
  std::string Condition;                                // "condition"
  bool ContinueOnError = false;                         // "continueOnError"
  std::string Timeout;                                  // "timeout", as written
  int64_t Retries = 0;                                  // "retries"
  std::string RetryDelay;                               // "retryDelay", as written
  std::vector<std::string> Artifacts;                   // "artifacts", always a list
  std::string ArtifactsWhen;                            // "artifactsWhen", omitted when empty
  std::vector<std::string> Env;                         // "env", names, omitted when empty
  std::vector<std::string> OutputReferences;            // "outputReferences", omitted when empty
  std::optional<planDownloadArtifacts> DownloadArtifacts;  // "downloadArtifacts"
  std::optional<planCache> Cache;                       // "cache"
};

struct planJob {
  std::string Name;                          // "name"
  std::string BaseName;                      // "baseName", omitted when empty
  std::map<std::string, std::string> Matrix;  // "matrix", omitted when empty
  std::vector<std::string> Needs;            // "needs", always a list
  std::string WorkingDir;                    // "workingDir"
  std::string Shell;                         // "shell"
  std::string Condition;                     // "condition", omitted when none was written
  std::string Timeout;                       // "timeout", as written, omitted when empty
  std::vector<std::string> Env;              // "env", names, omitted when empty
  std::vector<planStep> Steps;               // "steps"
};

struct planStage {
  std::string Name;          // "name"
  int64_t MaxParallel = 0;   // "maxParallel"
  std::vector<planJob> Jobs;  // "jobs"
};

struct planReport {
  std::string Pipeline;                           // "pipeline"
  std::map<std::string, std::string> Parameters;  // "parameters", omitted when empty
  std::string PipelineFile;                       // "pipelineFile"
  planEnv Environment;                            // "environment", always present
  std::vector<planStage> Stages;                  // "stages"
};

// The report for a loaded (validated, expanded, parameter-resolved) pipeline. Parameters are left
// for the caller, which holds the display map. A failing hashFiles call or substitution fails the
// whole report.
Result<planReport> buildPlanReport(const pipeline::Pipeline& p);

// Cache keys as the plan shows them: the job's matrix references, then parameters with the
// resolved values, then functions. Variables and job outputs only exist at run time.
Result<std::string> planSubstitute(const pipeline::Pipeline& p, std::string_view text,
                                   const pipeline::Job& job);

// The distinct job output references a step uses (run script, artifact paths, its own environment
// values, container build fields), sorted.
std::vector<std::string> collectPlanOutputRefs(const pipeline::Step& step);

// The keys of a map in ascending byte order; empty for an empty map.
std::vector<std::string> sortedMapKeys(const std::map<std::string, std::string>& m);

// The report as one JSON document indented by two spaces, without a trailing line feed.
std::string planReportJson(const planReport& report);
// The same document written to `out` piece by piece.
void writePlanReportJson(std::ostream& out, const planReport& report);

// The plan as indented text: header, parameters, environment names, then every stage, job and
// step with what it would do. The text is as the file has it; a front end that shows it on a
// terminal cleans it first.
void WritePlanText(std::ostream& out, const planReport& report);
// A step's run script: on the "Run:" line when it is one line, else as an indented block.
void printPlanRun(std::ostream& out, const std::string& script);

// The plan's first check: a missing definition file gets a hint about the commands that make one
// ("Pipeline file not found: <file>" and the suggestions); any other failure to look at it is
// reported as it is.
Status checkPlanFile(const std::string& file);

}  // namespace vrk::pipeline
