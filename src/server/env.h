// What every request handler and background run of one server shares.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "server/server_log.h"
#include "setup/app_paths.h"

namespace vrk::server {

class RunManager;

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

  void Event(std::string_view name, std::initializer_list<LogField> fields = {}) {
    if (Log) Log->Event(name, fields);
  }
};

}  // namespace vrk::server
