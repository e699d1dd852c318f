// The project registry: the application-wide list of projects the server manages, kept in one
// JSON file, with the slug rules for identifiers, the one-way import of the registry's old
// location, pruning of stale entries (with a backup) and the project endpoints.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/env.h"
#include "server/frame.h"

namespace vrk::server {

struct Project {
  std::string ID;           // "ID": a slug, unique in the registry
  std::string Name;         // "Name": as entered
  std::string Description;  // "Description": trimmed, at most 100 characters
  std::string Path;         // "Path": absolute, cleaned
  std::string CreatedAt;    // "CreatedAt": RFC 3339, whole seconds, Z
  std::string UpdatedAt;    // "UpdatedAt"
  std::string CreatedBy;    // "CreatedBy": "ui", "legacy-auto"
  bool Managed = false;     // "managed", left out when false
  bool Implicit = false;    // "implicit", left out when false
  // "folder", left out when false: the folder is the user's own (a pipeline file at its root and
  // its own data folder), added as it is; its pipelines are the files found there, and the server
  // never removes it.
  bool Folder = false;
};

// The slug of a name: "invalid name/id %q" / "invalid name/id" on failure.
Result<std::string> Slugify(std::string_view text);
// Both made absolute and cleaned, compared without regard to letter case.
bool SamePath(std::string_view a, std::string_view b);

// Reads the registry (importing the old location and pruning stale entries, which writes a backup
// and the pruned file). Takes env.RegistryMu.
Result<std::vector<Project>> ReadProjectRegistry(ServerEnv& env);
// Writes the registry atomically. The caller holds env.RegistryMu.
Status WriteProjectRegistry(ServerEnv& env, const std::vector<Project>& projects);
// The project of a request's identifier: "no project selected" for "" and "current", the slug
// errors, the registry's errors, "project %q not found".
Result<Project> ResolveProject(ServerEnv& env, std::string_view id);

// The registry file of this server: the application paths' registry, else
// <work dir>/.mirvek-ci/server/projects.json.
std::string ProjectRegistryPath(const ServerEnv& env);
// The folder of a project the server creates: <projects workspace>/<slug>, else
// <work dir>/projects/<slug>.
std::string ManagedProjectFolder(const ServerEnv& env, std::string_view slug);
// Why `path` may never be a project folder, or nothing when it may be: the file-system root; a
// system folder (/etc, /usr, /bin, /sbin, /lib*, /boot, /dev, /proc, /sys, /var, /root) or anything
// below one, unless it lies below the home folder; the home folder itself; a path that passes a
// symbolic link leading out of the folder that holds the link (or nowhere). The real path, once
// links are followed, must pass the same rules. `home` is the user's home folder ("" when unknown).
std::optional<std::string> UnsafeProjectFolder(std::string_view path, std::string_view home);
// A project folder as stored: "project path is required", "project path cannot be inside server
// logs", "project path %q is refused: <why>" (UnsafeProjectFolder, with the user's home folder),
// else the absolute, cleaned path. Every entry the registry takes in, from any source, passes here.
Result<std::string> ValidateProjectPath(const ServerEnv& env, std::string_view path);

// Adds "/api/projects" and the "/api/projects/" subtree; the pipeline segments are handed to
// the pipeline router (pipelines_api), which hands "run", "runs/...", "status", "plan" and
// "snapshots/..." to env.PipelineSubroutes.
void AddProjectRoutes(Router& router, ServerEnv& env);

}  // namespace vrk::server
