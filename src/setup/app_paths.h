// Where the program keeps its machine-wide files: the application data folder (server log,
// project registry), the default workspace for managed projects and the install folder. Nothing
// here touches the disk except finding the running program file.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace vrk::setup {

struct Paths {
  std::string ExecutableDir;  // "executableDir": empty when it cannot be found
  std::string AppDataDir;     // "appDataDir"
  std::string AppLogDir;      // "appLogDir": AppDataDir/logs
  std::string ServerLog;      // "serverLog": AppLogDir/ui-server.log
  std::string ServerLogFile;  // "serverLogFile": same as ServerLog
  std::string ProjectRegistry;           // "projectRegistry": AppDataDir/projects.json
  std::string DefaultProjectsWorkspace;  // "defaultProjectsWorkspace"
  std::string ProjectsWorkspace;         // "projectsWorkspace": same as the default
  std::string InstallDir;                // "installDir"
};

// The inputs of the path rules, so that they can be decided without the real environment.
struct PathInputs {
  std::string Home;                     // the user's home folder (never empty)
  std::string LocalAppData;             // LOCALAPPDATA ("" when unset)
  std::string AppDataOverride;          // MIRVEK_APP_DATA_DIR
  std::string ProjectsWorkspaceOverride;  // MIRVEK_PROJECTS_WORKSPACE
  std::string ExecutableDir;
  std::string XdgDataHome;              // XDG_DATA_HOME ("" when unset)
};

// The user's home folder: $HOME, else the password database's entry; an error when neither knows.
Result<std::string> HomeDir();

// The user's data folder of this platform: XDG_DATA_HOME when it is an absolute path, else
// home/.local/share.
std::string userDataHome(const PathInputs& in);
// The application data folder without the override: LOCALAPPDATA/Mirvek, else
// <user data home>/mirvek.
std::string appDataDir(const PathInputs& in);
// LOCALAPPDATA/Programs/Mirvek, else <user data home>/mirvek/programs.
std::string installDir(const PathInputs& in);
// Fills the record from the inputs by the rules above and the overrides.
Paths buildPaths(const PathInputs& in);

// The paths for this process: environment, home folder ($HOME, else the password database) and
// the running program file. Fails only when no home folder can be found.
Result<Paths> DefaultPaths();

// The record as a JSON object (two-space indentation, no trailing line end).
std::string PathsJson(const Paths& p);

}  // namespace vrk::setup
