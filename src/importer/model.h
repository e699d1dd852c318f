// The importer's result record and the small neutral model every reader fills.
#pragma once

#include <cstdint>
#include <map>
#include <string>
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
struct nstep {
  std::string name;
  std::string run;    // the command text
  std::string shell;  // a shell name of our dialect, or empty
  std::string dir;    // working directory, or empty
};

struct njob {
  std::string name;
  std::vector<std::string> needs;
  std::vector<nstep> steps;
};

struct nstage {
  std::string name;
  std::vector<njob> jobs;
};

struct document {
  std::map<std::string, std::string> env;  // pipeline-level variables
  std::vector<nstage> stages;
};

}  // namespace vrk::importer
