// `vrk doctor` and `vrk paths` with an isolated environment.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;

TEST(CliPaths, TextAndJsonFollowTheEnvironment) {
  Sandbox box;
  const std::string root = box.root();
  RunResult r = box.run({"paths"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The sandbox sets the data folder and workspace overrides itself, so the expected paths all lie
  // under its own root.
  EXPECT_EQ(r.out, "Application data: " + root + "/appdata\n" +
                       "Server log: " + root + "/appdata/logs/ui-server.log\n" +
                       "Project registry: " + root + "/appdata/projects.json\n" +
                       "Default projects workspace: " + root + "/workspace\n");

  r = box.run({"paths", "--json"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  // The count guards the keys that are not compared by value here: a key added or dropped fails
  // the test.
  EXPECT_EQ(j.size(), 9u);
  EXPECT_EQ(j["executableDir"], fs::path(VrkBinary()).parent_path().string());
  EXPECT_EQ(j["appLogDir"], root + "/appdata/logs");
  EXPECT_EQ(j["serverLogFile"], root + "/appdata/logs/ui-server.log");
  EXPECT_EQ(j["projectsWorkspace"], root + "/workspace");
  EXPECT_EQ(j["defaultProjectsWorkspace"], root + "/workspace");
  EXPECT_EQ(j["installDir"], root + "/localappdata/Programs/Mirvek");
  EXPECT_TRUE(r.out.ends_with("}\n"));
  EXPECT_FALSE(fs::exists(root + "/appdata/logs"));  // nothing is created

  // Without the overrides and LOCALAPPDATA everything hangs off the user's data folder in the
  // home folder; there is no AppData tree on this platform.
  box.setEnv("MIRVEK_APP_DATA_DIR", "");
  // An empty value has to count as unset. The folders expected below then come from HOME, which
  // the sandbox points at its own home folder.
  box.setEnv("MIRVEK_PROJECTS_WORKSPACE", "");
  box.setEnv("LOCALAPPDATA", "");
  r = box.run({"paths", "-json=true"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const nlohmann::json h = nlohmann::json::parse(r.out);
  EXPECT_EQ(h["appDataDir"], root + "/home/.local/share/mirvek");
  EXPECT_EQ(h["projectRegistry"], root + "/home/.local/share/mirvek/projects.json");
  EXPECT_EQ(h["projectsWorkspace"], root + "/home/MirvekProjects");
  EXPECT_EQ(h["installDir"], root + "/home/.local/share/mirvek/programs");
  EXPECT_EQ(r.out.find("AppData"), std::string::npos) << r.out;

  // XDG_DATA_HOME moves the data and install folders; the overrides still win.
  box.setEnv("XDG_DATA_HOME", root + "/xdg");
  r = box.run({"paths"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(LineValue(r.out, "Application data"), root + "/xdg/mirvek");
  // Only the data folder override comes back. LOCALAPPDATA is still empty, so installDir stays
  // under XDG_DATA_HOME while appDataDir returns to the override.
  box.setEnv("MIRVEK_APP_DATA_DIR", root + "/appdata");
  r = box.run({"paths", "--json"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const nlohmann::json x = nlohmann::json::parse(r.out);
  EXPECT_EQ(x["appDataDir"], root + "/appdata");
  EXPECT_EQ(x["installDir"], root + "/xdg/mirvek/programs");
}

TEST(CliPaths, UsageErrors) {
  Sandbox box;
  // The first entry names its type so that the braced list has an element type; with bare inner
  // braces alone it could not be deduced.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"paths", "extra"}, {"paths", "--bogus"}}) {
    RunResult r = box.run(args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: usage: vrk paths [--json]\n") << Describe(r);
  }
}

// Scripts stand in for the tools, and the command must exit with 0 even though Docker, Docker
// Compose and Go are all reported as "no".
TEST(CliDoctor, ReportsToolsAndAlwaysSucceeds) {
  Sandbox box;
  const std::string bin = box.root() + "/bin";
  fs::create_directories(bin);
  // Sandbox paths start at the project folder, so "../bin" is the bin folder beside it that was
  // just created.
  box.write("../bin/python3", "#!/bin/sh\necho 'Python 3.99.0'\n");
  // A docker client whose engine is not running: its own part, then the failure to connect.
  box.write("../bin/docker",
            "#!/bin/sh\n[ \"$1\" = compose ] && { echo 'daemon not answering' >&2; exit 1; }\n"
            "echo 'Client: Docker Engine'\n"
            "echo 'Cannot connect to the Docker daemon. Is the docker daemon running?' >&2\n"
            "exit 1\n");
  // The version goes to standard error here, and the report must still pick it up.
  box.write("../bin/java", "#!/bin/sh\necho 'openjdk version \"21\"' >&2\n");
  // The name is wrapped in terminal escape codes, which must be gone from the report; the search
  // for the escape character below covers the whole output.
  box.write("../bin/mvn", "#!/bin/sh\nprintf '\\033[1mApache Maven 3.8.7\\033[m\\n'\n");
  // Files made by write get no execute permission, so it is added here.
  for (const char* t : {"python3", "docker", "java", "mvn"}) {
    fs::permissions(bin + "/" + t, fs::perms::owner_all);
  }
  box.setEnv("PATH", bin);
  // Unlike paths, doctor accepts an extra argument.
  RunResult r = box.run({"doctor", "ignored"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(r.out.starts_with("Environment:\n  OS:           linux\n  Architecture: ")) << r.out;
  EXPECT_NE(r.out.find("\n  Shell:        sh\n\nTools:\n"), std::string::npos) << r.out;
  // Both docker calls exit with 1, but only the first one prints the failure to connect, so only
  // its row says that the engine is not running.
  for (const char* line : {
           "  Docker:          no   exit status 1 (engine not running)\n",
           "  Docker Compose:  no   exit status 1\n",
           "  Go:              no   \"go\": executable file not found in PATH\n",
           "  Python:          yes  Python 3.99.0\n",
           "  Java:            yes  openjdk version \"21\"\n",
           "  Maven:           yes  Apache Maven 3.8.7\n",
       }) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;

  // The first run had no COMSPEC, since the sandbox does not pass the caller's on, and showed sh;
  // a set value is shown as it is.
  box.setEnv("COMSPEC", "/bin/bash");
  r = box.run({"doctor"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("\n  Shell:        /bin/bash\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vrk::e2e
