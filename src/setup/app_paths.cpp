#include "setup/app_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/json_writer.h"
#include "base/paths.h"

namespace vrk::setup {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string executableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return "";
  return exe.parent_path().string();
}

}  // namespace

Result<std::string> HomeDir() {
  if (std::string home = env("HOME"); !home.empty()) return home;
  // Services and some containers run without HOME; the account database still knows the folder.
  if (const struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr &&
                                                         pw->pw_dir[0] != '\0') {
    return std::string(pw->pw_dir);
  }
  return Fail("$HOME is not defined");
}

std::string userDataHome(const PathInputs& in) {
  // A relative XDG_DATA_HOME is invalid and ignored, so the folder never depends on where the
  // program happens to be started.
  if (in.XdgDataHome.starts_with('/')) return in.XdgDataHome;
  return JoinPath(JoinPath(in.Home, ".local"), "share");
}

// LOCALAPPDATA is the Windows way of naming the folder and is honoured when a user sets it; a
// Linux home otherwise gets its data under the usual per-user data folder, never an AppData tree.
std::string appDataDir(const PathInputs& in) {
  if (!in.LocalAppData.empty()) return JoinPath(in.LocalAppData, "Mirvek");
  return JoinPath(userDataHome(in), "mirvek");
}

std::string installDir(const PathInputs& in) {
  if (!in.LocalAppData.empty()) return JoinPath(JoinPath(in.LocalAppData, "Programs"), "Mirvek");
  return JoinPath(JoinPath(userDataHome(in), "mirvek"), "programs");
}

Paths buildPaths(const PathInputs& in) {
  Paths p;
  p.ExecutableDir = in.ExecutableDir;
  p.AppDataDir = !in.AppDataOverride.empty() ? in.AppDataOverride : appDataDir(in);
  p.AppLogDir = JoinPath(p.AppDataDir, "logs");
  p.ServerLog = JoinPath(p.AppLogDir, "ui-server.log");
  p.ServerLogFile = p.ServerLog;
  p.ProjectRegistry = JoinPath(p.AppDataDir, "projects.json");
  p.DefaultProjectsWorkspace = !in.ProjectsWorkspaceOverride.empty()
                                   ? in.ProjectsWorkspaceOverride
                                   : JoinPath(in.Home, "MirvekProjects");
  p.ProjectsWorkspace = p.DefaultProjectsWorkspace;
  p.InstallDir = installDir(in);
  return p;
}

Result<Paths> DefaultPaths() {
  Result<std::string> home = HomeDir();
  if (!home) return Fail(home.error());
  PathInputs in;
  in.Home = *home;
  in.LocalAppData = env("LOCALAPPDATA");
  in.AppDataOverride = env("MIRVEK_APP_DATA_DIR");
  in.ProjectsWorkspaceOverride = env("MIRVEK_PROJECTS_WORKSPACE");
  in.ExecutableDir = executableDir();
  in.XdgDataHome = env("XDG_DATA_HOME");
  return buildPaths(in);
}

std::string PathsJson(const Paths& p) {
  JsonWriter w;
  w.BeginObject();
  w.Key("executableDir").String(p.ExecutableDir);
  w.Key("appDataDir").String(p.AppDataDir);
  w.Key("appLogDir").String(p.AppLogDir);
  w.Key("serverLog").String(p.ServerLog);
  w.Key("serverLogFile").String(p.ServerLogFile);
  w.Key("projectRegistry").String(p.ProjectRegistry);
  w.Key("defaultProjectsWorkspace").String(p.DefaultProjectsWorkspace);
  w.Key("projectsWorkspace").String(p.ProjectsWorkspace);
  w.Key("installDir").String(p.InstallDir);
  w.EndObject();
  return w.Take();
}

}  // namespace vrk::setup
