/*
 * Runs pipelines on background threads, at most one at a time per project and pipeline, and
 * answers the run and rerun requests. A request is resolved to a definition, then Start reserves
 * the key, takes the locks, saves a queued record and hands a RunState to a new thread. That
 * thread takes a snapshot, executes the jobs, saves the final record and only then gives the key
 * back. The map of active runs is guarded by mu_ and the list of threads by tasksMu_. A separate
 * pass settles runs that an earlier server process left unfinished.
 */
#include "server/runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/executor.h"
#include "logs/file_logger.h"
#include "logs/run_secrets.h"
#include "logs/writer.h"
#include "pipeline/load.h"
#include "pipeline/params.h"
#include "recorder/recorder.h"
#include "recorder/rerun.h"
#include "server/runs_api.h"
#include "server/node_logs.h"
#include "server/pipelines.h"
#include "server/registry.h"
#include "snapshot/git_head.h"
#include "snapshot/snapshot.h"
#include "store/build_json.h"
#include "store/finalize.h"
#include "store/retention.h"
#include "store/run_owner.h"

namespace vrk::server {

namespace {

std::string parameterText(const store::StringMap& params) {
  std::ostringstream out;
  pipeline::WriteParameterBlock(out, params);
  return out.str();
}

// Needs StartedAt to be set already. Start sets it before the thread exists, so the duration
// includes the time spent on the snapshot.
void setFinished(store::Build& b) {
  const Time now = Now();
  b.FinishedAt = now;
  b.Duration = FormatDuration(RoundToMillisecond(now - b.StartedAt));
}

// The name=value texts of the members of `params`; none when it is not an object or any value
// is not a text (one value of another type spoils the whole body, as a decoding error does).
// Names are trimmed; empty ones and "undefined" are left out.
std::vector<std::string> paramTexts(const nlohmann::json* params) {
  std::vector<std::string> out;
  if (params == nullptr || !params->is_object()) return out;
  // A first pass checks all the values, so a wrong type found late cannot leave half of the
  // parameters in the result.
  for (auto it = params->begin(); it != params->end(); ++it) {
    if (!it.value().is_string()) return {};
  }
  for (auto it = params->begin(); it != params->end(); ++it) {
    const std::string name(TrimSpace(it.key()));
    if (name.empty() || name == "undefined") continue;
    out.push_back(name + "=" + it.value().get<std::string>());
  }
  return out;
}

}  // namespace

// Everything a background task owns; kept alive by the task alone once Start has returned.
struct RunManager::RunState {
  std::string key;
  std::string pipelineID;
  // Shared with the recorder while jobs run. Start must not touch it once the thread has begun.
  std::shared_ptr<store::Build> build;
  // The run's own copy of the definition, so resolving parameters here leaves the caller's
  // pipeline as it was.
  std::shared_ptr<pipeline::Pipeline> pipeline;
  PipelineRuntimePaths paths;
  store::Store store;
  std::stop_token stop;
  std::unique_ptr<logs::RunSecrets> secrets;
  // Marks this one build as alive, while pipelineLock keeps other processes from running the same
  // pipeline in the same data folder.
  std::unique_ptr<store::RunLock> lock;
  std::unique_ptr<store::PipelineLock> pipelineLock;
  std::set<std::pair<size_t, size_t>> selected;
  std::map<std::pair<size_t, size_t>, engine::Executor::CarriedJob> carried;
};

std::string ActiveRunKey(std::string_view projectID, std::string_view pipelineID) {
  return std::string(projectID) + "/" + std::string(pipelineID);
}

// Splits at the first "=", so "URL=a=b" gives URL the value "a=b", and "FLAG" alone gives FLAG an
// empty value. When a name is repeated, the last text wins.
pipeline::StringMap SuppliedParams(const std::vector<std::string>& params) {
  pipeline::StringMap supplied;
  for (const std::string& text : params) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      supplied[text] = "";
    } else {
      supplied[text.substr(0, eq)] = text.substr(eq + 1);
    }
  }
  return supplied;
}

// Cancelling comes first, otherwise the wait would last until the runs ended by themselves. The
// threads use `this`, so they must be joined before the members go away.
RunManager::~RunManager() {
  CancelAll();
  WaitAll();
}

void RunManager::event(std::string_view name, std::initializer_list<LogField> fields) {
  if (log_) log_->Event(name, fields);
}

// Everything that can be refused is checked on the caller's thread, so an error reaches the
// request instead of a background record. Once the key is reserved, each error return must go
// through `failed`, or the pipeline would stay marked as active.
Result<store::Build> RunManager::Start(std::string_view projectID, std::string_view pipelineID,
                                       const pipeline::Pipeline& loaded,
                                       const std::vector<std::string>& params,
                                       const PipelineRuntimePaths& paths,
                                       const RunRequestOptions& options) {
  const std::string key = ActiveRunKey(projectID, pipelineID);
  std::stop_source cancel;
  {
    // The check and the insertion share one lock, so two simultaneous starts cannot both pass. The
    // build ID stays empty until one is made further down.
    std::lock_guard lock(mu_);
    if (active_.count(key) != 0) return Fail(kRunAlreadyActive);
    active_[key] = ActiveRun{"", cancel, false};
  }
  auto failed = [&](Error err) -> Result<store::Build> {
    finish(key);
    return std::unexpected(std::move(err));
  };

  auto run = std::make_shared<RunState>();
  run->key = key;
  run->pipelineID = std::string(pipelineID);
  run->paths = paths;
  run->stop = cancel.get_token();
  run->store = store::New(paths.DataRoot.empty() ? store::kDefaultRoot : paths.DataRoot);
  const store::Store& st = run->store;
  if (Status ok = st.Ensure(); !ok) return failed(ok.error());

  run->pipeline = std::make_shared<pipeline::Pipeline>(loaded);
  pipeline::Pipeline& p = *run->pipeline;
  pipeline::StringMap supplied = SuppliedParams(params);
  // An unknown job choice is refused here, before any lock is taken or record written.
  auto selected = engine::SelectJobs(p, options.Jobs, {});
  if (!selected) return failed(selected.error());
  run->selected = std::move(*selected);
  std::optional<recorder::RerunPlan> rerun;
  if (options.RerunOf) {
    auto plan = recorder::PlanRerun(*options.RerunOf, p, supplied, options.FailedOnly);
    if (!plan) return failed(plan.error());
    rerun = std::move(*plan);
    // The plan of a rerun replaces both the supplied parameters and the job selection made above,
    // so options.Jobs has no effect on a rerun.
    supplied = rerun->Supplied;
    run->selected = rerun->Selected;
    run->carried = rerun->Carried;
  }
  auto resolved = pipeline::ResolveParameters(p, supplied);
  if (!resolved) return failed(resolved.error());
  // Built after the parameters are resolved and before the thread starts, because every log text
  // and error message of the run is masked through it.
  run->secrets = std::make_unique<logs::RunSecrets>(pipeline::SecretParameterValues(p));

  const std::string buildID = store::NewBuildID();
  {
    // From here on Cancel and IsActiveBuild can match this run by its build ID.
    std::lock_guard lock(mu_);
    active_[key].buildID = buildID;
  }
  // The command line and other servers running the same pipeline in the same folder are kept out
  // by the lock in its data folder.
  run->pipelineLock = std::make_unique<store::PipelineLock>();
  if (Status free = run->pipelineLock->Acquire(st.Root, buildID); !free) {
    return failed(free.error());
  }
  // Taken before the record exists on disk, so a record that says "running" always has a held
  // lock while its run is alive.
  run->lock = std::make_unique<store::RunLock>();
  if (Status locked = run->lock->Acquire(store::RunLockPath(st, buildID)); !locked) {
    return failed(locked.error());
  }

  run->build = std::make_shared<store::Build>();
  store::Build& b = *run->build;
  b.BuildID = buildID;
  b.PipelineID = std::string(pipelineID);
  b.PipelineName = p.Name;
  b.Schema = p.Source.Schema;
  b.Dialect = p.Source.Dialect;
  b.Status = store::StatusQueued;
  b.StartedAt = Now();
  b.Duration = "0s";
  b.OS = store::HostOS();
  b.Architecture = store::HostArchitecture();
  b.PipelineFilePath = paths.Definition;
  b.Stages = recorder::NewBuildStages(p);
  b.LogFile = "logs/" + buildID + ".log";
  // Where the command line looks for the log, when it runs this pipeline too.
  b.LogFilePath = paths.CommandLineDataRoot.empty() ? b.LogFile
                                                    : paths.CommandLineDataRoot + "/" + b.LogFile;
  b.FullLogFile = b.LogFile;
  b.Parameters = resolved->display;
  snapshot::StampRunTitle(st, b, paths.PipelineRoot);
  if (rerun) {
    // Works on the stages created above, so it must follow NewBuildStages, and it comes before the
    // node logs are assigned and the record is first saved.
    if (Status taken = recorder::TakeOverJobs(st, *options.RerunOf, b, *rerun, options.FailedOnly);
        !taken) {
      return failed(taken.error());
    }
  }
  AssignNodeLogs(b);
  if (Status init = InitializeNodeLogFiles(paths, b); !init) {
    return failed(Error::WithContext("initialize node logs", init.error()));
  }
  // Set only after the node log files were initialised, so a saved record with this version does
  // not come before its files.
  b.NodeLogsVersion = 1;
  if (Status saved = st.SaveBuild(b); !saved) return failed(saved.error());

  // Copied before the thread exists, because the background run changes `b` without a lock. The
  // caller therefore sees the queued state.
  store::Build started = b;
  std::lock_guard tasks(tasksMu_);
  // Tasks that have ended are joined here, so the list only ever holds a few.
  tasks_.remove_if([](Task& t) { return t.done.load(); });
  // The thread keeps a reference to its Task. A std::list does not move its elements when others
  // are added or removed, which a vector would not guarantee.
  Task& task = tasks_.emplace_back();
  task.thread = std::jthread([this, run, &task] {
    runBackground(run);
    // Set as the last step, so joining a task marked done while tasksMu_ is held takes hardly any
    // time.
    task.done = true;
  });
  return started;
}

// Carries a run from queued to a final state on its own thread. Exceptions are caught here because
// one that left a thread function would end the whole server. Each stage of progress is saved to
// disk, and a failed intermediate save does not stop the run.
void RunManager::runBackground(std::shared_ptr<RunState> run) {
  store::Build& b = *run->build;
  const store::Store& st = run->store;
  logs::RunSecrets& secrets = *run->secrets;
  try {
    event("pipeline run started", {{"buildId", b.BuildID}, {"pipelineId", run->pipelineID}});

    b.SnapshotStatus = "creating";
    (void)st.SaveBuild(b);
    snapshot::Options snap;
    snap.RootDir = run->paths.PipelineRoot;
    snap.StoreDir = st.Root;
    snap.BuildID = b.BuildID;
    snap.EnvFiles = run->pipeline->EnvFiles;
    if (auto taken = snapshot::Create(snap)) {
      b.SnapshotID = taken->ID;
      b.SnapshotFilePath = taken->MetadataPath;
      b.SourceFileCount = taken->FileCount;
      b.SourceTotalSize = taken->TotalSize;
      b.SnapshotStatus = "ready";
    } else {
      // A failed snapshot is recorded but does not fail the run; the jobs execute all the same.
      b.SnapshotStatus = "failed";
      b.SnapshotError = "Snapshot creation failed.";
    }
    (void)st.SaveBuild(b);

    // A cancel that arrived during the snapshot ends the run here, before a run log is opened or a
    // job started.
    if (run->stop.stop_requested()) {
      (void)PersistCancelled(st, b);
    } else {
      b.Status = store::StatusRunning;
      (void)st.SaveBuild(b);

      logs::DiscardWriter discard;
      std::unique_ptr<logs::FileLogger> logger;
      auto logPath = ResolvePipelineLogPath(b.LogFile, run->paths);
      Result<std::unique_ptr<logs::FileLogger>> opened =
          logPath ? logs::New(*logPath, &discard)
                  : Result<std::unique_ptr<logs::FileLogger>>(std::unexpected(logPath.error()));
      // Without a run log no job is executed; the build is saved as failed with the masked reason.
      if (!opened) {
        b.Status = store::StatusFailed;
        b.Error = secrets.Mask(opened.error().message());
        setFinished(b);
        (void)st.SaveBuild(b);
      } else {
        logger = std::move(*opened);
        logs::Writer& log = logger->Writer();
        (void)log.Write(secrets.Clean(parameterText(b.Parameters) + "Build ID: " + b.BuildID +
                                      "\nStarted: " + FormatRFC3339(b.StartedAt) +
                                      "\nPipeline file: " + b.PipelineFilePath +
                                      "\nLog file: " + b.LogFile + "\n\n"));

        // The inner block destroys the recorder and the executor before the final status is
        // written to the build they worked on.
        Status ran = Ok();
        {
          recorder::BuildRecorder rec(st, run->build, run->pipeline.get(),
                                      NewNodeLogWriter(run->paths));
          rec.SetSecrets(&secrets);
          engine::Executor exec;
          exec.Context.emplace(run->stop);
          exec.WorkDir = run->paths.PipelineRoot;
          exec.Writer = &log;
          exec.Secrets = &secrets;
          exec.BuildID = b.BuildID;
          exec.TempDir = st.TmpDir();
          // The job sets hold pairs of indexes into the pipeline's stages and jobs, so they fit
          // only this copy of the definition.
          exec.SelectedJobs = run->selected;
          exec.CarriedJobs = run->carried;
          ran = exec.RunWithObserver(*run->pipeline, &rec);
          Status flushed = rec.Flush();
          // A flush error counts only when the jobs succeeded, so it cannot hide the error that
          // made the run fail.
          if (ran && !flushed) ran = flushed;
        }
        setFinished(b);

        // Asked before the result is looked at, since stopping usually makes the executor return
        // an error too. A stop requested just as the last job succeeds also ends as cancelled.
        if (run->stop.stop_requested()) {
          b.Status = store::StatusCancelled;
          b.Error = kRunCancelledText;
          (void)log.Write(std::string("\n") + kRunCancelledText + "\n");
        } else if (!ran) {
          const std::string text = secrets.Mask(ran.error().message());
          b.Status = store::StatusFailed;
          b.Error = text;
          (void)log.Write(secrets.Clean("\nBuild failed: " + text + "\n"));
        } else {
          b.Status = store::StatusSuccess;
          b.Warnings = store::ContinuedFailedSteps(b);
          (void)log.Write("\nBuild succeeded: " + b.BuildID + "\n");
        }
        // Needs the final status, so it follows the three branches above and precedes the save.
        store::FinalizeTerminalBuild(b);
        // The run log must be complete before node logs are cut from it.
        (void)log.Flush();
        // A failure here is only logged as an event; the build keeps the status the jobs earned.
        if (Status nodes = WriteNodeLogFiles(run->paths, b); !nodes) {
          event("node log fanout failed", {{"buildId", b.BuildID}, {"error", nodes.error()}});
        }
        // This save matters more than the earlier ones: if it is lost, the record on disk still
        // says "running" after the run has ended. Hence the retries.
        if (Status saved = SaveBuildWithRetry(st, 3, b); !saved) {
          event("metadata persistence failed", {{"buildId", b.BuildID}, {"error", saved.error()}});
        }
        event("pipeline run completed", {{"buildId", b.BuildID}, {"status", b.Status}});
        (void)logger->Close();
      }
    }
  } catch (const std::exception& e) {
    // The exception text may quote a parameter value, so it is masked before it reaches the record
    // or the event log.
    const std::string text = secrets.Mask(e.what());
    b.Status = store::StatusFailed;
    b.Error = "run panic: " + text;
    setFinished(b);
    (void)st.SaveBuild(b);
    event("pipeline run failed", {{"buildId", b.BuildID}, {"panic", text}});
  } catch (...) {
    b.Status = store::StatusFailed;
    b.Error = "run panic: unknown exception";
    setFinished(b);
    (void)st.SaveBuild(b);
    event("pipeline run failed", {{"buildId", b.BuildID}, {"panic", "unknown exception"}});
  }
  // The locks are released before the key. In the other order a new Start could pass the active
  // check and then be refused by the pipeline lock this run still held.
  run->lock->Release();
  run->pipelineLock->Release();
  finish(run->key);
}

// Only signals the run and does not wait for its end. The build ID must match, so a request meant
// for a finished run cannot stop its successor. Asking again for the same run returns true as
// well.
bool RunManager::Cancel(std::string_view projectID, std::string_view pipelineID,
                        std::string_view buildID) {
  std::lock_guard lock(mu_);
  auto it = active_.find(ActiveRunKey(projectID, pipelineID));
  if (it == active_.end() || it->second.buildID != buildID) return false;
  if (it->second.cancelRequested) return true;
  it->second.cancelRequested = true;
  // Callbacks registered on the stop token run inside this call with mu_ held, so none of them may
  // call a method here that takes mu_.
  it->second.cancel.request_stop();
  return true;
}

// Reaches only the runs active at this moment; a Start that follows is not stopped.
void RunManager::CancelAll() {
  std::lock_guard lock(mu_);
  for (auto& [key, run] : active_) {
    run.cancelRequested = true;
    run.cancel.request_stop();
  }
}

void RunManager::WaitAll() {
  std::list<Task> ending;
  {
    std::lock_guard lock(tasksMu_);
    // Splicing moves the list nodes without copying them, so each thread's reference to its Task
    // stays valid. The joins then happen without tasksMu_, and other callers are not blocked for
    // the length of a run.
    ending.splice(ending.end(), tasks_);
  }
  for (Task& t : ending) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// True from the moment Start reserves the key, even before the run has a build ID.
bool RunManager::IsActive(std::string_view projectID, std::string_view pipelineID) {
  std::lock_guard lock(mu_);
  return active_.count(ActiveRunKey(projectID, pipelineID)) != 0;
}

bool RunManager::IsActiveBuild(std::string_view projectID, std::string_view pipelineID,
                               std::string_view buildID) {
  std::lock_guard lock(mu_);
  auto it = active_.find(ActiveRunKey(projectID, pipelineID));
  return it != active_.end() && it->second.buildID == buildID;
}

// Takes mu_ itself, so the caller must not hold it. It ends the reservation both for a start that
// failed and for a run that is over.
void RunManager::finish(const std::string& key) {
  std::lock_guard lock(mu_);
  active_.erase(key);
}

// Waits longer after each failure: with a step of 100 ms, 100 ms after the first and 200 ms after
// the second. The error returned is that of the last attempt.
Status SaveBuildWithRetry(const store::Store& st, int attempts, const store::Build& build,
                          std::chrono::milliseconds step) {
  Status last = Ok();
  for (int n = 1; n <= attempts; ++n) {
    last = st.SaveBuild(build);
    if (last) return last;
    std::this_thread::sleep_for(step * n);
  }
  return last;
}

// For a run stopped before its jobs began. Unlike the cancelled branch of a run that executed, it
// writes nothing to a run log.
Status PersistCancelled(const store::Store& st, store::Build& b) {
  store::FinishBuild(b, store::StatusCancelled, Now());
  b.Error = kRunCancelledText;
  return st.SaveBuild(b);
}

std::vector<std::string> ParamsFromRequest(std::string_view body) {
  auto doc = DecodeBody(body);
  if (!doc) return {};
  const nlohmann::json* params = FindKeyFold(*doc, "params");
  if (params == nullptr || params->is_null()) return {};
  return paramTexts(params);
}

// "parameters" comes first, and "params" is read only when the former is absent or null. A
// "parameters" of a wrong type gives no parameters and does not fall back.
std::vector<std::string> RerunParamsFromRequest(std::string_view body) {
  auto doc = DecodeBody(body);
  if (!doc) return {};
  const nlohmann::json* params = FindKeyFold(*doc, "parameters");
  if (params == nullptr || params->is_null()) params = FindKeyFold(*doc, "params");
  return paramTexts(params);
}

bool FailedOnlyFromRequest(std::string_view body) {
  auto doc = DecodeBody(body);
  if (!doc) return false;
  const nlohmann::json* failed = FindKeyFold(*doc, "failedOnly");
  // Only a JSON true counts; the text "true" or the number 1 means a full rerun.
  return failed != nullptr && failed->is_boolean() && failed->get<bool>();
}

// Reads the list "jobs" and the single "job" together: {"jobs": ["a", ""], "job": "b"} gives a and
// b. Blank entries and other types are dropped, while kept names are passed on untrimmed.
std::vector<std::string> JobsFromRequest(std::string_view body) {
  std::vector<std::string> out;
  auto doc = DecodeBody(body);
  if (!doc) return out;
  if (const nlohmann::json* jobs = FindKeyFold(*doc, "jobs"); jobs != nullptr && jobs->is_array()) {
    for (const auto& j : *jobs) {
      if (j.is_string() && !TrimSpace(j.get<std::string>()).empty()) {
        out.push_back(j.get<std::string>());
      }
    }
  }
  if (const nlohmann::json* job = FindKeyFold(*doc, "job"); job != nullptr && job->is_string()) {
    if (!TrimSpace(job->get<std::string>()).empty()) out.push_back(job->get<std::string>());
  }
  return out;
}

namespace {

// Resolves the project and pipeline, loads the definition and starts the run; the reply of a
// started run.
Result<Json> startProjectRun(ServerEnv& env, std::string_view projectID,
                             std::string_view pipelineID, const std::vector<std::string>& params,
                             RunRequestOptions options, std::string_view rerunOf) {
  auto project = ResolveProject(env, projectID);
  if (!project) return std::unexpected(project.error());
  auto entry = ResolveProjectPipeline(pipelineID, *project);
  if (!entry) return Fail("pipeline not found in this project");
  auto paths = ResolvePipelineRuntimePaths(pipelineID, *project);
  if (!paths) return Fail("pipeline not found in this project");

  pipeline::ParseOptions opts = LoadOptionsFor(*project, *entry);
  // A managed project's definition is loaded under its project and pipeline identifiers instead of
  // a file name; a folder project keeps the options as LoadOptionsFor made them.
  if (!project->Folder) {
    opts.FileName.clear();
    opts.ProjectID = std::string(projectID);
    opts.PipelineID = std::string(pipelineID);
  }
  auto loaded = pipeline::LoadWithOptions(paths->Definition, opts);
  if (!loaded) return std::unexpected(loaded.error());

  if (!rerunOf.empty()) {
    // The earlier build is looked up within the same project and pipeline, so a build ID belonging
    // to another one is not found here.
    auto earlier = LoadPipelineBuild(entry->ID, rerunOf, *project);
    if (!earlier) return std::unexpected(earlier.error());
    options.RerunOf = std::move(*earlier);
  }
  if (env.Runs == nullptr) return Fail("background runs are not available");
  // Uses the resolved IDs, not the request's text, so requests that lead to the same pipeline meet
  // at the same active key.
  auto started = env.Runs->Start(project->ID, entry->ID, *loaded, params, *paths, options);
  if (!started) return std::unexpected(started.error());
  Json data = Json::object();
  // The build ID is sent under both spellings, so a client may read either.
  data["buildID"] = started->BuildID;
  data["buildId"] = started->BuildID;
  data["pipelineId"] = std::string(pipelineID);
  data["projectId"] = std::string(projectID);
  data["status"] = started->Status;
  if (!started->RerunOf.empty()) data["rerunOf"] = started->RerunOf;
  if (started->RunNumber > 0) data["runNumber"] = started->RunNumber;
  return data;
}

}  // namespace

Result<Json> RunProjectPipeline(ServerEnv& env, std::string_view projectID,
                                std::string_view pipelineID, const Request& req) {
  RunRequestOptions options;
  options.Jobs = JobsFromRequest(req.body);
  return startProjectRun(env, projectID, pipelineID, ParamsFromRequest(req.body), options, "");
}

Result<Json> RerunProjectPipeline(ServerEnv& env, std::string_view projectID,
                                  std::string_view pipelineID, std::string_view buildID,
                                  const Request& req) {
  RunRequestOptions options;
  options.FailedOnly = FailedOnlyFromRequest(req.body);
  return startProjectRun(env, projectID, pipelineID, RerunParamsFromRequest(req.body), options,
                         buildID);
}

// ReadProjectRegistry takes env.RegistryMu, so the caller must not hold it. Sweeping is best
// effort and its errors are ignored.
ReconcileOutcome ReconcileInterruptedRuns(ServerEnv& env) {
  ReconcileOutcome out;
  // A temporary file older than this start that nobody has open was left by a writer that was
  // killed (this server's predecessor, or a command).
  const Time start = Now();
  std::vector<std::string> appData = {DirName(ProjectRegistryPath(env))};
  if (env.Paths && !env.Paths->AppDataDir.empty()) appData.push_back(env.Paths->AppDataDir);
  for (const std::string& dir : appData) {
    (void)store::SweepWriterTemps(dir, BaseName(ProjectRegistryPath(env)), start);
    (void)store::SweepWriterTemps(JoinPath(dir, "backups"), "", start);
  }
  auto projects = ReadProjectRegistry(env);
  // An unreadable project registry ends the pass with a count of zero and no error set, whereas an
  // unreadable pipeline registry below skips just that project.
  if (!projects) return out;
  for (const Project& project : *projects) {
    (void)store::SweepWriterTemps(project.Path, "project.json", start);
    auto registry = ReadPipelineRegistry(project);
    if (!registry) continue;
    for (const LocalPipeline& entry : registry->Pipelines) {
      auto paths = ResolvePipelineRuntimePaths(entry.ID, project);
      if (!paths) continue;
      (void)store::SweepWriterTemps(DirName(paths->Definition), BaseName(paths->Definition), start);
      const store::Store st = store::New(paths->DataRoot);
      auto settled = store::SettleOrphanedRuns(st);
      if (!settled) {
        // An error while settling stops the whole pass; Count still holds the runs settled in the
        // pipelines before this one.
        out.Err = settled.error();
        return out;
      }
      out.Count += *settled;
      (void)store::SweepTempFiles(st, Now());
    }
  }
  return out;
}

}  // namespace vrk::server
