// The importer's result record and the small neutral model every reader fills.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vrk::importer {

// Source systems accepted by Analyze.
inline constexpr const char* kGitHubActions = "github-actions";
inline constexpr const char* kAzureDevOps = "azure-devops";
inline constexpr const char* kJenkins = "jenkins";

// Severities: "info" (converted), "warning" (converted, needs review), "unsupported" (not carried
// over), "error" (the result cannot be used without changes).
inline constexpr const char* kInfo = "info";
inline constexpr const char* kWarning = "warning";
inline constexpr const char* kUnsupported = "unsupported";
inline constexpr const char* kError = "error";

struct Diagnostic {
  std::string Severity;         // "severity"
  std::string Code;             // "code"
  std::string Feature;          // "feature"
  std::string Message;          // "message"
  std::string SourcePath;       // "sourcePath", left out when empty
  int64_t SourceLine = 0;       // "sourceLine", left out when 0
  std::string SuggestedAction;  // "suggestedAction", left out when empty
  int64_t GeneratedLine = 0;    // "generatedLine", left out when 0 (nothing fills it yet)
};

struct Summary {
  int64_t Stages = 0;
  int64_t Jobs = 0;
  int64_t Steps = 0;
  int64_t Dependencies = 0;
  int64_t Variables = 0;
};

struct Result {
  std::string SourceSystem;  // as requested, also when unknown
  std::string YAML;          // the generated pipeline text; empty when not generated
  bool Valid = false;
  importer::Summary Summary;
  std::vector<Diagnostic> Converted;
  std::vector<Diagnostic> Warnings;
  std::vector<Diagnostic> Unsupported;
  std::vector<Diagnostic> Errors;
};

// Neutral model: what a reader understood of the source, before cleaning and emitting.
// Ordered name/value pairs: environment maps and matrix variables keep their source order.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A cache step (restore or save) of our dialect.
struct ncache {
  std::string action;  // "restore" or "save"
  std::string key;
  std::vector<std::string> paths;
  std::vector<std::string> restoreKeys;
};

// A download of the artifacts of an earlier job of the same stage.
struct ndownload {
  std::string from;
  std::string to;
};

struct nstep {
  nstep() = default;
  nstep(std::string name_, std::string run_, std::string shell_, std::string dir_)
      : name(std::move(name_)), run(std::move(run_)), shell(std::move(shell_)),
        dir(std::move(dir_)) {}
  std::string name;
  std::string run;    // the command text
  std::string shell;  // a shell name of our dialect, or empty
  std::string dir;    // working directory, or empty
  Pairs env;
  std::string condition;         // "", "always()" or "failure()"
  std::string timeout;           // a duration of our dialect ("30m"), or empty
  bool continueOnError = false;
  std::vector<std::string> artifacts;  // paths collected after the step
  bool hasCache = false;
  ncache cache;
  bool hasDownload = false;
  ndownload download;
  // A step without a run text that still does something (cache, download).
  bool isAction() const { return hasCache || hasDownload; }
};

// One matrix variant: its name and its variables.
struct nvariant {
  std::string name;
  Pairs values;
};

struct njob {
  njob() = default;
  njob(std::string name_, std::vector<std::string> needs_, std::vector<nstep> steps_,
       Pairs env_ = {})
      : name(std::move(name_)), needs(std::move(needs_)), steps(std::move(steps_)),
        env(std::move(env_)) {}
  std::string name;
  std::vector<std::string> needs;
  std::vector<nstep> steps;
  Pairs env;
  std::vector<nvariant> matrix;
};

struct nstage {
  std::string name;
  std::vector<njob> jobs;
};

// A run parameter (GitHub workflow_dispatch inputs, secrets).
struct nparam {
  std::string name;
  std::string defaultValue;
  bool hasDefault = false;
  bool required = false;
  bool secret = false;
  std::string description;
};

struct document {
  std::map<std::string, std::string> env;  // pipeline-level variables
  std::vector<nparam> params;
  std::vector<nstage> stages;
};

}  // namespace vrk::importer
