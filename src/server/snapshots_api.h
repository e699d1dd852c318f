// The build snapshots of a managed pipeline: GET/DELETE below
// /api/projects/{project}/pipelines/{pipeline}/snapshots, the comparison of the two latest build
// snapshots, the comparison of any two (or of one with the pipeline folder as it is now) and the
// difference of one file. Every error reply of these routes carries a message and no code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/env.h"
#include "server/frame.h"
#include "server/pipeline_registry.h"
#include "server/registry.h"
#include "snapshot/snapshot.h"

namespace vrk::server {

// Where one pipeline's snapshots live and what a capture of its folder leaves out.
struct SnapshotScope {
  Project ProjectEntry;
  LocalPipeline Entry;
  std::string PipelineDir;            // project folder joined with the entry's Directory
  std::vector<std::string> EnvFiles;  // from the definition; none when it cannot be parsed
  std::string StoreDir;               // PipelineDir/.mirvek-ci
};

// The project and pipeline by id: ProjectNotFoundError / PipelineNotFoundError (coded), also for
// an entry whose folder leads out of the project folder, lexically or through a symbolic link.
Result<SnapshotScope> ResolveSnapshotScope(ServerEnv& env, std::string_view projectID,
                                           std::string_view pipelineID);

// From a list, in its order: the build snapshots a comparison can use (current document version,
// source "build", status "ready", a valid build id, a file list as long as its count).
std::vector<snapshot::Snapshot> EligibleBuildSnapshots(const std::vector<snapshot::Snapshot>& list);

// A snapshot as reply data; `runStatus` is left out when empty, the files unless asked for.
Json SnapshotViewJson(const snapshot::Snapshot& s, bool withFiles, const std::string& runStatus = "");

// The summary of the run `buildID` of the pipeline ("invalid build ID", the run lookup's errors,
// "run status is unavailable" for a record whose status is none of the known ones).
Result<Json> ManagedRunView(const Project& project, std::string_view pipelineID,
                            std::string_view buildID);

// The handler for "snapshots/..." below a pipeline: true when it answered (always, for a first
// segment "snapshots").
bool HandleSnapshotSubroute(ServerEnv& env, const std::string& project,
                            const std::string& pipeline, const std::vector<std::string>& rest,
                            const Request& req, Reply& reply);

// Installs HandleSnapshotSubroute in front of env.PipelineSubroutes.
void AddSnapshotSubroutes(ServerEnv& env);

}  // namespace vrk::server
