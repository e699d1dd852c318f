// The execution engine's entry: runs a loaded, validated, matrix-expanded pipeline stage by stage,
// the jobs of a stage on threads of their own (at most the stage's maxParallel at a time, in an
// order that respects needs), and the steps of each job in order. Every start and end is reported
// to the observer; all text goes to one output stream.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/observer.h"
#include "logs/run_secrets.h"
#include "logs/writer.h"
#include "pipeline/model.h"

namespace vrk::engine {

struct Executor {
  // Cancel signal of the whole run, shared by every job and child process. Absent: the run
  // cannot be cancelled.
  std::optional<vrk::Context> Context;
  // The project root the steps' working directories are relative to. "." when empty.
  std::string WorkDir;
  // Set by RunWithObserver to the pipeline it runs; read-only during the run.
  const pipeline::Pipeline* Pipeline = nullptr;
  // Where the run's text goes: the pipeline header, stage headers, then each job's block in job
  // order; the block at the front is written as it comes. The process's standard output when
  // absent. One thread writes to it at a time: the run's own, or the job thread at the front.
  logs::Writer* Writer = nullptr;
  // The run's secrets; every line the engine writes itself is masked with them, and each step's
  // sensitive values and each sensitive job output join them as they become known. When absent
  // the run keeps its own, starting from the secret parameters.
  logs::RunSecrets* Secrets = nullptr;
  // The jobs this run runs, as (stage, job) positions of the expanded pipeline; empty runs every
  // job. Made by SelectJobs, which adds each chosen job's needs. Every other job is skipped with
  // kNotSelectedReason, and a stage without a chosen job is skipped whole.
  std::set<std::pair<size_t, size_t>> SelectedJobs;
  // Jobs this run takes over from an earlier build instead of running them, by (stage, job)
  // position: each is reported as skipped with its reason, yet counts as succeeded for the jobs
  // that need it, which see its outputs. A stage whose jobs are all taken over or left out is
  // skipped whole.
  struct CarriedJob {
    std::string Reason;
    pipeline::StringMap Outputs;
  };
  std::map<std::pair<size_t, size_t>, CarriedJob> CarriedJobs;
  // The run's build id, given to every step as VRK_BUILD_ID; left out when empty.
  std::string BuildID;
  // Where the steps' outputs files are made; the data folder's "tmp" below WorkDir when empty.
  std::string TempDir;

  // Runs every stage in order and returns the first stage error (the first failing job's error
  // in job order), the cancellation error when the run was cancelled between stages or before a
  // job started, or an error returned by StageStarted. `observer` may be null; when present it
  // must outlive the call and be safe for calls from several job threads at once. It is asked
  // (dynamic_cast) whether it also implements StageObserver, JobObserver, JobSkipObserver,
  // StepOutputObserver and ArtifactDownloader.
  Status RunWithObserver(const pipeline::Pipeline& p, StepObserver* observer);
};

inline constexpr char kNotSelectedReason[] = "Not selected for this run.";

// The positions of the jobs named in `jobs` (a job's name, or a matrix job's name before
// expansion, which chooses all its variants) and of every job of the stages named in `stages`,
// together with the jobs they need, directly or not, within their stage. Both lists empty: an
// empty set (every job runs). A name that matches nothing is a usage error listing the names that
// would.
Result<std::set<std::pair<size_t, size_t>>> SelectJobs(const pipeline::Pipeline& p,
                                                       const std::vector<std::string>& jobs,
                                                       const std::vector<std::string>& stages);
// Adds to `chosen` every job its jobs need, directly or not, within their stage.
void AddNeededJobs(const pipeline::Pipeline& p, std::set<std::pair<size_t, size_t>>& chosen);

}  // namespace vrk::engine
