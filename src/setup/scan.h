// A look at a project folder for well-known project files, and the starter pipeline that fits it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace vrk::setup {

struct ScanReport;

struct ScanResult {
  std::string Root;  // absolute path of the scanned folder
  bool Go = false;
  bool Node = false;
  bool Python = false;
  bool JavaMaven = false;
  bool JavaGradle = false;
  bool Dockerfile = false;
  bool ExistingPipeline = false;
  std::vector<std::string> ArtifactDirs;  // dist, build, target, bin: those that are folders

  // "go", else "node", else "docker", else "basic"; Python and Java never change it.
  std::string RecommendedTemplate() const;
  // "vrk validate" and "vrk run" for an existing pipeline, else the init command for the
  // recommended template.
  std::vector<std::string> SuggestedCommands() const;
  ScanReport ToReport() const;
};

// The JSON document of `vrk scan --json`.
struct ScanReport {
  std::string Path;
  bool ExistingPipeline = false;
  std::map<std::string, bool> Detections;  // written in key order
  std::vector<std::string> ArtifactDirs;   // omitted when empty
  std::string RecommendedTemplate;
  std::vector<std::string> SuggestedCommands;
};
std::string MarshalReport(const ScanReport& r);

// Probes `root` ("." when empty). An entry of a probed name counts whatever its kind; an artifact
// folder must be a folder. A lookup failure other than a missing entry stops the scan.
Result<ScanResult> Scan(const std::string& root);

// The starter pipelines by name, and their names in the order users see them.
const std::map<std::string, std::string>& initTemplates();
const std::vector<std::string>& templateNames();

}  // namespace vrk::setup
