// Background runs of managed pipelines. A run request is answered as soon as the build record is
// saved ("queued"); the run itself goes on on a thread of its own: source snapshot, the engine with
// the build recorder and per-node logs, then the settled final record. One run at a time per
// pipeline. While a run is active its process holds an exclusive lock on "builds/<id>.lock" beside
// the record, so a server starting later can tell a run that died with its server (lock free)
// from one another live server is still running (lock held).
#pragma once

#include <atomic>
#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"
#include "server/env.h"
#include "server/frame.h"
#include "server/pipeline_registry.h"
#include "store/build.h"
#include "store/store.h"

namespace vrk::server {

inline constexpr char kRunAlreadyActive[] = "a run is already queued or running for this pipeline";
inline constexpr char kRunCancelledText[] = "Run cancelled.";

// The key of a pipeline's active run: "<project slug>/<pipeline id>".
std::string ActiveRunKey(std::string_view projectID, std::string_view pipelineID);

// What a run request may ask for besides parameters: only some jobs (each with the jobs it
// needs), or an earlier build of the pipeline run again (with FailedOnly, only its unsuccessful
// jobs run; the rest are taken over).
struct RunRequestOptions {
  std::vector<std::string> Jobs;
  std::optional<store::Build> RerunOf;
  bool FailedOnly = false;
};

class RunManager {
 public:
  // `log` receives the runs' events; null logs nothing. It must outlive the manager.
  explicit RunManager(ServerLog* log = nullptr) : log_(log) {}
  // Cancels every active run and waits for each to save its final record.
  ~RunManager();
  RunManager(const RunManager&) = delete;
  RunManager& operator=(const RunManager&) = delete;

  // Registers the run, saves its new record ("queued"), starts the background task and returns
  // the record as saved. `params` are "name=value" texts. On error nothing stays registered.
  // `pipeline` is the loaded definition; the task keeps its own copy.
  Result<store::Build> Start(std::string_view projectID, std::string_view pipelineID,
                             const pipeline::Pipeline& pipeline,
                             const std::vector<std::string>& params,
                             const PipelineRuntimePaths& paths,
                             const RunRequestOptions& options = {});

  // True when `buildID` is the active run of that pipeline and its cancel signal has been given
  // (now or by an earlier call); false otherwise.
  bool Cancel(std::string_view projectID, std::string_view pipelineID, std::string_view buildID);

  // Gives every active run its cancel signal (graceful stop).
  void CancelAll();
  // Returns once every background task has saved its final record and ended.
  void WaitAll();

  // Whether a run of that pipeline is registered.
  bool IsActive(std::string_view projectID, std::string_view pipelineID);
  // Whether `buildID` is that pipeline's registered run (its task may still save the record).
  bool IsActiveBuild(std::string_view projectID, std::string_view pipelineID,
                     std::string_view buildID);

 private:
  struct ActiveRun {
    std::string buildID;
    std::stop_source cancel;
    bool cancelRequested = false;
  };
  struct Task {
    std::jthread thread;
    std::atomic<bool> done{false};
  };
  struct RunState;

  void finish(const std::string& key);
  void runBackground(std::shared_ptr<RunState> run);
  void event(std::string_view name, std::initializer_list<LogField> fields);

  ServerLog* log_;
  std::mutex mu_;
  std::map<std::string, ActiveRun> active_;
  std::mutex tasksMu_;
  std::list<Task> tasks_;
};

// Saves the record up to `attempts` times, waiting n x `step` after the n-th failure; the last
// error, or success at the first save that works.
Status SaveBuildWithRetry(const store::Store& st, int attempts, const store::Build& build,
                          std::chrono::milliseconds step = std::chrono::milliseconds(50));

// A run that was cancelled before the engine started: "cancelled" with "Run cancelled.", the
// finish time and duration, every node settled; saved once.
Status PersistCancelled(const store::Store& st, store::Build& build);

// The parameters of a run request body {"params": {name: value}}: "name=value" texts, names
// trimmed, empty names and "undefined" left out. A body that does not decode gives none.
std::vector<std::string> ParamsFromRequest(std::string_view body);
// The parameters of a rerun request body {"failedOnly": bool, "parameters": {name: value}} ("params"
// is read too), read as ParamsFromRequest reads them; and its "failedOnly".
std::vector<std::string> RerunParamsFromRequest(std::string_view body);
bool FailedOnlyFromRequest(std::string_view body);
// The jobs a run request body names: {"jobs": ["name", ...]} or {"job": "name"}.
std::vector<std::string> JobsFromRequest(std::string_view body);
// Those texts as names and values: split at the first "=" (no "=": an empty value).
pipeline::StringMap SuppliedParams(const std::vector<std::string>& params);

// POST .../pipelines/{pipeline}/run: resolves the project and pipeline, loads the definition,
// starts the run; data {"buildID", "buildId", "pipelineId", "projectId", "status"}.
Result<Json> RunProjectPipeline(ServerEnv& env, std::string_view projectID,
                                std::string_view pipelineID, const Request& req);

// At server start, for every managed pipeline: the temporary files killed runs left are swept and
// every record that still says "queued" or "running" while nobody holds its lock is settled as
// interrupted (store::SettleOrphanedRuns). Records of runs a live process still holds are left
// alone.
struct ReconcileOutcome {
  int Count = 0;
  std::optional<Error> Err;
};
ReconcileOutcome ReconcileInterruptedRuns(ServerEnv& env);

// POST .../runs/{build}/rerun: runs that finished build again; answered as starting a run, with
// "rerunOf" added.
Result<Json> RerunProjectPipeline(ServerEnv& env, std::string_view projectID,
                                  std::string_view pipelineID, std::string_view buildID,
                                  const Request& req);

}  // namespace vrk::server
