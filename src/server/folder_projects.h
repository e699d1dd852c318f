// Folder projects: a folder of the user's own (its pipeline file at the root, its runs in its own
// ".mirvek-ci") listed as a project as it is. The folder `vrk serve` starts in becomes one when it
// holds a pipeline file; any other is added by its path ("Add existing folder"), under the same
// safety rules as every project folder. Removing one from the list leaves the folder alone. Folders
// added, served or removed are remembered as suggestions for the next addition.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "server/env.h"
#include "server/frame.h"
#include "server/registry.h"

namespace vrk::server {

// The folder `dir` as a project: the project already registered for that folder (of any kind),
// else a new folder project named after the folder. Nothing when `dir` holds no pipeline file or
// may not be a project folder.
Result<std::optional<Project>> EnsureFolderProject(ServerEnv& env, const std::string& dir);

// Adds the folder at `path` (absolute; "~/" means the home folder) as a folder project. Refused:
// a relative path, a folder that does not exist, one the project folder rules refuse (with their
// reason), and a folder that is already a project (naming it).
Result<Project> AddFolderProject(ServerEnv& env, std::string_view path);

// Puts `path` first among the remembered folders (at most a few are kept).
void RememberFolder(ServerEnv& env, const std::string& path);

// Remembered folders (and the server's own folder) that could be added now: existing, allowed,
// not a project yet; most recent first.
std::vector<std::string> FolderSuggestions(ServerEnv& env);

// GET "/api/folders": {"suggestions": [{"path", "name", "hasPipeline"}]};
// POST "/api/folders" {"path"}: the new project's entry.
void AddFolderRoutes(Router& router, ServerEnv& env);

}  // namespace vrk::server
