/*
 * Checks how the program's folders are derived from its inputs. A table feeds buildPaths directly,
 * so the rules are tested without touching the process environment; a fixture then sets real
 * variables and calls DefaultPaths to show that the same rules act on what it reads. The last test
 * pins the JSON text made from a Paths value. Environment variables are shared by the whole
 * process, so the fixture saves them before each of its tests and restores them afterwards.
 */
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "setup/app_paths.h"

namespace vrk::setup {
namespace {

TEST(AppPathsTest, RulesFromInputs) {
  struct Case {
    const char* name;
    // The rows fill this by position: home, local app data, data folder override, workspace
    // override, executable folder, XDG data home.
    PathInputs in;
    std::string appData, workspace, install;
  } cases[] = {
      // Without LOCALAPPDATA a Linux home gets the usual per-user data folder, no AppData tree.
      {"defaults from home", {"/home/u", "", "", "", "/opt/bin", ""},
       "/home/u/.local/share/mirvek", "/home/u/MirvekProjects",
       "/home/u/.local/share/mirvek/programs"},
      {"xdg data home", {"/home/u", "", "", "", "", "/data/xdg/"}, "/data/xdg/mirvek",
       "/home/u/MirvekProjects", "/data/xdg/mirvek/programs"},
      // A relative XDG_DATA_HOME is invalid and must not make the folder depend on the cwd.
      {"relative xdg data home ignored", {"/home/u", "", "", "", "", "rel/data"},
       "/home/u/.local/share/mirvek", "/home/u/MirvekProjects",
       "/home/u/.local/share/mirvek/programs"},
      {"local app data wins over xdg", {"/home/u", "/data/local", "", "", "", "/data/xdg"},
       "/data/local/Mirvek", "/home/u/MirvekProjects", "/data/local/Programs/Mirvek"},
      // The data folder override moves the log and registry but not the install folder.
      {"app data override", {"/home/u", "/data/local", "/srv/mirvek", "", "", ""}, "/srv/mirvek",
       "/home/u/MirvekProjects", "/data/local/Programs/Mirvek"},
      {"workspace override", {"/home/u", "", "", "/work/projects", "", ""},
       "/home/u/.local/share/mirvek", "/work/projects", "/home/u/.local/share/mirvek/programs"},
      {"both overrides", {"/home/u", "", "/a", "/w", "", "/x"}, "/a", "/w",
       "/x/mirvek/programs"},
  };
  for (const Case& c : cases) {
    const Paths p = buildPaths(c.in);
    EXPECT_EQ(p.ExecutableDir, c.in.ExecutableDir) << c.name;
    EXPECT_EQ(p.AppDataDir, c.appData) << c.name;
    // The log folder, server log and registry hang off the data folder in every row, so the table
    // need not spell them out: "/a" gives "/a/logs/ui-server.log".
    EXPECT_EQ(p.AppLogDir, c.appData + "/logs") << c.name;
    EXPECT_EQ(p.ServerLog, c.appData + "/logs/ui-server.log") << c.name;
    EXPECT_EQ(p.ServerLogFile, p.ServerLog) << c.name;
    EXPECT_EQ(p.ProjectRegistry, c.appData + "/projects.json") << c.name;
    EXPECT_EQ(p.DefaultProjectsWorkspace, c.workspace) << c.name;
    // A workspace override replaces the default as well, so both fields must hold the same folder.
    EXPECT_EQ(p.ProjectsWorkspace, c.workspace) << c.name;
    EXPECT_EQ(p.InstallDir, c.install) << c.name;
  }
}

// Saves and restores the variables the rules read.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : kNames) {
      const char* v = std::getenv(n);
      // The value is copied because a later setenv may invalidate the pointer from getenv; nullopt
      // keeps an unset variable apart from an empty one.
      saved_.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [n, v] : saved_) {
      if (v) {
        setenv(n.c_str(), v->c_str(), 1);
      } else {
        unsetenv(n.c_str());
      }
    }
  }
  // A variable that a test changes must be listed here, or its value leaks into later tests of the
  // same process.
  static constexpr const char* kNames[] = {"HOME", "LOCALAPPDATA", "MIRVEK_APP_DATA_DIR",
                                           "MIRVEK_PROJECTS_WORKSPACE", "XDG_DATA_HOME"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(EnvTest, DefaultPathsReadsTheEnvironment) {
  setenv("HOME", "/h", 1);
  setenv("LOCALAPPDATA", "", 1);  // empty counts as unset
  unsetenv("MIRVEK_APP_DATA_DIR");
  setenv("MIRVEK_PROJECTS_WORKSPACE", "", 1);
  unsetenv("XDG_DATA_HOME");
  Result<Paths> p = DefaultPaths();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->AppDataDir, "/h/.local/share/mirvek");
  EXPECT_EQ(p->InstallDir, "/h/.local/share/mirvek/programs");
  EXPECT_EQ(p->DefaultProjectsWorkspace, "/h/MirvekProjects");
  // No variable set here names the executable folder, so the test can only ask that one was found.
  EXPECT_FALSE(p->ExecutableDir.empty());

  // The second call must see the new value, so a result cached by the first would fail here.
  setenv("XDG_DATA_HOME", "/xdg", 1);
  p = DefaultPaths();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->AppDataDir, "/xdg/mirvek");
  EXPECT_EQ(p->InstallDir, "/xdg/mirvek/programs");

  // XDG_DATA_HOME is still "/xdg" here: the install folder shows LOCALAPPDATA beating it, and the
  // data folder shows the override beating both.
  setenv("LOCALAPPDATA", "/l", 1);
  setenv("MIRVEK_APP_DATA_DIR", "/d", 1);
  setenv("MIRVEK_PROJECTS_WORKSPACE", "/w", 1);
  p = DefaultPaths();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->AppDataDir, "/d");
  EXPECT_EQ(p->ServerLog, "/d/logs/ui-server.log");
  EXPECT_EQ(p->InstallDir, "/l/Programs/Mirvek");
  EXPECT_EQ(p->ProjectsWorkspace, "/w");
}

TEST(AppPathsJsonTest, KeysInOrderWithEscapes) {
  Paths p;
  p.ExecutableDir = "/bin";
  p.AppDataDir = "/a<b>&c";
  const std::string text = PathsJson(p);
  EXPECT_NE(text.find("\"appDataDir\": \"/a\\u003cb\\u003e\\u0026c\""), std::string::npos) << text;
  // ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort them
  // and hide a wrong order.
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"executableDir", "appDataDir", "appLogDir",
                                             "serverLog", "serverLogFile", "projectRegistry",
                                             "defaultProjectsWorkspace", "projectsWorkspace",
                                             "installDir"}));
  EXPECT_TRUE(text.starts_with("{\n  \"executableDir\": \"/bin\",\n")) << text;
}

}  // namespace
}  // namespace vrk::setup
