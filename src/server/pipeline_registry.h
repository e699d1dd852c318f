// A managed project's pipelines: the registry file "project.json" in the project folder, the
// atomic file write both registries use, each pipeline's folders, the listing of its runs, the
// pipeline tile of list replies, and the resolution of a managed run's log references.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/error.h"
#include "server/frame.h"
#include "server/registry.h"
#include "store/build.h"

namespace vrk::server {

struct LocalPipeline {
  std::string ID;          // "ID": slug of the name, unique in the project
  std::string Name;        // "Name"
  std::string File;        // "File": pipelines/<id>/pipeline.yaml
  std::string Directory;   // "Directory": pipelines/<id>
  std::string Definition;  // "Definition": same as File
  std::string CreatedAt;   // "CreatedAt"
  std::string CreatedBy;   // "CreatedBy": "ui"
};

struct LocalPipelineRegistry {
  std::string ID, Name, Description;  // copied from the project on every write
  std::vector<LocalPipeline> Pipelines;
};

struct PipelineRuntimePaths {
  std::string ProjectRoot;
  std::string PipelineRoot;  // ProjectRoot/pipelines/<id>
  std::string Definition;    // ProjectRoot/<File>
  std::string Workspace;     // PipelineRoot/workspace
  std::string DataRoot;      // PipelineRoot/.mirvek-ci
  std::string BuildsDir, LogsDir, ArtifactsDir, SnapshotsDir, CacheDir;
  // Where the command line keeps this pipeline's data, relative to the folder it runs in
  // (".mirvek-ci" for a folder project's own pipeline file); empty when the command line never
  // runs it. A run started here writes its log path in that form too, so `vrk logs` finds it.
  std::string CommandLineDataRoot;
};

// The pipeline of a folder project's root "mirvek-ci.yaml".
inline constexpr char kFolderPipelineID[] = "mirvek-ci";
// Where a folder project keeps its further pipelines: "<folder>/.mirvek-ci/pipelines/<id>.yaml".
inline constexpr char kFolderPipelinesDir[] = ".mirvek-ci/pipelines";

// Creates the folder, then WriteFileAtomic (synced) with this mode.
Status WriteAtomicFile(const std::string& path, std::string_view data, mode_t mode);

// An entry as the registry file and the replies write it.
Json LocalPipelineJson(const LocalPipeline& p);

// "project.json" of the project; missing reads as empty; null "pipelines" as none. For a folder
// project, the pipeline files found in the folder instead: "mirvek-ci.yaml" at its root (id
// kFolderPipelineID), then every "<id>.yaml" in kFolderPipelinesDir whose stem has the slug shape,
// by name.
Result<LocalPipelineRegistry> ReadPipelineRegistry(const Project& project);
// Copies the project's id, name and description in, creates "pipelines", writes atomically
// (two-space indentation, 0644). Caller holds env.RegistryMu.
Status WritePipelineRegistry(const Project& project, LocalPipelineRegistry registry);
// A relative path of a registry entry joined to the project folder; nothing when it is empty,
// absolute, holds a backslash or a ".." element, or leads out through a symbolic link. Entries may
// be edited by hand: nothing is read, written, run or removed through a path that fails this.
std::optional<std::string> ProjectPath(const Project& project, std::string_view rel);

// The entry with exactly this id, else "pipeline %q not found". An entry whose File or Directory
// leads outside the project folder is refused with the same error.
Result<LocalPipeline> ResolveProjectPipeline(std::string_view id, const Project& project);
Result<PipelineRuntimePaths> ResolvePipelineRuntimePaths(std::string_view id,
                                                         const Project& project);
// The data folder of a pipeline id (not checked against the registry): for a managed project
// "<project>/pipelines/<id>/.mirvek-ci"; for a folder project "<folder>/.mirvek-ci" for its own
// pipeline file and "<folder>/.mirvek-ci/pipelines/<id>" for the others. The id must have the slug
// shape.
std::string PipelineDataRoot(const Project& project, std::string_view id);
// The pipeline's runs, newest first; unreadable records skipped. An id without the slug shape
// is "invalid name/id %q" (it names the folder below "pipelines").
Result<std::vector<store::Build>> ListPipelineBuilds(std::string_view id, const Project& project);
// An entry's tile for list replies.
Json PipelineTile(const LocalPipeline& entry, const std::vector<store::Build>& runs);
// A log reference of a managed run's record as an absolute path inside DataRoot:
// "log file is not recorded for this run", "invalid pipeline log reference".
Result<std::string> ResolvePipelineLogPath(std::string_view ref, const PipelineRuntimePaths& paths);

// A build record as reply data (the record's own JSON form).
Json BuildJson(const store::Build& build);

}  // namespace vrk::server
