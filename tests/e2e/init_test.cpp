// `vrk scan` and `vrk init` as a user runs them.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

// The exact standard error text for malformed init arguments. An unknown template name has its own
// message, tested further down.
constexpr const char* kInitUsage =
    "Error: usage: vrk init [--template basic|go|node|docker|matrix|cache|parameters|artifacts] "
    "[--auto] [--force]\n";

// Compares the whole report first, then changes the project and looks at the parts that have to
// react.
TEST(Scan, TextReport) {
  Sandbox box;
  box.write("go.mod", "module x\n");
  box.write("Dockerfile", "FROM scratch\n");
  std::filesystem::create_directories(box.path("dist"));
  std::filesystem::create_directories(box.path("bin"));
  RunResult r = box.run({"scan"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // Two project kinds are found at once. Go gives the recommendation and the Dockerfile only adds
  // a note. The folders appear as dist, bin, so the list is not sorted by name.
  EXPECT_EQ(r.out, "Project scan:\nPath: " + box.project() +
                       "\n\nDetected:\n"
                       "- Go project: yes (go.mod found)\n"
                       "- Node.js project: no\n"
                       "- Python project: no\n"
                       "- Java Maven project: no\n"
                       "- Java Gradle project: no\n"
                       "- Dockerfile: yes (Dockerfile found)\n"
                       "Artifact/output directories: dist, bin\n"
                       "\nRecommended template: go\n"
                       "Additional note: Dockerfile detected. You can also try `vrk init "
                       "--template docker`.\n"
                       "\nSuggested command:\n  vrk init --template go\n");

  // The content is no valid pipeline and requirements.txt is empty: scan reports both because they
  // exist, not because of what they hold.
  box.write("mirvek-ci.yaml", "x");
  box.write("requirements.txt", "");
  // With go.mod gone, Python and Docker remain. init offers no Python template, so the
  // recommendation becomes docker.
  std::filesystem::remove(box.path("go.mod"));
  RunResult existing = box.run({"scan"});
  ASSERT_EQ(existing.status, 0) << Describe(existing);
  // The text lists all three files that mark a Python project, although just one of them is
  // present.
  EXPECT_NE(existing.out.find("- Python project: yes (pyproject.toml, requirements.txt, or "
                              "setup.py found)\n"),
            std::string::npos);
  // An existing pipeline changes the advice: validate and run come first, and recreating the file
  // needs --force, since init otherwise keeps it. The Docker note is gone because docker is now
  // the recommendation itself.
  EXPECT_TRUE(existing.out.ends_with(
      "- Dockerfile: yes (Dockerfile found)\n\nExisting pipeline: mirvek-ci.yaml found\n"
      "Artifact/output directories: dist, bin\n\nRecommended template: docker\n\n"
      "Suggested command:\n  vrk validate\n  vrk run\n\nTo recreate from template:\n"
      "  vrk init --template docker --force\n"))
      << existing.out;
}

TEST(Scan, JsonAndUsage) {
  Sandbox box;
  RunResult r = box.run({"scan", "--json"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["path"], box.project());
  EXPECT_EQ(j["existingPipeline"], false);
  // One entry for each line under "Detected:" in the text report. Kinds that were not found are
  // listed as false, not left out.
  EXPECT_EQ(j["detections"].size(), 6u);
  for (const auto& [k, v] : j["detections"].items()) EXPECT_EQ(v, false) << k;
  // Without such folders the key is missing altogether. contains() is used because operator[] on
  // this non-const value would add the key.
  EXPECT_FALSE(j.contains("artifactDirs"));
  EXPECT_EQ(j["recommendedTemplate"], "basic");
  EXPECT_EQ(j["suggestedCommands"], nlohmann::json::array({"vrk init --template basic"}));

  // The first list spells out its type because a range-for over braces cannot deduce an element
  // type from bare nested braces alone.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"scan", "extra"}, {"scan", "--nope"}}) {
    RunResult u = box.run(args);
    EXPECT_EQ(u.status, 1) << Describe(u);
    EXPECT_EQ(u.err, "Error: usage: vrk scan [--json]\n") << Describe(u);
  }
}

// Checks what init writes and prints for each template name. Running the results is left to the
// InitTemplates tests below.
TEST(Init, EveryTemplateIsWrittenAndValidates) {
  for (const std::string name :
       {"basic", "go", "node", "docker", "matrix", "cache", "parameters", "artifacts"}) {
    SCOPED_TRACE(name);
    // Each template needs its own project, because init leaves an existing mirvek-ci.yaml alone
    // and would skip the later ones.
    Sandbox box;
    RunResult r = box.run({"init", "--template", name});
    ASSERT_EQ(r.status, 0) << Describe(r);
    std::string want = "Created mirvek-ci.yaml using template \"" + name +
                       "\".\n\nNext steps:\n  vrk validate\n  vrk run\n  vrk history\n";
    // The Docker hint stands between the next steps and the line about the data folders, so the
    // expected text has to be built in this order.
    if (name == "docker") {
      want += "\nDocker template requires Docker Desktop or Docker Engine. Run `vrk doctor` to "
              "check Docker availability.\n";
    }
    want += "Initialized .mirvek-ci/ local data directories\n";
    EXPECT_EQ(r.out, want);
    EXPECT_TRUE(box.read("mirvek-ci.yaml").starts_with("schema: mirvek/v1\nname: local-" + name));
    EXPECT_TRUE(std::filesystem::is_directory(box.path(".mirvek-ci/builds")));
    // Comparing two booleans covers both directions: docker has to create a Dockerfile, and the
    // other templates must not.
    EXPECT_EQ(std::filesystem::exists(box.path("Dockerfile")), name == "docker");
    EXPECT_FALSE(std::filesystem::exists(box.path(".gitignore")));  // not a git work tree
    RunResult v = box.run({"validate"});
    EXPECT_EQ(v.status, 0) << Describe(v);
  }
}

// Walks one project through detection, a repeated init and forced replacement, then checks an
// empty project and the refused calls.
TEST(Init, AutoForceAndErrors) {
  Sandbox box;
  box.write("package.json", "{}");
  // Both options are given and disagree. Detection wins: package.json leads to the node template
  // although go was asked for.
  RunResult a = box.run({"init", "--auto", "--template", "go"});
  ASSERT_EQ(a.status, 0) << Describe(a);
  EXPECT_TRUE(a.out.starts_with("Detected Node.js project from package.json.\n"
                                "Created mirvek-ci.yaml using template \"node\".\n"))
      << a.out;
  const std::string first = box.read("mirvek-ci.yaml");
  EXPECT_NE(first.find("name: local-node\n"), std::string::npos);

  // A second init keeps the file and succeeds.
  RunResult again = box.run({"init", "--template", "basic"});
  ASSERT_EQ(again.status, 0) << Describe(again);
  // Keeping the pipeline file does not end the command: the data folders are still set up, so a
  // repeated init can restore them.
  EXPECT_EQ(again.out, "mirvek-ci.yaml already exists. Use --force to overwrite it.\n"
                       "Initialized .mirvek-ci/ local data directories\n");
  EXPECT_EQ(box.read("mirvek-ci.yaml"), first);

  // The project has no Dockerfile yet, so this run creates one along with the replaced pipeline.
  // Its content is the starting point for the next check.
  RunResult forced = box.run({"init", "--template=docker", "--force"});
  ASSERT_EQ(forced.status, 0) << Describe(forced);
  EXPECT_NE(box.read("mirvek-ci.yaml").find("name: local-docker\n"), std::string::npos);
  EXPECT_EQ(box.read("Dockerfile"), "FROM scratch\n");

  // An existing Dockerfile is left alone.
  box.write("Dockerfile", "FROM debian\n");
  // --force covers the pipeline file but not the Dockerfile, which may be the user's own work.
  ASSERT_EQ(box.run({"init", "--template", "docker", "--force"}).status, 0);
  EXPECT_EQ(box.read("Dockerfile"), "FROM debian\n");

  Sandbox empty;
  RunResult basic = empty.run({"init", "--auto"});
  ASSERT_EQ(basic.status, 0) << Describe(basic);
  // Finding nothing is not an error for --auto: it says so, falls back to basic and exits with 0.
  EXPECT_TRUE(basic.out.starts_with("No known project files detected; using basic template.\n"));

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A well-formed call with an unknown template gets a message listing the valid names. An extra
  // word, a missing value and an unknown option get the usage line.
  const Case cases[] = {
      {{"init", "--template", "nope"},
       "Error: unknown template \"nope\". Available templates: basic, go, node, docker, matrix, "
       "cache, parameters, artifacts\n"},
      {{"init", "extra"}, kInitUsage},
      {{"init", "--template"}, kInitUsage},
      {{"init", "--bogus"}, kInitUsage},
  };
  for (const Case& c : cases) {
    // A new project for each case, so that a file found afterwards could only come from the
    // refused call.
    Sandbox fresh;
    RunResult r = fresh.run(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.err, c.err) << Describe(r);
    // Refused before anything is written.
    EXPECT_FALSE(std::filesystem::exists(fresh.path("mirvek-ci.yaml")));
    EXPECT_FALSE(std::filesystem::exists(fresh.path(".mirvek-ci")));
  }
}


TEST(Init, GitWorkTreeIgnoresTheDataFolder) {
  const std::string added = "Added .mirvek-ci/ to .gitignore\n";
  // The work tree's root is an ancestor of the project folder; .git may be a file there.
  Sandbox box;
  // The path climbs out of the project folder into the sandbox root. The folder that the text
  // points to does not exist, so the presence of .git has to be enough for init.
  box.write("../.git", "gitdir: /elsewhere/.git/worktrees/x\n");
  RunResult r = box.run({"init"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_TRUE(r.out.ends_with("Initialized .mirvek-ci/ local data directories\n" + added))
      << r.out;
  // The ignore file is created in the project folder, next to the data folder it names, not beside
  // .git in the parent.
  EXPECT_EQ(box.read(".gitignore"), ".mirvek-ci/\n");

  // Again (the pipeline already exists): the line is not repeated and nothing is said.
  r = box.run({"init"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out.find("gitignore"), std::string::npos) << r.out;
  EXPECT_EQ(box.read(".gitignore"), ".mirvek-ci/\n");

  // An existing file without a final line end gets one before the new line.
  Sandbox own;
  // This time .git is a folder in the project itself, the layout of an ordinary clone.
  std::filesystem::create_directories(own.path(".git"));
  own.write(".gitignore", "node_modules/\ndist/");
  r = own.run({"init", "--template", "matrix"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find(added), std::string::npos) << r.out;
  // Without the added line end the last two entries would merge into "dist/.mirvek-ci/", which
  // would ignore neither folder.
  EXPECT_EQ(own.read(".gitignore"), "node_modules/\ndist/\n.mirvek-ci/\n");
}

// A starter pipeline is only a start when it runs: each template, written by init into a fresh
// project that has what the template builds, validates and runs to success.
struct TemplateRun {
  const char* name;
  std::vector<std::pair<std::string, std::string>> project;  // files the template expects
  // Added after `run`; empty when the template's defaults are enough.
  std::vector<std::string> runArgs;
  std::vector<std::pair<std::string, std::string>> results;  // files the run leaves, and content
};

// Takes one template from init to its result files, with all runs in the same sandbox so that a
// later run finds what an earlier one left. It returns void because the ASSERT macros need that. A
// failed ASSERT leaves just this function, so a caller's loop goes on to the next template.
void initValidateAndRun(const TemplateRun& t, int runs = 1) {
  SCOPED_TRACE(t.name);
  Sandbox box;
  for (const auto& [file, content] : t.project) box.write(file, content);
  RunResult init = box.run({"init", "--template", t.name});
  ASSERT_EQ(init.status, 0) << Describe(init);
  RunResult v = box.run({"validate"});
  ASSERT_EQ(v.status, 0) << Describe(v);
  for (int i = 0; i < runs; ++i) {
    std::vector<std::string> args{"run"};
    args.insert(args.end(), t.runArgs.begin(), t.runArgs.end());
    // Real tools may have to start and compile here, so the limit is well above the 30 seconds
    // that run() allows by default.
    RunResult r = box.run(args, std::chrono::seconds(120));
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_NE(r.out.find("\nBuild succeeded: "), std::string::npos) << r.out;
  }
  // Compared once, after the last run, and in full: a file that grew with each run would fail.
  for (const auto& [file, content] : t.results) EXPECT_EQ(box.read(file), content) << file;
}

// Whether `command` exits 0 under sh in a sandbox (a tool and, for docker, its engine).
bool toolWorks(const std::string& command) {
  Sandbox box;
  return box.exec({"/bin/sh", "-c", command + " >/dev/null 2>&1"}).status == 0;
}

TEST(InitTemplates, RunOnAFreshMachine) {
  // These templates need no project files and no tools beyond the shell environment. In the
  // parameters case packageName is replaced by demo while the target keeps its default, which
  // gives "Packaging demo for dev".
  const TemplateRun cases[] = {
      {"basic", {}, {}, {{"vrk-basic-result.txt", "Hello from Mirvek CI/CD Studio\n"}}},
      {"matrix",
       {},
       {},
       {{"app-dev.txt", "Built dev\n"},
        {"app-prod.txt", "Built prod\n"},
        {"matrix-summary.txt", "Matrix build completed\n"}}},
      {"parameters",
       {},
       {"--param", "packageName=demo"},
       {{"parameter-summary.txt", "Packaging demo for dev\n"}}},
      {"artifacts",
       {},
       {},
       {{"downloaded/backend.txt", "backend artifact\n"},
        {"frontend.txt", "frontend artifact\n"},
        {"artifact-summary.txt", "Consumed backend.txt\n"}}},
  };
  for (const TemplateRun& t : cases) initValidateAndRun(t);
  // The second run restores what the first one saved.
  initValidateAndRun(
      {"cache", {}, {}, {{".vrk-cache/deps/value.txt", "cached dependency data\n"}}}, 2);
}

// The scripts write small files, and console.log adds the line end, so tested.txt holds "tested"
// and a newline. The backslashes stay in the raw string because JSON needs them to escape the
// inner quotes.
TEST(InitTemplates, NodeRunsInAMinimalNpmProject) {
  if (!toolWorks("npm --version")) GTEST_SKIP() << "npm is not installed";
  // No dependencies, scripts that only need node; audit and update checks would reach out to
  // the registry for nothing.
  initValidateAndRun({"node",
                      {{"package.json",
                        R"({"name": "demo", "version": "1.0.0", "private": true,
 "scripts": {"test": "node -e \"console.log('tested')\" > tested.txt",
             "build": "node -e \"console.log('built')\" > built.txt"}}
)"},
                       {"package-lock.json",
                        R"({"name": "demo", "version": "1.0.0", "lockfileVersion": 3,
 "requires": true, "packages": {"": {"name": "demo", "version": "1.0.0"}}}
)"},
                       {".npmrc", "audit=false\nfund=false\nupdate-notifier=false\n"}},
                      {},
                      {{"tested.txt", "tested\n"}, {"built.txt", "built\n"}}});
}

// The module requires no others, so there is nothing to download. The empty test function gives
// the package a test that can pass.
TEST(InitTemplates, GoRunsInAMinimalModule) {
  if (!toolWorks("go version")) GTEST_SKIP() << "go is not installed";
  initValidateAndRun({"go",
                      {{"go.mod", "module example.com/demo\n\ngo 1.19\n"},
                       {"main.go", "package main\n\nfunc main() {}\n"},
                       {"main_test.go", "package main\n\nimport \"testing\"\n\n"
                                        "func TestBuild(t *testing.T) {}\n"}},
                      {},
                      {{"vrk-go-result.txt", "Go pipeline completed\n"}}});
}

// No project files are passed because init writes the Dockerfile for this template itself. With no
// result files listed, the exit status and the success line are what is checked.
TEST(InitTemplates, DockerRunsWhereAnEngineAnswers) {
  if (!toolWorks("docker info")) GTEST_SKIP() << "no container engine answers";
  initValidateAndRun({"docker", {}, {}, {}});
}

}  // namespace
}  // namespace vrk::e2e
