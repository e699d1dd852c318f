// The build record: one JSON document per build that says what ran, when, and how every stage, job
// and step ended. These are plain values; the store (store.h) saves and loads them, the recorder
// keeps one current during a run, and every inspection command reads them.
//
// Conventions for the fields below:
// - a text, number or boolean that the file leaves out when empty is simply empty/zero/false here;
// - a time that may be absent is std::optional<Time>; the build's own start time is always there
//   (a record without one holds vrk::ZeroTime());
// - "conditionResult" is tri-state (absent until the step is decided), hence std::optional<bool>;
// - an empty list stands for an absent one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace vrk::store {

using StringMap = std::map<std::string, std::string>;

// A build, stage, job or step status. Kept as text so that a record written by another version
// (or edited by hand) with a value we do not know survives a load and save unchanged.
using BuildStatus = std::string;

inline constexpr char StatusQueued[] = "queued";
inline constexpr char StatusRunning[] = "running";
inline constexpr char StatusSuccess[] = "success";
inline constexpr char StatusFailed[] = "failed";
inline constexpr char StatusSkipped[] = "skipped";
inline constexpr char StatusCancelled[] = "cancelled";

// "success", "failed" and "cancelled" end a build.
bool IsTerminalStatus(std::string_view status);

struct DownloadedArtifact {
  std::string Artifact;  // "artifact"
  std::string Target;    // "target"

  bool operator==(const DownloadedArtifact&) const = default;
};

struct StepDownloadArtifacts {
  std::string From;                          // "from"
  std::string To;                            // "to"
  std::vector<std::string> Files;            // "files", left out when empty
  std::vector<DownloadedArtifact> Downloaded;  // "downloaded", left out when empty
  bool Overwrite = false;                    // "overwrite", left out when false

  bool operator==(const StepDownloadArtifacts&) const = default;
};

struct StepCache {
  std::string Action;             // "action"
  std::string Key;                // "key": the resolved key
  std::string MatchedKey;         // "matchedKey"
  std::string MatchedRestoreKey;  // "matchedRestoreKey"
  bool Hit = false;               // "hit"
  std::vector<std::string> Paths;  // "paths": written as null when none were recorded

  bool operator==(const StepCache&) const = default;
};

struct Artifact {
  std::string OriginalPath;  // "original_path": the path from the pipeline after substitution
  std::string StoredPath;    // "stored_path": where the copy lies
  std::string FileName;      // "file_name"
  int64_t Size = 0;          // "size" in bytes
  std::string Sha256;        // "sha256", lower-case hex
  std::string SourcePath;    // "source_path", left out when empty
  std::string Stage;         // "stage": names of the node that produced it
  std::string Job;           // "job"
  std::string Step;          // "step"

  bool operator==(const Artifact&) const = default;
};

struct BuildStep {
  std::string ID;              // "id"
  std::string ParentID;        // "parentId": the job's id
  std::string LogFile;         // "logFile"
  std::string SkippedReason;   // "skippedReason"
  int64_t DurationMs = 0;      // "durationMs"
  std::string Name;            // "name" (always written)
  BuildStatus Status;          // "status" (always written)
  std::optional<Time> StartedAt;   // "started_at"
  std::optional<Time> FinishedAt;  // "finished_at"
  std::string Duration;        // "duration" (always written): "" before start, "0s" while running
  std::string Error;           // "error"
  StringMap Details;           // "details": the engine's details map, whole
  int64_t Attempts = 0;        // "attempts"
  int64_t MaxAttempts = 0;     // "maxAttempts"
  bool TimedOut = false;       // "timedOut"
  std::string Timeout;         // "timeout" as written in the pipeline
  std::string RetryDelay;      // "retryDelay" as written in the pipeline
  std::string Condition;       // "condition"
  std::optional<bool> ConditionResult;  // "conditionResult": absent until decided
  bool ContinueOnError = false;  // "continueOnError"
  bool Continued = false;        // "continued"
  std::string WorkingDir;        // "workingDir"
  std::string Shell;             // "shell"
  std::string Type;              // "type": "run", "dockerBuild", "downloadArtifacts", "cache"
  std::optional<StepDownloadArtifacts> DownloadArtifacts;  // "downloadArtifacts"
  std::optional<StepCache> Cache;                          // "cache"
  int64_t LogStartLine = 0;      // "logStartLine"
  int64_t LogEndLine = 0;        // "logEndLine"

  bool operator==(const BuildStep&) const = default;
};

struct BuildJob {
  std::string ID;          // "id"
  std::string ParentID;    // "parentId": the stage's id
  std::string Type;        // "type": "job"
  std::string LogFile;     // "logFile"
  std::string Error;       // "error"
  int64_t DurationMs = 0;  // "durationMs"
  std::string Name;        // "name" (always written)
  std::string BaseName;    // "baseName": the name before matrix expansion
  StringMap Matrix;        // "matrix"
  std::vector<std::string> Needs;  // "needs": always written, [] when there are none
  BuildStatus Status;      // "status"
  bool Skipped = false;    // "skipped"
  std::string SkipReason;  // "skipReason"
  std::optional<Time> StartedAt;   // "started_at"
  std::optional<Time> FinishedAt;  // "finished_at"
  std::string Duration;    // "duration"
  std::vector<BuildStep> Steps;  // "steps" (always written)
  StringMap Outputs;       // "outputs"

  bool operator==(const BuildJob&) const = default;
};

struct BuildStage {
  std::string ID;          // "id"
  std::string ParentID;    // "parentId": always empty for stages
  std::string Type;        // "type": "stage"
  BuildStatus Status;      // "status"
  std::optional<Time> StartedAt;   // "startedAt" (stages use camel case here)
  std::optional<Time> FinishedAt;  // "finishedAt"
  int64_t DurationMs = 0;  // "durationMs"
  std::string Duration;    // "duration"
  std::string LogFile;     // "logFile"
  std::string Error;       // "error"
  std::string Name;        // "name" (always written)
  int64_t MaxParallel = 0;  // "maxParallel"
  std::vector<BuildJob> Jobs;  // "jobs" (always written)

  bool operator==(const BuildStage&) const = default;
};

struct Build {
  std::string BuildID;        // "build_id"
  std::string PipelineID;     // "pipeline_id": managed pipelines only
  std::string PipelineName;   // "pipeline_name"
  std::string Schema;         // "schema"
  std::string Dialect;        // "dialect"
  BuildStatus Status;         // "status"
  Time StartedAt = ZeroTime();     // "started_at" (always written)
  std::optional<Time> FinishedAt;  // "finished_at"
  std::string Duration;       // "duration" (always written): "0s" until the build ends
  std::string OS;             // "os"
  std::string Architecture;   // "architecture"
  std::string PipelineFilePath;  // "pipeline_file_path"
  std::vector<BuildStage> Stages;  // "stages"
  std::string LogFilePath;    // "log_file_path"
  std::string LogFile;        // "logFile": managed runs, relative run log path
  std::string SnapshotID;     // "snapshot_id"
  std::string SnapshotFilePath;  // "snapshot_file_path"
  std::string SnapshotStatus;    // "snapshotStatus": "creating", "ready", "failed"
  std::string SnapshotError;     // "snapshotError"
  int64_t SourceFileCount = 0;   // "source_file_count"
  int64_t SourceTotalSize = 0;   // "source_total_size"
  std::string Error;          // "error"
  std::vector<store::Artifact> Artifacts;  // "artifacts", in artifact order
  int64_t Warnings = 0;       // "warnings"
  int64_t NodeLogsVersion = 0;  // "nodeLogsVersion": 1 when per-node logs exist
  std::string FullLogFile;    // "fullLogFile"
  StringMap Parameters;       // "parameters": secret values already masked
  // The run's title, fixed when the run starts. Records written before these existed have none;
  // they load with the values empty.
  int64_t RunNumber = 0;      // "run_number": its place in the pipeline's history, from 1
  std::string RerunOf;        // "rerun_of": the build this run repeated
  bool RerunFailedOnly = false;  // "rerun_failed_only": only that build's unsuccessful jobs ran
  std::string GitCommit;      // "git_commit": full hash of the commit checked out at the start
  std::string GitBranch;      // "git_branch": empty on a detached head
  std::string GitSubject;     // "git_subject": that commit's subject line

  bool operator==(const Build&) const = default;
};

// Brings a record into the shape every save and load guarantees. Lists and maps that may be absent
// are already empty containers here, so what is left is putting the artifacts in order: by the
// position of the stage, job and step that produced them (a name triple that occurs twice counts
// at its last occurrence; an unknown triple sorts after every known one), then by original path,
// file name and stored path. Artifacts that compare equal keep their order.
void NormalizeBuild(Build& build);
// True when NormalizeBuild would change nothing.
bool IsNormalized(const Build& build);

// Node ids made from positions counted from 0, three digits or more:
// "stage-000", "stage-000-job-001", "stage-000-job-001-step-002".
std::string StageNodeID(size_t stage);
std::string JobNodeID(size_t stage, size_t job);
std::string StepNodeID(size_t stage, size_t job, size_t step);

// The "os" and "architecture" texts for builds that run in this process, in the usual short
// lower-case style ("linux"; "amd64" or "arm64").
std::string HostOS();
std::string HostArchitecture();

}  // namespace vrk::store
