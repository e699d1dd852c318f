// The working folder as the server's current project: its definition (read, created from a
// template, validated, saved), its plan and foreground run, and the builds of its data folder
// through /api/build..., /api/runs and /api/builds.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "base/time.h"
#include "server/current_api.h"
#include "server/pipelines.h"
#include "store/store.h"
#include "unit/temp_tree.h"

namespace vrk::server {
namespace {

namespace fs = std::filesystem;

// Shared by most tests below, which count on its details: the name "demo", `target` defaulting to
// "dev", and the order of the three parameters. That order gives one plain parameter, one with a
// sensitive name and one marked `secret: true`, read back by index as 0, 1 and 2.
const char kValid[] =
    "schema: mirvek/v1\n"
    "name: demo\n"
    "parameters:\n"
    "  - name: target\n"
    "    default: dev\n"
    "  - name: password\n"
    "    default: hunter2\n"
    "  - name: region\n"
    "    default: eu\n"
    "    secret: true\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: test\n"
    "        steps:\n"
    "          - name: hello\n"
    "            run: echo ${params.target}\n";

// The server's working folder is a temporary folder for the test; the process's working folder is
// put back afterwards.
class CurrentProject : public ::testing::Test {
 protected:
  // `previous_` is taken in the initialiser list, before the body moves the process into the tree;
  // read any later it would name the temporary folder, and the destructor would restore nothing.
  // `tree` is declared before it, so the folder already exists here.
  CurrentProject() : previous_(fs::current_path()) {
    fs::current_path(tree.root());
    // The routes are registered once, here, while tests assign `env.ForegroundRun` afterwards.
    // They therefore rely on the routes reading `env` when a request comes, not on a copy taken at
    // registration.
    env.WorkDir = tree.root();
    AddCurrentProjectRoutes(router, env);
  }
  // A destructor body runs before the members are destroyed, so the process has left the temporary
  // folder by the time `tree` goes away.
  ~CurrentProject() override { fs::current_path(previous_); }

  // Hands a request straight to the router, with no socket and no URL parsing: `path` must already
  // be decoded, and query values go in `query`, not after a "?" in the path. Request and reply are
  // local and the method is const, which lets the concurrency test call it from several threads.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             std::multimap<std::string, std::string> query = {}) const {
    Request req;
    req.method = method;
    req.path = path;
    req.body = body;
    req.query = std::move(query);
    Reply r;
    router.Serve(req, r);
    return r;
  }
  // For replies in the JSON envelope only: a plain-text body, such as the 404 page, makes the
  // parse throw. In an error envelope there is no "data", and the result is null.
  static Json data(const Reply& r) { return Json::parse(r.body)["data"]; }
  static std::string message(const Reply& r) {
    // The `false` turns parse exceptions off, so a body that isn't JSON comes back as discarded.
    // Together with the check below, an unexpected reply turns into a "<no error: ...>" text that
    // shows up in the failed comparison instead of ending the test with an exception.
    const Json j = Json::parse(r.body, nullptr, false);
    if (j.is_discarded() || !j.contains("error")) return "<no error: " + r.body + ">";
    return j["error"]["message"].get<std::string>();
  }

  // A record in the working folder's data folder with a run log holding `log`.
  store::Build addBuild(const std::string& id, const std::string& status, const char* started,
                        const std::string& log = "") {
    store::Build b;
    b.BuildID = id;
    b.PipelineName = "demo";
    b.Status = status;
    // A start time that doesn't parse becomes the zero time without failing the test, so a typo in
    // `started` shows only as a wrong order or a wrong date.
    b.StartedAt = ParseRFC3339(started).value_or(ZeroTime());
    b.Duration = "1.5s";
    // Relative, like the store root used below; both lead into the temporary tree only because the
    // constructor made it the working folder.
    b.LogFilePath = ".mirvek-ci/logs/" + id + ".log";
    // EXPECT rather than ASSERT, because ASSERT returns without a value and can't be used in a
    // function that returns a build.
    EXPECT_TRUE(store::New(store::kDefaultRoot).SaveBuild(b).has_value());
    // The log file is written even when `log` is empty, so each build made here has a log in the
    // logs folder for the delete tests to find.
    tree.write(b.LogFilePath, log);
    return b;
  }

  // Members are destroyed in reverse order: the router goes first, then the environment its routes
  // were given, and the folder last of these three.
  test_support::TempTree tree;
  ServerEnv env;
  Router router;

 private:
  fs::path previous_;
};

// The word is looked for in the whole line, value included, and in either case: `PASSWORD` and
// `my_token` both count. A line is changed only if it also has a "=", and the cut is at the first
// one, so "my_token=a=b=c" keeps just "my_token=".
TEST(MaskSecrets, HidesTheValueOfSecretLinesOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"PASSWORD=hunter2", "PASSWORD=****"},
      {"api_key=abc", "api_key=****"},
      {"my_token=a=b=c", "my_token=****"},              // everything after the first "=" goes
      {"x=the secret is out", "x=****"},                 // the line mentions a secret
      {"the token is abc", "the token is abc"},          // no "=": nothing to hide
      {"target=prod", "target=prod"},
      {"", ""},
      {"a=1\nTOKEN=2\n\nb=3\n", "a=1\nTOKEN=****\n\nb=3\n"},  // line by line, line feeds kept
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.want) << c.in;
}

// The added line is "name: local-" plus the given name. It goes below a leading schema line, or to
// the very top when there is none. A text that already has a name stays as it is, and a last line
// without a line feed gets one first, so the two lines don't run together.
TEST(StandaloneTemplates, GetANameLineByTheirFirstLine) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"schema: mirvek/v1\nstages: []\n", "schema: mirvek/v1\nname: local-t\nstages: []\n"},
      {"stages: []\n", "name: local-t\nstages: []\n"},
      {"schema: mirvek/v1\nname: own\n", "schema: mirvek/v1\nname: own\n"},
      {"schema: mirvek/v1", "schema: mirvek/v1\nname: local-t\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithStandaloneName(c.text, "t"), c.want) << c.text;
  // Stops the test if templates were dropped; the loop below would pass on a short or empty list.
  ASSERT_EQ(StandalonePipelineTemplates().size(), PipelineTemplates().size());
  for (const PipelineTemplate& t : StandalonePipelineTemplates()) {
    // The line feed in front means the name is never a template's first line, and the one behind
    // keeps a longer name that merely starts the same from matching.
    EXPECT_NE(t.Content.find("\nname: local-" + t.Name + "\n"), std::string::npos) << t.Name;
  }
}

// The tree is empty here, yet one pipeline is reported: the count doesn't depend on
// `mirvek-ci.yaml` being there. Comparing the whole object also catches a field that was added.
TEST_F(CurrentProject, ProjectIsAlwaysTheSameSummaryOfTheWorkingFolder) {
  Reply r = call("GET", "/api/project");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json want = {{"id", "current"},       {"latestStatus", "unknown"},
                     {"name", fs::path(tree.root()).filename().string()},
                     {"pipelineCount", 1},    {"recentPipelines", Json::array()},
                     {"recentRuns", Json::array()}, {"runCount", 0}, {"runningCount", 0}};
  EXPECT_EQ(data(r), want);
}

TEST_F(CurrentProject, PipelineWithoutAFileNamesTheFile) {
  Reply r = call("GET", "/api/pipeline");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "pipeline file mirvek-ci.yaml does not exist; run vrk init");
}

TEST_F(CurrentProject, PipelineHidesSecretDefaults) {
  tree.write("mirvek-ci.yaml", kValid);
  Reply r = call("GET", "/api/pipeline");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json d = data(r);
  EXPECT_EQ(d["path"], "mirvek-ci.yaml");
  EXPECT_EQ(d["yaml"], kValid);
  EXPECT_EQ(d["name"], "demo");
  ASSERT_EQ(d["parameters"].size(), 3u);
  const Json& target = d["parameters"][0];
  // The names are compared in sequence, and the expected order isn't alphabetical, so this also
  // requires that `Json` keeps members in the order they were inserted.
  std::vector<std::string> keys;
  for (const auto& [k, v] : target.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Type", "Default", "DefaultDefined", "Required",
                                            "RequiredDefined", "Allowed", "Description", "Secret",
                                            "SecretDefined"}));
  EXPECT_EQ(target["Default"], "dev");
  EXPECT_TRUE(target["Allowed"].is_null());
  EXPECT_EQ(d["parameters"][1]["Default"], "");  // a sensitive name
  EXPECT_EQ(d["parameters"][2]["Default"], "");  // marked secret
  EXPECT_EQ(d["parameters"][2]["Secret"], true);
  EXPECT_EQ(d["parameters"].dump().find("hunter2"), std::string::npos);
}

// The indented name below a scalar isn't valid YAML, so "broken" can't come from a parsed
// document. It has to be picked out of the raw text, with its indentation and quotes removed, and
// the request still succeeds.
TEST_F(CurrentProject, PipelineThatDoesNotLoadStillHasItsNameAndNoParameters) {
  tree.write("mirvek-ci.yaml", "schema: mirvek/v1\n  name: 'broken'\nstages: 7\n");
  Reply r = call("GET", "/api/pipeline");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(data(r)["name"], "broken");
  EXPECT_EQ(data(r)["parameters"], Json::array());
}

TEST_F(CurrentProject, CreatingATemplateTwiceNeedsOverwriteAndKeepsABackup) {
  Reply first = call("POST", "/api/pipeline/create", R"({"template":"basic"})");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(data(first), (Json{{"backupPath", ""}, {"path", "mirvek-ci.yaml"}, {"template", "basic"}}));
  // Kept so that the last step can show that overwriting writes the very same template again.
  const std::string written = tree.read("mirvek-ci.yaml");
  // The second line, since the schema line comes first; `at` throws if the file is shorter than
  // that.
  EXPECT_EQ(Split(written, "\n").at(1), "name: local-basic");

  // The hand-made text differs from the template, which lets the checks below tell a refused
  // write, a backup and a new file apart.
  tree.write("mirvek-ci.yaml", "edited by hand\n");
  Reply again = call("POST", "/api/pipeline/create", R"({"template":"basic"})");
  EXPECT_EQ(message(again),
            "pipeline mirvek-ci.yaml already exists; set overwrite=true to replace it");
  EXPECT_EQ(tree.read("mirvek-ci.yaml"), "edited by hand\n");

  Reply replaced = call("POST", "/api/pipeline/create", R"({"template":"basic","overwrite":true})");
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  const std::string backup = data(replaced)["backupPath"];
  // The backup path is relative to the working folder, so it can be passed to `tree.read` as it
  // is. Only its start and end are pinned; what lies between them is left open.
  EXPECT_TRUE(StartsWith(backup, ".mirvek-ci/backups/mirvek-ci.")) << backup;
  EXPECT_TRUE(EndsWith(backup, ".yaml.bak")) << backup;
  EXPECT_EQ(tree.read(backup), "edited by hand\n");
  EXPECT_EQ(tree.read("mirvek-ci.yaml"), written);
}

TEST_F(CurrentProject, CreateRefusesWhatItCannotUse) {
  const struct {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"template":"nope"})", "unknown template \"nope\""},
      {R"({"template":""})", "unknown template \"\""},
      {"not json", ""},  // the decoding error, whatever its words
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/pipeline/create", c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    // Tests the first character: an empty `want` skips the message check, leaving the status and
    // the missing file as the only demands.
    if (*c.want) {
      EXPECT_EQ(message(r), c.want);
    }
    // A refusal has to come before anything is written, so the file must be absent after each
    // case.
    EXPECT_FALSE(tree.exists("mirvek-ci.yaml")) << c.body;
  }
}

// An invalid definition is a normal answer here: the status stays 200 and the verdict is in
// `valid` and `errors`. The pipeline's name is reported even for a text that fails, found by its
// line ("indented"), and is empty if there is none.
TEST_F(CurrentProject, ValidatesTheSentTextOrElseTheFile) {
  tree.write("mirvek-ci.yaml", kValid);
  const struct {
    std::string body;
    bool valid;
    std::string pipeline;
  } cases[] = {
      {"{}", true, "demo"},                                       // the file
      {"not json", true, "demo"},                                 // decoding errors are ignored
      {Json{{"yaml", kValid}}.dump(), true, "demo"},              // the text
      {Json{{"yaml", "stages: 1\n    name: \"indented\"\n"}}.dump(), false, "indented"},
      {Json{{"yaml", "stages: 1\n"}}.dump(), false, ""},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/pipeline/validate", c.body);
    ASSERT_EQ(r.status, 200) << c.body << r.body;
    const Json d = data(r);
    EXPECT_EQ(d["valid"], c.valid) << c.body;
    EXPECT_EQ(d["pipeline"], c.pipeline) << c.body;
    EXPECT_EQ(d["pipelineFile"], "mirvek-ci.yaml");
    // Holds in both directions: a valid text has no errors, and an invalid one has at least one.
    EXPECT_EQ(d["errors"].empty(), c.valid) << c.body;
  }
  // Nothing of the temporary validation is left in the working folder.
  EXPECT_EQ(tree.names(""), (std::set<std::string>{"mirvek-ci.yaml"}));
}

// A missing file is one validation error in a 200 reply, unlike reading or saving the pipeline,
// where it is a 400.
TEST_F(CurrentProject, ValidatingWithoutAFileReportsItMissing) {
  Reply r = call("POST", "/api/pipeline/validate", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(data(r)["valid"], false);
  ASSERT_EQ(data(r)["errors"].size(), 1u);
}

// The text itself is valid, so only the missing file can cause the refusal. It has to be noticed
// before the backup step, or the backups folder would exist.
TEST_F(CurrentProject, SaveNeedsAnExistingFile) {
  Reply r = call("POST", "/api/pipeline/save", Json{{"yaml", kValid}}.dump());
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(message(r).find("mirvek-ci.yaml"), std::string::npos) << message(r);
  EXPECT_FALSE(tree.exists("mirvek-ci.yaml"));
  EXPECT_FALSE(tree.exists(".mirvek-ci/backups"));
}

TEST_F(CurrentProject, SaveWritesValidTextsOrForcedOnesAfterABackup) {
  tree.write("mirvek-ci.yaml", "old: 1\n");
  const std::string invalid = "stages: 1\n";
  Reply refused = call("POST", "/api/pipeline/save", Json{{"yaml", invalid}}.dump());
  EXPECT_EQ(message(refused), "validation failed");
  EXPECT_EQ(tree.read("mirvek-ci.yaml"), "old: 1\n");

  const struct {
    Json body;
    std::string before;
    bool valid;
  } cases[] = {
      {Json{{"yaml", kValid}}, "old: 1\n", true},
      {Json{{"force", true}, {"yaml", invalid}}, kValid, false},
  };
  // The cases build on each other and must keep their order: the first replaces "old: 1" with
  // `kValid`, and the second then expects `kValid` in its backup.
  for (const auto& c : cases) {
    Reply r = call("POST", "/api/pipeline/save", c.body.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    // `force` gets an invalid text written but doesn't hide the verdict: the second case is saved
    // and still reports `valid` as false.
    EXPECT_EQ(data(r)["validation"]["valid"], c.valid);
    EXPECT_EQ(tree.read(data(r)["backupPath"].get<std::string>()), c.before);
    EXPECT_EQ(tree.read("mirvek-ci.yaml"), c.body["yaml"].get<std::string>());
  }
}

TEST_F(CurrentProject, PlanOfTheWorkingFolder) {
  Reply missing = call("POST", "/api/plan", "");
  EXPECT_TRUE(StartsWith(message(missing), "Pipeline file not found: mirvek-ci.yaml")) << missing.body;

  tree.write("mirvek-ci.yaml", kValid);
  // The file's default for `target` is "dev", so "prod" in both the JSON and the text form shows
  // that the sent value wins.
  Reply r = call("POST", "/api/plan", R"({"params":{"target":"prod"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(data(r)["json"]["pipeline"], "demo");
  EXPECT_EQ(data(r)["json"]["parameters"]["target"], "prod");
  EXPECT_NE(data(r)["text"].get<std::string>().find("target=prod"), std::string::npos);

  Reply unknown = call("POST", "/api/plan", R"({"params":{"nope":"x"}})");
  EXPECT_EQ(message(unknown), "Unknown parameter: nope");
}

// Without a file the run already ends at validation, before a runner is needed. With a valid file,
// the unset `env.ForegroundRun` must become a 400 reply; calling an empty `std::function` would
// throw instead.
TEST_F(CurrentProject, RunNeedsAValidFileAndARunner) {
  Reply invalid = call("POST", "/api/run", "{}");
  EXPECT_EQ(message(invalid), "validation failed");
  tree.write("mirvek-ci.yaml", kValid);
  Reply noRunner = call("POST", "/api/run", "{}");
  EXPECT_EQ(noRunner.status, 400);
  EXPECT_FALSE(message(noRunner).empty());
}

TEST_F(CurrentProject, RunRepliesWithTheMaskedOutputAndTheNewestBuild) {
  tree.write("mirvek-ci.yaml", kValid);
  std::vector<std::string> seen;
  // The runner returns only a status, no build id. The reply has to take `buildID` and `status`
  // from the newest record in the store, which is why this one saves a build while it runs.
  env.ForegroundRun = [&](const std::vector<std::string>& params, std::ostream& out,
                          std::stop_token stop) -> Status {
    seen = params;
    EXPECT_FALSE(stop.stop_requested());
    addBuild("20250101-000000.000000001", "success", "2025-01-01T00:00:00Z");
    out << "building\ndeploy_token=abc123\n";
    return Ok();
  };
  Reply r = call("POST", "/api/run", R"({"params":{"target":"prod"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The JSON object of parameters reaches the runner as "name=value" strings: {"target":"prod"}
  // becomes "target=prod".
  EXPECT_EQ(seen, std::vector<std::string>{"target=prod"});
  EXPECT_EQ(data(r), (Json{{"buildID", "20250101-000000.000000001"},
                           {"output", "building\ndeploy_token=****\n"},
                           {"status", "success"}}));

  // This runner saves no build and fails after writing some output. The reply below must hold just
  // the error: neither "partial" nor the build left by the first run.
  env.ForegroundRun = [](const std::vector<std::string>&, std::ostream& out, std::stop_token) {
    out << "partial\n";
    return Status(Fail("unknown parameter \"nope\""));
  };
  Reply failed = call("POST", "/api/run", R"({"params":{"nope":"x"}})");
  // Compared byte for byte, closing line feed included. The runner's text `unknown parameter
  // "nope"` is reworded to "Unknown parameter: nope", and the code is that message in lower case
  // with its separators turned into underscores.
  EXPECT_EQ(failed.body, R"({"ok":false,"error":{"message":"Unknown parameter: nope","details":[{"path":"","message":"Unknown parameter: nope","code":"unknown_parameter_nope"}]}})"
                         "\n");
}

TEST_F(CurrentProject, StatusWithAndWithoutBuilds) {
  // With no builds, `latest` is present and null rather than left out.
  EXPECT_EQ(data(call("GET", "/api/status")), (Json{{"buildCount", 0}, {"latest", nullptr}}));
  addBuild("20250101-000000.000000001", "failed", "2025-01-01T00:00:00Z");
  addBuild("20250102-000000.000000002", "success", "2025-01-02T00:00:00Z");
  const Json d = data(call("GET", "/api/status"));
  EXPECT_EQ(d["buildCount"], 2);
  EXPECT_EQ(d["latest"]["build_id"], "20250102-000000.000000002");
}

TEST_F(CurrentProject, PipelinesSummarisesTheNewestBuild) {
  tree.write("mirvek-ci.yaml", kValid);
  Json only = data(call("GET", "/api/pipelines"))["pipelines"];
  // Before the first build, the id, start time and duration of a latest build are left out
  // altogether, while the status reads "unknown".
  EXPECT_EQ(only, Json::parse(R"([{"name":"demo","file":"mirvek-ci.yaml","latestStatus":"unknown","runCount":0}])"));
  addBuild("20250101-000000.000000001", "failed", "2025-01-01T00:00:00Z");
  addBuild("20250102-000000.000000002", "success", "2025-01-02T00:00:00Z");
  only = data(call("GET", "/api/pipelines"))["pipelines"];
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0]["latestBuildId"], "20250102-000000.000000002");
  EXPECT_EQ(only[0]["latestStatus"], "success");
  EXPECT_EQ(only[0]["latestStartedAt"], "2025-01-02T00:00:00Z");
  EXPECT_EQ(only[0]["duration"], "1.5s");
  EXPECT_EQ(only[0]["runCount"], 2);
}

// Each view is asked for in up to three ways that must agree: by query, below /api/runs and below
// /api/builds. The row without a ref makes one request and the other four make three each, so 13
// replies are checked.
TEST_F(CurrentProject, BuildViewsByQueryAndByPath) {
  addBuild("20250101-000000.000000001", "failed", "2025-01-01T00:00:00Z", "old log\napi_token=xyz\n");
  addBuild("20250102-000000.000000002", "success", "2025-01-02T00:00:00Z", "new log\n");
  const struct {
    std::string ref;   // the "id" query (empty: none) and the path segment (empty: not asked)
    std::string key;
    std::string want;  // a text the value holds
    std::string build;
  } cases[] = {
      {"", "logs", "new log\n", "20250102-000000.000000002"},
      {"20250101-000000.000000001", "logs", "old log\napi_token=****\n", "20250101-000000.000000001"},
      {"20250101-000000.000000001", "report", "20250101-000000.000000001", "20250101-000000.000000001"},
      {"20250101-000000.000000001", "diagnosis", "20250101-000000.000000001", ""},
      {"latest", "report", "20250102-000000.000000002", "20250102-000000.000000002"},
  };
  for (const auto& c : cases) {
    // The only view whose route and reply field differ: /api/diagnose answers in the field
    // "diagnosis".
    const std::string route = c.key == "diagnosis" ? "diagnose" : c.key;
    std::multimap<std::string, std::string> q;
    // Without an id the query form means the newest build; the word "latest" asks for the same and
    // also works as a path segment.
    if (!c.ref.empty()) q.emplace("id", c.ref);
    std::vector<Reply> replies = {call("GET", "/api/" + route, "", q)};
    if (!c.ref.empty()) {
      replies.push_back(call("GET", "/api/runs/" + c.ref + "/" + route));
      replies.push_back(call("GET", "/api/builds/" + c.ref + "/" + route));
    }
    for (const Reply& r : replies) {
      ASSERT_EQ(r.status, 200) << route << " " << r.body;
      const std::string got = data(r)[c.key].get<std::string>();
      EXPECT_NE(got.find(c.want), std::string::npos) << route << ": " << got;
      // The diagnosis row leaves `build` empty, so no "buildID" is asked of that reply; its text
      // must contain the id instead.
      if (!c.build.empty()) {
        EXPECT_EQ(data(r)["buildID"], c.build) << route;
      }
    }
  }
  for (const char* path : {"/api/build", "/api/runs/20250101-000000.000000001", "/api/builds/20250101-000000.000000001"}) {
    std::multimap<std::string, std::string> q{{"id", "20250101-000000.000000001"}};
    Reply r = call("GET", path, "", q);
    ASSERT_EQ(r.status, 200) << path << r.body;
    EXPECT_EQ(data(r)["build_id"], "20250101-000000.000000001") << path;
  }
  Reply artifacts = call("GET", "/api/artifacts", "", {{"id", "20250101-000000.000000001"}});
  EXPECT_EQ(data(artifacts), (Json{{"artifacts", Json::array()}, {"buildID", "20250101-000000.000000001"}}));
  Reply listed = call("GET", "/api/runs");
  ASSERT_EQ(data(listed)["runs"].size(), 2u);
  EXPECT_EQ(data(listed)["runs"][0]["build_id"], "20250102-000000.000000002");
  // Both routes list the same builds, but /api/builds sends the bare array where /api/runs wraps
  // it in "runs".
  EXPECT_EQ(data(call("GET", "/api/builds")), data(listed)["runs"]);
}

// The log exists in the working folder and its relative path would open, so only the rule about
// the data folder can lead to the 400. The second check makes sure the error doesn't quote the
// file's text.
TEST_F(CurrentProject, LogsOutsideTheDataFolderAreNotRead) {
  tree.write("elsewhere.log", "private\n");
  store::Build b = addBuild("20250103-000000.000000003", "failed", "2025-01-01T00:00:00Z");
  b.LogFilePath = "elsewhere.log";
  ASSERT_TRUE(store::New(store::kDefaultRoot).SaveBuild(b).has_value());
  Reply r = call("GET", "/api/logs", "", {{"id", "20250103-000000.000000003"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.find("private"), std::string::npos);
}

// The reply lists what was removed in a fixed order: record, log, artifact folder. The second
// run's artifacts must survive. Repeating the deletion through the POST form gives 404, because
// the id is well formed but no longer stored; a malformed id would get "invalid build id".
TEST_F(CurrentProject, DeletingARunTwice) {
  addBuild("20250103-000000.000000003", "success", "2025-01-01T00:00:00Z", "log\n");
  tree.write(".mirvek-ci/artifacts/20250103-000000.000000003/out.txt", "x");
  tree.write(".mirvek-ci/artifacts/20250104-000000.000000004/out.txt", "kept");
  Reply first = call("DELETE", "/api/runs/20250103-000000.000000003");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(data(first), (Json{{"buildID", "20250103-000000.000000003"},
                               {"removed", {".mirvek-ci/builds/20250103-000000.000000003.json", ".mirvek-ci/logs/20250103-000000.000000003.log",
                                            ".mirvek-ci/artifacts/20250103-000000.000000003"}}}));
  EXPECT_FALSE(tree.exists(".mirvek-ci/builds/20250103-000000.000000003.json"));
  EXPECT_FALSE(tree.exists(".mirvek-ci/artifacts/20250103-000000.000000003"));
  EXPECT_TRUE(tree.exists(".mirvek-ci/artifacts/20250104-000000.000000004/out.txt"));

  Reply second = call("POST", "/api/runs/20250103-000000.000000003/delete");
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(message(second), "build \"20250103-000000.000000003\" does not exist");
}

TEST_F(CurrentProject, DeletingNeverRemovesALogOutsideTheLogsFolder) {
  // Has the same file name as the store's own log for this build and differs only in its folder,
  // so a check of the name alone would not tell the two apart.
  const std::string outside = tree.write("20250103-000000.000000003.log", "not the store's");
  store::Build b = addBuild("20250103-000000.000000003", "success", "2025-01-01T00:00:00Z");
  b.LogFilePath = outside;
  ASSERT_TRUE(store::New(store::kDefaultRoot).SaveBuild(b).has_value());
  Reply r = call("DELETE", "/api/runs/20250103-000000.000000003");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(tree.read("20250103-000000.000000003.log"), "not the store's");
  // The log that `addBuild` wrote goes too, although the record no longer points to it: it is
  // found by the build id, not by the recorded path.
  EXPECT_FALSE(tree.exists(".mirvek-ci/logs/20250103-000000.000000003.log"));
}

// Ids are judged by their form before any lookup, so "nope" and "b1" are invalid rather than
// unknown, and so is a stored id with one more character. The empty id makes the path
// "/api/runs/", which is answered differently from "/api/runs" without the slash.
TEST_F(CurrentProject, BadBuildIDsTouchNothing) {
  addBuild("20250103-000000.000000003", "success", "2025-01-01T00:00:00Z");
  tree.write(".mirvek-ci/x.json", "{}");
  // The path arrives decoded; a segment can hold anything but "/".
  for (const std::string& id : std::vector<std::string>{"", "..", "a..b", "a\\b", ".", "~", "*", " ", "nope", "b1",
                               std::string(1, '\0'), std::string(129, '1'),
                               "20250103-000000.000000003x"}) {
    Reply del = call("DELETE", "/api/runs/" + id);
    Reply post = call("POST", "/api/runs/" + id + "/delete");
    EXPECT_EQ(message(del), "invalid build id") << id;
    EXPECT_EQ(message(post), "invalid build id") << id;
    for (const std::string base : {"/api/runs/", "/api/builds/"}) {
      Reply get = call("GET", base + id);
      EXPECT_EQ(get.status, 400) << base << id << get.body;
      EXPECT_EQ(message(get), "invalid build id") << base << id;
    }
    // (An empty "id" query means the latest build.)
    if (!id.empty()) {
      EXPECT_EQ(message(call("GET", "/api/build", "", {{"id", id}})), "invalid build id") << id;
    }
  }
  // The record and a file beside the builds folder must both outlive all the delete requests
  // above.
  EXPECT_TRUE(tree.exists(".mirvek-ci/builds/20250103-000000.000000003.json"));
  EXPECT_TRUE(tree.exists(".mirvek-ci/x.json"));
}

// The two route families refuse differently. Below /api/runs a wrong method is a 404. Below
// /api/builds it is a 405 for a known view, but an unknown one such as "/delete" is a 404 whatever
// the method.
TEST_F(CurrentProject, RunsAndBuildsRouteRules) {
  addBuild("20250103-000000.000000003", "success", "2025-01-01T00:00:00Z");
  const struct {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      {"GET", "/api/runs", 200},           {"POST", "/api/runs", 404},
      {"DELETE", "/api/runs", 404},        {"PUT", "/api/runs/20250103-000000.000000003", 404},
      {"POST", "/api/runs/20250103-000000.000000003", 404},       {"GET", "/api/runs/20250103-000000.000000003/delete", 404},
      {"DELETE", "/api/runs/20250103-000000.000000003/logs", 404}, {"GET", "/api/runs/20250103-000000.000000003/status", 404},
      {"GET", "/api/runs/20250103-000000.000000003/logs/x", 404}, {"GET", "/api/builds", 200},
      {"POST", "/api/builds", 405},        {"DELETE", "/api/builds/20250103-000000.000000003", 405},
      {"POST", "/api/builds/20250103-000000.000000003/report", 405}, {"GET", "/api/builds/20250103-000000.000000003/delete", 404},
      {"DELETE", "/api/builds/20250103-000000.000000003/delete", 404}, {"GET", "/api/builds/20250103-000000.000000003/report/x", 404},
      {"POST", "/api/status", 405},        {"GET", "/api/plan", 405},
      {"GET", "/api/run", 405},            {"GET", "/api/pipeline/save", 405},
  };
  for (const auto& c : cases) {
    Reply r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
    // The two refusals have different bodies: a 404 is plain text, so it is compared raw, while a
    // 405 is a JSON error that `message` can read.
    if (c.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.path;
    } else if (c.status == 405) {
      EXPECT_EQ(message(r), "Method not allowed.") << c.path;
    }
  }
  // The table includes DELETE and PUT requests on this build; refusing them must also mean that
  // nothing was removed.
  EXPECT_TRUE(tree.exists(".mirvek-ci/builds/20250103-000000.000000003.json"));
}

// The build id of the i-th of a few records made at once.
std::string concurrentID(int i) { return "20250101-000000.00000000" + std::to_string(i); }

TEST_F(CurrentProject, ConcurrentRequestsGetOnlyTheirOwnOutput) {
  tree.write("mirvek-ci.yaml", kValid);
  // At most 10, as `concurrentID` adds a single digit to keep the ids equally long.
  constexpr int kEach = 4;
  for (int i = 0; i < kEach; ++i) {
    addBuild(concurrentID(i), "running", "2025-01-01T00:00:00Z");
  }
  std::ostringstream captured;
  // Plan and diagnosis texts must be built per request. Anything a handler prints to `std::cout`
  // lands in `captured`, which has to be empty at the end.
  std::streambuf* const saved = std::cout.rdbuf(captured.rdbuf());
  // One slot per thread: 0 to 3 for the plan threads, 4 to 7 for the diagnose threads. Each thread
  // writes only its own slot and the vector never grows, so no lock is needed.
  std::vector<std::string> failures(2 * kEach);
  {
    // A `jthread` joins when destroyed, so the end of this block waits for all the requests. Only
    // then may `std::cout` be restored and `failures` be read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kEach; ++i) {
      // `i` is captured by value because the loop goes on changing it while the thread runs.
      threads.emplace_back([&, i] {
        const std::string mine = "T" + std::to_string(i);
        for (int round = 0; round < 20; ++round) {
          Reply r = call("POST", "/api/plan", Json{{"params", {{"target", mine}}}}.dump());
          // A failed request puts its body in place of the text. That body lacks the thread's own
          // marker line, so the check below records it as a failure.
          const std::string text = r.status == 200 ? data(r)["text"].get<std::string>() : r.body;
          for (int other = 0; other < kEach; ++other) {
            const bool holds = text.find("target=T" + std::to_string(other) + "\n") != std::string::npos;
            // The own value must be there and the others must not: for i = 1, "target=T1" has to
            // be found, and "target=T0", "target=T2" and "target=T3" must be missing.
            if (holds != (other == i)) failures[i] = "plan " + mine + ": " + text;
          }
        }
      });
      threads.emplace_back([&, i] {
        const std::string mine = concurrentID(i);
        for (int round = 0; round < 20; ++round) {
          Reply r = call("GET", "/api/diagnose", "", {{"id", mine}});
          const std::string text = r.status == 200 ? data(r)["diagnosis"].get<std::string>() : r.body;
          for (int other = 0; other < kEach; ++other) {
            // The closing line feed requires the id to end its line in the diagnosis, as with the
            // target in the plan text.
            const bool holds = text.find(concurrentID(other) + "\n") != std::string::npos;
            if (holds != (other == i)) failures[kEach + i] = "diagnose " + mine + ": " + text;
          }
        }
      });
    }
  }
  // Has to happen before the function returns, or `std::cout` would go on writing into the buffer
  // of the destroyed `captured`.
  std::cout.rdbuf(saved);
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(captured.str(), "");
}

}  // namespace
}  // namespace vrk::server
