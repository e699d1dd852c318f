// What every request handler and background run of one server shares.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
  // The background runs of this server.
  RunManager* Runs = nullptr;
  // Set by the server; unset, those routes answer the plain 404.
  PipelineSubrouteHandler PipelineSubroutes;

  void Event(std::string_view name, std::initializer_list<LogField> fields = {}) {
    if (Log) Log->Event(name, fields);
  }
};

}  // namespace vrk::server
