// The in-memory pipeline model: a tree of plain records owned by one loaded Pipeline.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::pipeline {

using StringMap = std::map<std::string, std::string>;

inline constexpr const char* kSchemaV1 = "mirvek/v1";
inline constexpr const char* kPipelineFileName = "mirvek-ci.yaml";
inline constexpr const char* kArtifactsAlways = "always";
inline constexpr const char* kArtifactsOnSuccess = "on_success";
inline constexpr const char* kArtifactsOnFailure = "on_failure";

struct SourceMetadata {
  std::string Dialect = "mirvek";  // "dialect"
  std::string Schema;              // "schema"
  std::string OriginalFile;        // "originalFile", omitted when empty
  bool Imported = false;           // "imported"
  bool ImplicitSchema = false;     // "implicitSchema"
};

struct Parameter {
  std::string Name;
  std::string Type;  // only "string"; empty means "string"
  std::string Default;
  bool DefaultDefined = false;
  bool Required = false;
  bool RequiredDefined = false;
  std::vector<std::string> Allowed;
  std::string Description;
  bool Secret = false;
  bool SecretDefined = false;
  // Raw values of required/secret lines that are not booleans.
  std::string requiredParseError;
  std::string secretParseError;
};

struct Cache {
  std::string Action;  // "restore" or "save"
  std::string Key;
  std::vector<std::string> Paths;
  std::vector<std::string> RestoreKeys;
  bool Overwrite = true;
  bool FailOnMiss = false;
  std::string overwriteParseError;
  std::string failOnMissParseError;
};

struct DownloadArtifacts {
  std::string From;
  std::string To;
  std::vector<std::string> Files;  // empty means all files
  bool Overwrite = false;
  std::string overwriteParseError;
};

struct DockerBuild {
  std::string Context;
  std::string Dockerfile;
  std::string Tag;
  std::vector<std::string> Args;
};

struct Step {
  std::string Name;
  std::string WorkingDir;
  std::string Shell;
  std::string Run;
  bool runDefined = false;
  std::optional<pipeline::DockerBuild> Docker;  // file key "docker"
  std::optional<pipeline::DockerBuild> DockerBuild;  // file key "dockerBuild" / "docker_build"
  std::optional<pipeline::DownloadArtifacts> DownloadArtifacts;
  std::optional<pipeline::Cache> Cache;
  std::vector<std::string> Artifacts;
  // When the artifacts are collected: "always", "on_success" or "on_failure"; blank means
  // "on_success".
  std::string ArtifactsWhen;
  std::string Timeout;
  int64_t Retries = 0;
  std::string retriesParseError;
  std::string RetryDelay;
  std::string If;
  bool ContinueOnError = false;
  std::string continueOnErrorParseError;
  StringMap Env;

  // The trimmed `If`, or "success()" when blank.
  std::string Condition() const;
  // The container build action: DockerBuild when present, else Docker; nullptr when neither.
  const pipeline::DockerBuild* ContainerBuild() const;
  // The trimmed `ArtifactsWhen`, or "on_success" when blank.
  std::string ArtifactsWhenValue() const;
};

struct Strategy {
  std::map<std::string, StringMap> Matrix;  // variant name -> variables
  std::vector<std::string> Order;           // variant names in line order (repeats kept)
  std::vector<std::string> InvalidValues;   // "variant.key" of plain boolean/number values
};

struct Job {
  std::string Name;
  std::string BaseName;              // expanded matrix job: the job it came from
  std::optional<StringMap> Matrix;   // expanded matrix job: its variables, including "name"
  std::vector<std::string> Needs;
  std::string WorkingDir;
  std::string Shell;
  std::string If;       // same conditions as a step's, judged on the job's needs
  std::string Timeout;  // the whole job's time limit, a duration; empty means none
  StringMap Env;
  std::optional<pipeline::Strategy> Strategy;  // only before expansion
  std::vector<Step> Steps;

  // The trimmed `If`, or "success()" when blank.
  std::string Condition() const;
};

struct Stage {
  std::string Name;
  int64_t MaxParallel = 0;
  bool maxParallelDefined = false;
  std::string maxParallelParseError;
  std::string WorkingDir;
  std::string Shell;
  StringMap Env;
  std::vector<Job> Jobs;

  // MaxParallel, except that a value below 1 without a maxParallel line gives 1.
  int64_t EffectiveMaxParallel() const;
};

struct Pipeline {
  std::string Schema;
  SourceMetadata Source;
  std::string Name;
  std::vector<Parameter> Parameters;
  std::optional<StringMap> ParameterValues;  // filled by parameter resolution
  std::string WorkingDir;
  std::string Shell;
  std::vector<std::string> EnvFiles;
  StringMap Env;
  StringMap EnvFileValues;  // filled at load time from the environment files
  std::vector<Stage> Stages;
  std::string BaseDir;  // directory of the loaded file
};

// Conditions of steps and jobs: "success()" holds when nothing before failed (the earlier steps
// of the job, or the job's needs), "failure()" when something did, "always()" in both cases.
bool IsSupportedCondition(std::string_view condition);
bool ConditionHolds(std::string_view condition, bool previousFailed);
// The validation message for a condition that is not one of the supported ones.
std::string InvalidConditionMessage(std::string_view condition);

struct Diagnostic {
  int64_t Line = 0;    // "line", omitted when 0
  int64_t Column = 0;  // "column", omitted when 0
  std::string Code;    // "code"
  std::string Message; // "message"
};

struct ParseResult {
  Pipeline Spec;
  std::vector<Diagnostic> Warnings;
};

struct ParseOptions {
  bool Managed = false;
  std::string ProjectID;
  std::string PipelineID;
  std::string PipelineName;
  std::string FileName;
};

struct ValidationResult {
  bool Valid = false;
  std::vector<Diagnostic> Errors;
  std::vector<Diagnostic> Warnings;
};

}  // namespace vrk::pipeline
