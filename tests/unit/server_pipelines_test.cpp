// Managed projects and pipelines at their edges: hand-edited registry files, the details reply
// built from several pipelines' runs, the refusals that keep deletions and definitions where they
// belong, the temporary validation folder and the import analysis body limit.
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "unit/live_runs.h"

#include "base/fs.h"
#include "base/time.h"
#include "server/frame.h"
#include "server/pipeline_registry.h"
#include "server/folder_projects.h"
#include "server/pipelines.h"
#include "server/plan_api.h"
#include "server/registry.h"
#include "store/store.h"
#include "unit/server_fixture.h"
#include "unit/temp_tree.h"

namespace vrk::server {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// Counts direct entries only, without going into subfolders. A missing folder counts as 0, so a
// zero does not prove that the folder exists.
size_t entriesIn(const std::string& dir) {
  if (!fs::exists(dir)) return 0;
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}));
}

// Points the system temporary folder somewhere else for one scope.
class ScopedTmpDir {
 public:
  explicit ScopedTmpDir(const std::string& dir) {
    // The old value is copied into a string, because the pointer from getenv may no longer be
    // valid after setenv.
    if (const char* old = ::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  // A variable that was unset before is removed again, not left as an empty text. TMPDIR belongs
  // to the whole process, so restoring it keeps later tests from using this folder.
  ~ScopedTmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(SlugifyLetters, RefusedNamesAreQuotedFullyLowerCased) {
  // Outer blanks are trimmed before quoting, so "  ÉCOLE " is reported as "école". The first
  // literal is split because a hex escape would otherwise swallow the C that follows. The lone
  // byte \xff is shown as an escape, which keeps the message readable.
  const std::pair<const char*, const char*> cases[] = {
      {"  \xc3\x89" "COLE ", "invalid name/id \"\xc3\xa9" "cole\""},         // É
      {"\xce\x91\xce\x92", "invalid name/id \"\xce\xb1\xce\xb2\""},      // Greek capitals
      {"\xc4\xb0x", "invalid name/id \"i\xcc\x87x\""},                  // İ keeps its dot
      {"A\xff", "invalid name/id \"a\\xff\""},                         // invalid byte kept
  };
  for (const auto& [in, want] : cases) {
    auto s = Slugify(in);
    ASSERT_FALSE(s) << in;
    EXPECT_EQ(s.error().message(), want) << in;
  }
  // Case is ignored for accented letters too, in either direction, and so is a slash at the end.
  EXPECT_TRUE(SamePath("/tmp/\xc3\x89t\xc3\xa9/X", "/tmp/\xc3\xa9T\xc3\x89/x/"));
  EXPECT_FALSE(SamePath("/tmp/a", "/tmp/b"));
}

// Makes projects and pipelines through the API but writes runs straight into the store, so a test
// can choose their status and start time without running anything.
class ProjectPipelinesTest : public testing::ServerFixture {
 protected:
  Project project(const std::string& name) { return createProject(name); }

  // The fixture's ASSERT needs a void function and leaves only this helper when it fails, so the
  // calling test goes on.
  void pipeline(const std::string& project, const std::string& name) {
    Reply r = call("POST", "/api/projects/" + project + "/pipelines",
                   Json{{"name", name}, {"template", "basic"}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The start time is parsed without a check and must be valid RFC 3339. The store folder is the
  // pipeline's data folder, where the API looks for the runs.
  void run(const Project& p, const std::string& pipelineID, const std::string& buildID,
           const std::string& status, const std::string& startedAt) {
    store::Build b;
    b.BuildID = buildID;
    b.Status = status;
    b.StartedAt = *ParseRFC3339(startedAt);
    b.Duration = "1s";
    const auto st = store::New(p.Path + "/pipelines/" + pipelineID + "/.mirvek-ci");
    live_.HoldIfUnfinished(st, b);
    ASSERT_TRUE(st.SaveBuild(b));
  }
  // Being a member, it lasts until the test ends, and with it whatever it holds for unfinished
  // builds.
  test_support::LiveRuns live_;

};

TEST_F(ProjectPipelinesTest, HandEditedRegistryKeysNullListAndBrokenFile) {
  Project p = project("Demo");
  auto fresh = ReadPipelineRegistry(p);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->Pipelines.empty());
  EXPECT_EQ(fresh->ID, "demo");

  // The keys are spelled in mixed case ("ID", "PIPELINES", "createdat") and must still be
  // recognised. The file has no project name or description.
  tree.write("workspace/demo/project.json",
             R"({"ID":"demo","PIPELINES":[{"id":"ci","name":"CI","file":"pipelines/ci/pipeline.yaml",
                 "directory":"pipelines/ci","definition":"pipelines/ci/pipeline.yaml","createdat":"t"}]})");
  auto edited = ReadPipelineRegistry(p);
  ASSERT_TRUE(edited) << edited.error().message();
  ASSERT_EQ(edited->Pipelines.size(), 1u);
  EXPECT_EQ(edited->Pipelines[0].ID, "ci");
  EXPECT_EQ(edited->Pipelines[0].File, "pipelines/ci/pipeline.yaml");
  EXPECT_EQ(edited->Pipelines[0].CreatedAt, "t");

  // Writing keeps the entries and takes the project's current identity.
  p.Description = "about";
  // The new description is only in this copy of p. Name and description in the file come from p
  // and not from the registry that was read, which had neither.
  ASSERT_TRUE(WritePipelineRegistry(p, *edited));
  const std::string text = tree.read("workspace/demo/project.json");
  // The project's own keys are written in lower case but those of an entry in upper case; both
  // load, because reading ignores case.
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"demo\",\n  \"name\": \"Demo\",\n  \"description\": \"about\",\n"
                               "  \"pipelines\": [\n    {\n      \"ID\": \"ci\",")) << text;

  // A file cut off in the middle is an error, not an empty list: taking it as empty would let the
  // next write drop the entries.
  tree.write("workspace/demo/project.json", "[1,");
  EXPECT_FALSE(ReadPipelineRegistry(p));
  EXPECT_EQ(call("GET", "/api/projects/demo/pipelines").status, 400);
  // An update needs the pipeline registry it rewrites: it fails and writes neither file.
  const std::string registry = tree.read("app/projects.json");
  Reply patched = call("PATCH", "/api/projects/demo", R"({"description":"changed"})");
  EXPECT_EQ(patched.status, 400);
  EXPECT_EQ(tree.read("app/projects.json"), registry);
  EXPECT_EQ(tree.read("workspace/demo/project.json"), "[1,");
}

TEST_F(ProjectPipelinesTest, EntriesWhoseFolderLeadsOutAreNotFound) {
  Project p = project("Demo");
  tree.mkdir("outside");
  // The link itself lies inside the project's pipelines folder; only following it shows that it
  // leads out.
  fs::create_symlink(tree.path("outside"), tree.path("workspace/demo/pipelines/link"));
  // The definition is a real file inside the project, so the refusals below can only come from the
  // folder of the entry.
  const char* file = "pipelines/evil/pipeline.yaml";
  tree.write(std::string("workspace/demo/") + file, "schema: mirvek/v1\n");
  // Four ways out: climbing, an absolute path, a link, and a path that starts inside but ends
  // above the project, since pipelines/../.. is the parent of demo.
  for (const char* dir : {"../../outside", "/tmp", "pipelines/link", "pipelines/../.."}) {
    LocalPipelineRegistry reg;
    reg.Pipelines.push_back({"evil", "Evil", file, dir, file, "t", "ui"});
    // Writing accepts such an entry as it is; the folder is checked when the pipeline is resolved,
    // which also covers files edited by hand.
    ASSERT_TRUE(WritePipelineRegistry(p, reg));
    auto resolved = ResolveProjectPipeline("evil", p);
    ASSERT_FALSE(resolved) << dir;
    // The message is the one for an unknown id and does not mention the folder.
    EXPECT_EQ(resolved.error().message(), "pipeline \"evil\" not found") << dir;
    EXPECT_FALSE(ResolvePipelineRuntimePaths("evil", p)) << dir;
  }
  // The same entry with its own folder resolves.
  LocalPipelineRegistry reg;
  reg.Pipelines.push_back({"evil", "Evil", file, "pipelines/evil", file, "t", "ui"});
  ASSERT_TRUE(WritePipelineRegistry(p, reg));
  auto paths = ResolvePipelineRuntimePaths("evil", p);
  ASSERT_TRUE(paths);
  EXPECT_EQ(paths->Definition, p.Path + "/" + file);
  EXPECT_EQ(paths->DataRoot, p.Path + "/pipelines/evil/.mirvek-ci");
  EXPECT_EQ(paths->CacheDir, paths->DataRoot + "/cache");
  // Pipelines are found by exact id: neither the display name nor another case will do. Projects
  // are looser, as the requests for "Demo" in the next test show.
  EXPECT_EQ(ResolveProjectPipeline("Evil", p).error().message(), "pipeline \"Evil\" not found");
}

TEST_F(ProjectPipelinesTest, DetailsCountRunsAcrossPipelines) {
  Project p = project("Demo");
  for (const char* name : {"a", "b", "c"}) pipeline("demo", name);
  run(p, "a", "a1", "success", "2025-01-01T00:00:00Z");
  run(p, "a", "a2", "running", "2025-01-05T00:00:00Z");
  run(p, "b", "b1", "failed", "2025-01-05T00:00:00Z");  // ties with a2: the first pipeline wins
  run(p, "b", "b2", "success", "2025-01-02T00:00:00Z");
  // Dated June 2024, these are older than the runs of a and b. All three are running, yet together
  // they add one to runningCount.
  for (int i = 0; i < 3; ++i) run(p, "c", "c" + std::to_string(i), "running", "2024-06-0" + std::to_string(i + 1) + "T00:00:00Z");

  // The project's id is demo; the display name in the path finds it as well.
  Reply r = call("GET", "/api/projects/Demo");
  ASSERT_EQ(r.status, 200) << r.body;
  Json d = data(r);
  EXPECT_EQ(d["latestStatus"], "running");
  EXPECT_EQ(d["pipelineCount"], 3);
  // Two runs of a, two of b and three of c.
  EXPECT_EQ(d["runCount"], 7);
  EXPECT_EQ(d["runningCount"], 2);  // a and c: their newest runs are running; b's is not
  ASSERT_EQ(d["recentPipelines"].size(), 3u);
  EXPECT_EQ(d["recentPipelines"][1]["latestBuildId"], "b1");
  EXPECT_EQ(d["recentPipelines"][1]["runCount"], 2);
  // Seven runs exist but the list stops at five, newest first.
  ASSERT_EQ(d["recentRuns"].size(), 5u);
  std::vector<std::string> ids;
  for (const Json& b : d["recentRuns"]) ids.push_back(b["build_id"].get<std::string>());
  // The first two places belong to a2 and b1, which started at the same moment, so the checks
  // begin at the third. January 2 and January 1 follow, and the last place goes to c2, the newest
  // run of c.
  EXPECT_EQ(ids[2], "b2");
  EXPECT_EQ(ids[3], "a1");
  EXPECT_EQ(ids[4], "c2");

  // The project list has to report the same figures as the details reply.
  Json tile = data(call("GET", "/api/projects"))["projects"][0];
  EXPECT_EQ(tile["latestStatus"], "running");
  EXPECT_EQ(tile["runCount"], 7);
  EXPECT_EQ(tile["pipelineCount"], 3);
}

TEST_F(ProjectPipelinesTest, PruningLooksThroughLinks) {
  project("Linked");
  project("Moved");
  project("Outbound");
  tree.write("elsewhere/keep", "");
  tree.write("gone/keep", "");
  // A managed folder moved within the workspace behind a link stays; one moved out of it behind
  // a link goes (a link may not lead a project out of the folder holding the link), and so does
  // an unmanaged entry whose link leads nowhere.
  fs::rename(tree.path("workspace/linked"), tree.path("workspace/real-linked"));
  fs::create_symlink(tree.path("workspace/real-linked"), tree.path("workspace/linked"));
  fs::rename(tree.path("workspace/outbound"), tree.path("real-outbound"));
  fs::create_symlink(tree.path("real-outbound"), tree.path("workspace/outbound"));
  // The target still exists when the link is made and is removed only after the registry is
  // written.
  fs::create_symlink(tree.path("gone"), tree.path("dangling"));
  // This read already prunes: the outbound project is gone from the list before the new entries
  // are added.
  std::vector<Project> list = *ReadProjectRegistry(env);
  // The eighth value says whether the project is managed. This one is not, so a folder outside the
  // workspace is fine for it.
  list.push_back({"plain", "Plain", "", tree.path("elsewhere"), "t", "t", "ui", false, false});
  list.push_back({"dangling", "Dangling", "", tree.path("dangling"), "t", "t", "ui", false, false});
  // A managed entry whose path is a file is not a project folder.
  tree.write("file", "");
  list.push_back({"file", "File", "", tree.path("file"), "t", "t", "ui", true, false});
  ASSERT_TRUE(WriteProjectRegistry(env, list));
  // Makes the link lead nowhere just before the read that has to drop its entry.
  fs::remove_all(tree.path("gone"));

  auto kept = ReadProjectRegistry(env);
  ASSERT_TRUE(kept) << kept.error().message();
  std::vector<std::string> ids;
  for (const Project& p : *kept) ids.push_back(p.ID);
  // What survives: linked behind its link within the workspace, moved, whose folder was left
  // alone, and plain. The order of the registry is kept.
  EXPECT_EQ(ids, (std::vector<std::string>{"linked", "moved", "plain"}));
  // Both prunes (the outbound entry at the first read, the rest at the second) keep their own
  // backup, also when they fall in the same second.
  EXPECT_EQ(entriesIn(tree.path("app/backups")), 2u);
}

TEST_F(ProjectPipelinesTest, TheApplicationFolderIsNeverDeleted) {
  tree.write("app/keep.txt", "x");
  project("Demo");
  std::vector<Project> list = *ReadProjectRegistry(env);
  // The path ends in a slash while the configured application folder does not, so comparing the
  // plain texts would miss the match.
  list.push_back({"appdata", "AppData", "", tree.path("app/"), "t", "t", "ui", false, false});
  ASSERT_TRUE(WriteProjectRegistry(env, list));
  Reply r = call("DELETE", "/api/projects/appdata", R"({"deleteFiles":true})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(message(r), "refusing to delete unsafe project path");
  // The refusal also leaves the registry alone: demo and appdata are both still listed.
  EXPECT_EQ(ReadProjectRegistry(env)->size(), 2u);
  EXPECT_TRUE(fs::exists(tree.path("app/keep.txt")));

  // Without deleteFiles a managed folder stays too.
  Reply kept = call("DELETE", "/api/projects/demo");
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(data(kept)["filesDeleted"], false);
  EXPECT_TRUE(fs::exists(tree.path("workspace/demo/project.json")));
  // The entry is gone although the folder is still there, so a second deletion finds no project.
  EXPECT_EQ(message(call("DELETE", "/api/projects/demo")), "project \"demo\" not found");
}

TEST_F(ProjectPipelinesTest, CreationRefusals) {
  project("Demo");
  // A definition file left on disk by an earlier failed creation blocks the name.
  tree.write("workspace/demo/pipelines/left/pipeline.yaml", "old");
  // The name Left gives the folder left, whose definition exists without a registry entry. The old
  // file must not be overwritten.
  Reply left = call("POST", "/api/projects/demo/pipelines", R"({"name":"Left"})");
  EXPECT_EQ(message(left), "Pipeline \"Left\" already exists. Choose a different name.");
  EXPECT_EQ(tree.read("workspace/demo/pipelines/left/pipeline.yaml"), "old");

  // Template names are matched exactly, so "Basic" is unknown while "basic" exists. For broken
  // YAML only the beginning of the message is fixed, because details follow it.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"name":"Bad.Name"})", "invalid name/id \"bad.name\""},
      {R"({"name":"x","template":"Basic"})", "unknown template \"Basic\""},
      {R"({"name":"x","yaml":"schema: mirvek/v1\nstages: [\n"})", "Imported pipeline is invalid: "},
      {R"({"name":5})", "invalid request body: name must be a text"},
  };
  for (const auto& [body, want] : cases) {
    Reply r = call("POST", "/api/projects/demo/pipelines", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(message(r).starts_with(want)) << body << ": " << message(r);
  }
  // None of the refused requests may leave an entry or a folder, so the checks have to come before
  // the first write.
  EXPECT_TRUE(ReadPipelineRegistry(*ResolveProject(env, "demo"))->Pipelines.empty());
  EXPECT_FALSE(fs::exists(tree.path("workspace/demo/pipelines/x")));
  EXPECT_EQ(message(call("GET", "/api/projects/nope/pipelines")), "project \"nope\" not found");
}

TEST_F(ProjectPipelinesTest, ValidationLeavesNoTemporaryFolder) {
  project("Demo");
  pipeline("demo", "ci");
  tree.mkdir("tmp");
  {
    ScopedTmpDir scoped(tree.path("tmp"));
    // An invalid definition is an answer and not a failed request: the status is 200 and valid is
    // false.
    Reply good = call("POST", "/api/projects/demo/pipelines/ci/validate", R"({"yaml":"name: x\n"})");
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(data(good)["valid"], false);
    // A body that is not JSON is no error here; the stored definition is validated in its place.
    Reply stored = call("POST", "/api/projects/demo/pipelines/ci/validate", "not json");
    ASSERT_EQ(stored.status, 200) << stored.body;
    EXPECT_EQ(data(stored)["valid"], true);
    EXPECT_EQ(data(stored)["errors"].size(), 0u);
    // Saving is stricter than validating: an invalid text is refused with an error and not
    // reported as a result.
    Reply refused = call("POST", "/api/projects/demo/pipelines/ci/yaml", R"({"yaml":"stages: 5\n"})");
    EXPECT_EQ(message(refused), "validation failed");
    EXPECT_EQ(entriesIn(tree.path("tmp")), 0u);
  }
  {
    // Validation works from memory: a temporary folder that cannot be used does not matter.
    ScopedTmpDir scoped(tree.path("missing"));
    // No body at all also means the stored definition.
    Reply r = call("POST", "/api/projects/demo/pipelines/ci/validate");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(data(r)["valid"], true);
    EXPECT_FALSE(fs::exists(tree.path("missing")));
  }
  EXPECT_EQ(message(call("POST", "/api/projects/demo/pipelines/nope/validate")),
            "pipeline \"nope\" not found");
}

TEST_F(ProjectPipelinesTest, PipelineFolderAsRootTouchesNothing) {
  Project p = project("Demo");
  pipeline("demo", "ci");
  const std::string folder = p.Path + "/pipelines/ci";
  const size_t before = entriesIn(folder);
  // The callback gets a reference, so the value is copied out for checks after the call has
  // returned.
  std::optional<PipelineAsRoot> seen;
  auto got = WithProjectPipelineAsRoot(env, "Demo", "ci", [&](const PipelineAsRoot& root) -> Result<Json> {
    seen = root;
    return Json{{"ran", true}};
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)["ran"], true);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->Folder, folder);
  EXPECT_EQ(seen->DefinitionPath, folder + "/pipeline.yaml");
  // The name handed on differs from pipeline.yaml on disk. The definition travels as Text, so no
  // file of this name has to be created in the folder.
  EXPECT_EQ(seen->DefinitionName, "mirvek-ci.yaml");
  EXPECT_EQ(seen->Text, tree.read("workspace/demo/pipelines/ci/pipeline.yaml"));
  EXPECT_EQ(seen->ProjectEntry.ID, "demo");
  EXPECT_EQ(entriesIn(folder), before);
  EXPECT_FALSE(fs::exists(folder + "/mirvek-ci.yaml"));

  // An error from the callback comes back with its message unchanged.
  auto failed = WithProjectPipelineAsRoot(env, "demo", "ci", [](const PipelineAsRoot&) -> Result<Json> {
    return Fail("plan failed");
  });
  EXPECT_EQ(failed.error().message(), "plan failed");
  int calls = 0;
  // Counts calls across the next three attempts: an unknown pipeline, no project, and a definition
  // that is gone. Each must fail before the callback runs.
  auto count = [&](const PipelineAsRoot&) -> Result<Json> { ++calls; return Json(); };
  EXPECT_EQ(WithProjectPipelineAsRoot(env, "demo", "nope", count).error().message(), "pipeline \"nope\" not found");
  EXPECT_EQ(WithProjectPipelineAsRoot(env, "", "ci", count).error().message(), "no project selected");
  fs::remove(folder + "/pipeline.yaml");
  EXPECT_FALSE(WithProjectPipelineAsRoot(env, "demo", "ci", count));
  EXPECT_EQ(calls, 0);

  // An entry without a folder of its own takes pipelines/<id>.
  LocalPipelineRegistry reg;
  // The empty fourth value is the folder. The definition is called def.yaml, so the folder cannot
  // be found by looking for pipeline.yaml.
  reg.Pipelines.push_back({"old", "Old", "pipelines/old/def.yaml", "", "pipelines/old/def.yaml", "t", "ui"});
  // Replaces the whole registry, so ci is no longer listed from here on.
  ASSERT_TRUE(WritePipelineRegistry(p, reg));
  tree.write("workspace/demo/pipelines/old/def.yaml", "schema: mirvek/v1\n");
  auto old = WithProjectPipelineAsRoot(env, "demo", "old", [](const PipelineAsRoot& root) -> Result<Json> {
    return Json(root.Folder);
  });
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(*old, p.Path + "/pipelines/old");
}

TEST_F(ProjectPipelinesTest, AnalysisBodyLimitIsExact) {
  // Measures the JSON with empty content, 38 bytes, and fills the rest with x, which needs no
  // escaping and adds one byte each. A total of 100 gives 62 x's; a total below 38 would wrap
  // around.
  auto bodyOf = [](size_t total) {
    const std::string empty = Json{{"content", ""}, {"sourceSystem", "github"}}.dump();
    return Json{{"content", std::string(total - empty.size(), 'x')}, {"sourceSystem", "github"}}.dump();
  };
  const std::string atLimit = bodyOf(kMaxMigrationBody);
  ASSERT_EQ(atLimit.size(), kMaxMigrationBody);
  EXPECT_EQ(call("POST", "/api/migrations/analyze", atLimit).status, 200);
  Reply over = call("POST", "/api/migrations/analyze", bodyOf(kMaxMigrationBody + 1));
  // The limit shows up as a 400 from the handler. The 413 belongs to the request guard, which
  // these calls through the router do not pass.
  EXPECT_EQ(over.status, 400);
  EXPECT_TRUE(message(over).starts_with("Invalid migration request: ")) << message(over);
  // JSON that is not an object and a field of the wrong type are reported with the same opening
  // words as a body that is too long.
  for (const char* bad : {"[]", R"({"sourceSystem":1,"content":""})"}) {
    Reply r = call("POST", "/api/migrations/analyze", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_TRUE(message(r).starts_with("Invalid migration request: ")) << bad;
  }
}

TEST_F(ProjectPipelinesTest, PlanOfEveryTemplateLoadsTheManagedDefinition) {
  // The fixture registers only the project and pipeline routes, so the plan route has to be added
  // before it can be requested.
  AddPlanSubroute(env);
  project("Demo");
  // Each pipeline is named after its template, so afterwards the project holds a pipeline called
  // parameters and one called basic, which the requests below use.
  for (const PipelineTemplate& t : PipelineTemplates()) {
    ASSERT_EQ(call("POST", "/api/projects/demo/pipelines", Json{{"name", t.Name}, {"template", t.Name}}.dump()).status, 200);
    Reply plan = call("POST", "/api/projects/demo/pipelines/" + t.Name + "/plan");
    ASSERT_EQ(plan.status, 200) << t.Name << ": " << plan.body;
    Json d = data(plan);
    // The definition has no name line: the plan is of the pipeline as registered.
    EXPECT_EQ(d["json"]["pipeline"], t.Name) << t.Name;
    // The plan shows the same fixed file name that the callback gets as DefinitionName, not the
    // pipeline.yaml on disk.
    EXPECT_EQ(d["json"]["pipelineFile"], "mirvek-ci.yaml");
    EXPECT_TRUE(d["text"].get<std::string>().starts_with("Execution plan:\nPipeline: " + t.Name + "\n"))
        << d["text"];
  }
  Reply withParam = call("POST", "/api/projects/demo/pipelines/parameters/plan",
                         R"({"params":{"target":"prod"}})");
  ASSERT_EQ(withParam.status, 200) << withParam.body;
  EXPECT_EQ(data(withParam)["json"]["parameters"]["target"], "prod");
  EXPECT_NE(data(withParam)["text"].get<std::string>().find("Parameters:\n  target=prod\n"), std::string::npos)
      << data(withParam)["text"];
  // A parameter the definition does not declare is refused, not ignored.
  Reply unknown = call("POST", "/api/projects/demo/pipelines/parameters/plan", R"({"params":{"nope":"1"}})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(message(unknown), "Unknown parameter: nope");
  // With GET the route does not exist at all, so the answer is 404 and not the 405 of a method
  // wrapper.
  EXPECT_EQ(call("GET", "/api/projects/demo/pipelines/basic/plan").status, 404);
}

}  // namespace
}  // namespace vrk::server

namespace vrk::server {
namespace {

// A folder project keeps no registry of its own: its pipelines are the files found in it, they run
// in the folder, the root file's runs are where `vrk run` keeps them, and a new pipeline is a new
// file while nothing is ever removed.
TEST_F(ProjectPipelinesTest, AFolderProjectsPipelinesAreItsFiles) {
  // A folder whose name ends in .yaml must not be taken for a pipeline.
  tree.mkdir("src/app/.mirvek-ci/pipelines/dir.yaml");
  // Of these five files two count. "Bad Name" does not make a valid id, the inner mirvek-ci.yaml
  // would repeat the id of the root file, and notes.txt has the wrong extension.
  for (const char* rel : {"src/app/mirvek-ci.yaml", "src/app/.mirvek-ci/pipelines/deploy.yaml",
                          "src/app/.mirvek-ci/pipelines/Bad Name.yaml",
                          "src/app/.mirvek-ci/pipelines/mirvek-ci.yaml",
                          "src/app/.mirvek-ci/pipelines/notes.txt"}) {
    tree.write(rel, kBlankPipeline);
  }
  const std::string folder = tree.path("src/app");
  auto added = AddFolderProject(env, folder);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_TRUE(added->Folder);

  auto reg = ReadPipelineRegistry(*added);
  ASSERT_TRUE(reg);
  std::vector<std::string> ids;
  for (const LocalPipeline& p : reg->Pipelines) ids.push_back(p.ID + " " + p.File);
  // The root file comes first, and each path is relative to the project folder.
  EXPECT_EQ(ids, (std::vector<std::string>{"mirvek-ci mirvek-ci.yaml", "deploy .mirvek-ci/pipelines/deploy.yaml"}));

  struct Want {
    std::string id, dataRoot, commandLine;
  };
  // The root file's runs go to .mirvek-ci itself, those of deploy to a folder named after it
  // beside its file. Only the root file has a command line data root, and that one is relative.
  for (const Want& w : std::vector<Want>{{"mirvek-ci", folder + "/.mirvek-ci", ".mirvek-ci"},
                                         {"deploy", folder + "/.mirvek-ci/pipelines/deploy", ""}}) {
    auto paths = ResolvePipelineRuntimePaths(w.id, *added);
    ASSERT_TRUE(paths) << w.id;
    // Both pipelines work in the project folder; only the place for their data differs.
    EXPECT_EQ(paths->PipelineRoot, folder) << w.id;
    EXPECT_EQ(paths->DataRoot, w.dataRoot) << w.id;
    EXPECT_EQ(paths->CommandLineDataRoot, w.commandLine) << w.id;
  }

  // The id comes from the added entry, so the test does not depend on how it is made from the
  // folder name.
  Reply created = call("POST", "/api/projects/" + added->ID + "/pipelines",
                       Json{{"name", "Nightly"}, {"template", "basic"}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  // Nightly is lower-cased for the file name. The two checks below make sure that the layout of a
  // managed project is not created in the user's folder.
  EXPECT_TRUE(IsRegularFile(folder + "/.mirvek-ci/pipelines/nightly.yaml"));
  EXPECT_FALSE(Exists(folder + "/project.json"));
  EXPECT_FALSE(Exists(folder + "/pipelines"));

  // Deleting a pipeline would mean deleting the user's own file, so the request is refused and the
  // file stays.
  Reply removed = call("DELETE", "/api/projects/" + added->ID + "/pipelines/deploy");
  EXPECT_EQ(removed.status, 400);
  EXPECT_TRUE(IsRegularFile(folder + "/.mirvek-ci/pipelines/deploy.yaml"));
}

}  // namespace
}  // namespace vrk::server
