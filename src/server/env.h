// What every request handler and background run of one server shares.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <ostream>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "server/server_log.h"
#include "setup/app_paths.h"

namespace vrk::server {

class RunManager;
struct Request;
struct Reply;

// Handles the routes below one pipeline that are not the pipeline's own ("run", "runs/...",
// "status", "plan", "snapshots/..."): the project and pipeline segments as sent, then the segments
// after the pipeline (never empty).
using PipelineSubrouteHandler =
    std::function<void(const std::string& project, const std::string& pipeline,
                       const std::vector<std::string>& rest, const Request&, Reply&)>;

// Runs the working folder's pipeline in the foreground, as `vrk run --param <text>...` does there:
// `paramArgs` are "name=value" texts, the run's text goes to `out`, and stopping the token cancels
// the run. Parse warnings are the hook's own business; nothing may reach the process's output.
using ForegroundRunHook = std::function<Status(const std::vector<std::string>& paramArgs,
                                               std::ostream& out, std::stop_token stop)>;

// A foreground run that is more than its parameters: a choice of jobs (each with the jobs it
// needs), or a build of the working folder to run again (a reference; with FailedOnly, only its
// unsuccessful jobs run).
struct ForegroundRunOptions {
  std::vector<std::string> Jobs;
  std::string RerunOf;
  bool FailedOnly = false;
};
using ForegroundRunWithHook =
    std::function<Status(const std::vector<std::string>& paramArgs,
                         const ForegroundRunOptions& options, std::ostream& out,
                         std::stop_token stop)>;

struct ServerEnv {
  // The event log; null when the caller logs nothing (tests).
  ServerLog* Log = nullptr;
  // The server's working directory, absolute and cleaned.
  std::string WorkDir;
  // The application paths; absent when they cannot be determined.
  std::optional<setup::Paths> Paths;
  // One lock around every read of the project registry (reads may prune and write) and around
  // every read-modify-write of the project registry or of a project's pipeline registry.
  // Recursive, so an operation that holds it may call another that takes it.
  std::recursive_mutex RegistryMu;
  // Entries of the old registry location refused for their folder and already told in the log
  // (project id and path), so the import that runs on every read tells each once. Under RegistryMu.
  std::set<std::string> RefusedImports;
  // The background runs of this server.
  RunManager* Runs = nullptr;
  // Set by the server; unset, those routes answer the plain 404.
  PipelineSubrouteHandler PipelineSubroutes;
  // The run behind POST /api/run; unset, that route answers an error. (The run command lives
  // above the server, so the program hands it in.)
  ForegroundRunHook ForegroundRun;
  // The run behind POST /api/runs/{build}/rerun; unset, that route answers an error.
  ForegroundRunWithHook ForegroundRunWith;
  // Requested when the server stops: a foreground run still going is cancelled, so the request
  // that waits for it ends and nothing is left running.
  std::stop_source Stopping;

  void Event(std::string_view name, std::initializer_list<LogField> fields = {}) {
    if (Log) Log->Event(name, fields);
  }
};

}  // namespace vrk::server
