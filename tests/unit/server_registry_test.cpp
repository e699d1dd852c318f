// The project registry and a project's pipelines, below HTTP: slugs, the registry file and its
// pruning, backups and old location, the project endpoints' rules, managed pipelines from every
// template, name lines, saving and validating, and what keeps a hand-edited entry inside its
// project.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "server/frame.h"
#include "server/pipeline_registry.h"
#include "server/pipelines.h"
#include "server/registry.h"
#include "store/store.h"
#include "unit/server_fixture.h"
#include "unit/temp_tree.h"

namespace vrk::server {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// Gives the registry tests direct access to the disk. Requests go through the fixture's call,
// while these helpers look at the files underneath, so a test can compare what a reply claims with
// what was really written.
class RegistryTest : public testing::ServerFixture {
 protected:
  Project created(const std::string& name) { return createProject(name); }
  // A file that cannot be read comes back as a marker text instead of dereferencing an empty
  // result, so a failed comparison prints "<missing>". The marker also satisfies a check that some
  // text is absent, so such a check says something only when the file is known to exist.
  std::string read(const std::string& path) {
    auto t = ReadFile(path);
    return t ? *t : "<missing>";
  }
  // The folder may not exist yet, and a directory_iterator on a missing path throws, so that case
  // counts as zero. Tests that expect a new backup take this count first and compare the
  // difference, because earlier steps may have left backups already.
  size_t backups() {
    if (!fs::exists(tree.path("app/backups"))) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(tree.path("app/backups")),
                                             fs::directory_iterator{}));
  }
};

TEST(Slugify, NamesAndTheirIdentifiers) {
  // Letters are lowered, each run of spaces, underscores and hyphens becomes one hyphen, and
  // hyphens at the ends are dropped. "  My App_2 " gives "my-app-2", and the four separators in "A
  // -_ B" shrink to the single hyphen of "a-b".
  const std::pair<const char*, const char*> good[] = {
      {"Hello World", "hello-world"}, {"hello_world", "hello-world"}, {"hello-world", "hello-world"},
      {"  hello  world  ", "hello-world"}, {"  My App_2 ", "my-app-2"}, {"--x--", "x"},
      {"A -_ B", "a-b"}};
  for (const auto& [in, want] : good) {
    auto s = Slugify(in);
    ASSERT_TRUE(s) << in << ": " << s.error().message();
    EXPECT_EQ(*s, want) << in;
  }
  // The error quotes the name after lowering, so "My.App" is reported as "my.app", and a tab is
  // shown escaped. Input made only of separators leaves nothing to quote, and the message then
  // ends after "name/id".
  const std::pair<const char*, const char*> bad[] = {
      {"My.App", "invalid name/id \"my.app\""}, {"caf\xc3\xa9", "invalid name/id \"caf\xc3\xa9\""},
      {"a/b", "invalid name/id \"a/b\""}, {"a\tb", "invalid name/id \"a\\tb\""},
      {"---", "invalid name/id"}, {"   ", "invalid name/id"}, {"", "invalid name/id"}};
  for (const auto& [in, want] : bad) {
    auto s = Slugify(in);
    ASSERT_FALSE(s) << in;
    EXPECT_EQ(s.error().message(), want) << in;
  }
}

TEST_F(RegistryTest, CreateListAndTheRegistryFile) {
  // The request spells its key "NAME" and carries a "template" the project does not need: keys are
  // matched without regard to case and the extra one does no harm. The spaces around the
  // description are trimmed before it is stored.
  Reply r = call("POST", "/api/projects", R"({"NAME":"Hello World","Description":"  first  ","template":"x"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json p = data(r);
  EXPECT_EQ(p["ID"], "hello-world");
  EXPECT_EQ(p["Name"], "Hello World");
  EXPECT_EQ(p["Description"], "first");
  EXPECT_EQ(p["Path"], tree.path("workspace/hello-world"));
  EXPECT_EQ(p["CreatedBy"], "ui");
  EXPECT_EQ(p["managed"], true);
  EXPECT_FALSE(p.contains("implicit"));
  const std::string file = read(tree.path("app/projects.json"));
  // Checked as text because parsing would hide the layout: two-space indentation, ID as the first
  // key of an entry, and no newline at the end of the file.
  EXPECT_TRUE(file.starts_with("{\n  \"projects\": [\n    {\n      \"ID\": \"hello-world\",")) << file;
  EXPECT_NE(file.back(), '\n');
  EXPECT_TRUE(fs::is_directory(tree.path("workspace/hello-world/pipelines")));
  EXPECT_NE(read(tree.path("workspace/hello-world/project.json")).find("\"pipelines\": null"),
            std::string::npos);

  // All three spellings slug to hello-world. A duplicate is judged by that identifier, not by the
  // name as typed, and the message names the identifier.
  for (const char* same : {"hello_world", "HELLO-world", " hello  world "}) {
    Reply dup = call("POST", "/api/projects", Json{{"name", same}}.dump());
    EXPECT_EQ(dup.status, 400);
    EXPECT_EQ(message(dup), "project hello-world already exists") << same;
  }
  std::string hundred;
  // Each of these characters takes two bytes in UTF-8, so the text is 200 bytes long but 100
  // characters. It is accepted, and one more "x" makes 101 and is refused, which shows that the
  // limit counts characters rather than bytes.
  for (int i = 0; i < 100; ++i) hundred += "\xc3\xa9";
  EXPECT_EQ(call("POST", "/api/projects", Json{{"name", "ok"}, {"description", hundred}}.dump()).status, 200);
  Reply tooLong = call("POST", "/api/projects", Json{{"name", "long"}, {"description", hundred + "x"}}.dump());
  EXPECT_EQ(message(tooLong), "Project description must be 100 characters or fewer.");

  Json list = data(call("GET", "/api/projects"))["projects"];
  // Two entries, hello-world and ok: neither the three duplicates nor the overlong description
  // left anything in the registry.
  ASSERT_EQ(list.size(), 2u);
  // Comparing the dumps fixes the order of the keys as well as their values. The listing uses
  // lower-case names such as "id", unlike the "ID" and "Name" in the reply to a create.
  EXPECT_EQ(list[0].dump(), Json({{"id", "hello-world"}, {"name", "Hello World"}, {"description", "first"},
                                 {"createdAt", p["CreatedAt"]}, {"updatedAt", p["UpdatedAt"]},
                                 {"latestStatus", "unknown"}, {"pipelineCount", 0}, {"runCount", 0},
                                 {"current", false}, {"exists", true}}).dump());
  EXPECT_EQ(call("PUT", "/api/projects").status, 405);
  // "current" is a route of its own and not looked up as a project identifier, hence "no project
  // selected" instead of a not-found message.
  Reply current = call("GET", "/api/projects/current");
  EXPECT_EQ(current.status, 400);
  EXPECT_EQ(message(current), "no project selected");
  EXPECT_EQ(call("GET", "/api/projects/x/y").status, 404);
}

TEST_F(RegistryTest, ConcurrentCreatesLoseNothing) {
  std::vector<std::thread> threads;
  // Each create reads the registry, adds an entry and writes the list back. If two of these
  // overlapped, the later write would drop the other's entry and the final count would fall below
  // 50. The names p0 to p49 are distinct, so none is refused as a duplicate.
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([this, i] {
      Reply r = call("POST", "/api/projects", Json{{"name", "p" + std::to_string(i)}}.dump());
      EXPECT_EQ(r.status, 200) << r.body;
    });
  }
  // All threads must be joined before the registry is read, and also because destroying a
  // std::thread that is still joinable ends the program.
  for (auto& t : threads) t.join();
  auto list = ReadProjectRegistry(env);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 50u);
}

TEST_F(RegistryTest, UpdateRules) {
  created("Demo");
  // A name that equals the stored one after trimming does not count as a rename, so a client may
  // send the whole form back to change just the description. The new text also reaches the
  // project's own project.json.
  Reply same = call("PATCH", "/api/projects/demo", R"({"name":"  Demo  ","description":"  new  "})");
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(data(same)["Description"], "new");
  EXPECT_NE(read(tree.path("workspace/demo/project.json")).find("\"description\": \"new\""),
            std::string::npos);
  Reply renamed = call("PATCH", "/api/projects/demo", R"({"name":"Other"})");
  EXPECT_EQ(renamed.status, 409);
  EXPECT_EQ(Json::parse(renamed.body)["error"]["code"], "project_name_immutable");
  EXPECT_EQ(message(renamed), "Project names cannot be changed after creation.");
  Reply cleared = call("PATCH", "/api/projects/demo", R"({"description":null})");
  // A null description clears it. The reply may leave the field out or give it as an empty string,
  // and both pass here.
  EXPECT_FALSE(data(cleared).contains("Description") && data(cleared)["Description"] != "");
  Reply missing = call("PATCH", "/api/projects/Demo", R"({})");  // no slugging here
  EXPECT_EQ(message(missing), "project \"Demo\" not found");
  EXPECT_EQ(Json::parse(missing.body)["error"]["details"].size(), 1u);
}

TEST_F(RegistryTest, DeleteKeepsFoldersOutsideTheWorkspaceAndRefusesUnsafePaths) {
  created("Inside");
  Reply del = call("DELETE", "/api/projects/inside", R"({"deleteFiles":true})");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(data(del).dump(), R"({"deleted":true,"filesDeleted":true,"projectId":"inside"})");
  EXPECT_FALSE(fs::exists(tree.path("workspace/inside")));
  // Deleting the files still leaves a backup behind. The check is "at least one" because the
  // create before it may have added backups too.
  EXPECT_GE(backups(), 1u);

  // Entries registered by hand: one elsewhere on disk, one at the server's own folder.
  tree.write("elsewhere/project.json", "{}");
  // Inside has just been deleted, so this list is empty and the two entries below become the whole
  // registry.
  std::vector<Project> list = *ReadProjectRegistry(env);
  // Both entries are filled by position and so depend on the order of Project's members. A member
  // added in the middle would shift the values after it.
  Project out{"outside", "Outside", "", tree.path("elsewhere"), "t", "t", "ui", true, false};
  Project cwd{"cwd", "Cwd", "", env.WorkDir, "t", "t", "ui", false, false};
  list.push_back(out);
  list.push_back(cwd);
  ASSERT_TRUE(WriteProjectRegistry(env, list));
  // deleteFiles is honoured only for folders inside the workspace. Here the entry is removed from
  // the registry while its folder stays, and the reply says so with filesDeleted false.
  Reply kept = call("DELETE", "/api/projects/outside", R"({"deleteFiles":true})");
  EXPECT_EQ(data(kept)["filesDeleted"], false);
  EXPECT_TRUE(fs::exists(tree.path("elsewhere/project.json")));
  Reply unsafe = call("DELETE", "/api/projects/cwd", R"({"deleteFiles":true})");
  EXPECT_EQ(message(unsafe), "refusing to delete unsafe project path");
  // The one entry left is cwd: a refused delete keeps both the folder and its registration,
  // whereas outside lost its entry above.
  EXPECT_EQ(ReadProjectRegistry(env)->size(), 1u);
  EXPECT_TRUE(fs::exists(env.WorkDir));
}

TEST_F(RegistryTest, PruningImportAndACorruptFile) {
  created("Gone");
  created("Kept");
  // Without its project.json the folder no longer counts as this project, so the next read drops
  // the entry. The backup count is taken after this step so that the extra one can come only from
  // the pruning.
  fs::remove(tree.path("workspace/gone/project.json"));
  const size_t before = backups();
  auto list = ReadProjectRegistry(env);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "kept");
  EXPECT_EQ(backups(), before + 1);

  // The old location's entries are taken over once; legacy and implicit ones never.
  tree.write("legacy/x", "");
  // Keys are read in both spellings, "id" and "ID". The legacy folder exists but holds no
  // project.json, and the entry old is kept all the same, so pruning does not ask that file of
  // every entry.
  tree.write("cwd/.mirvek-ci/server/projects.json",
             Json{{"projects",
                   {{{"id", "old"}, {"name", "Old"}, {"path", tree.path("legacy")}, {"createdBy", "ui"}},
                    {{"ID", "auto"}, {"Path", tree.path("legacy")}, {"CreatedBy", "legacy-auto"}},
                    {{"ID", "imp"}, {"Path", tree.path("legacy")}, {"implicit", true}}}}}
                 .dump());
  list = ReadProjectRegistry(env);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, "old");

  // A registry that does not parse is an error for each of these requests and is never taken for
  // an empty list. Otherwise the create below would write a fresh file over it and lose entries
  // that could still be repaired by hand.
  tree.write("app/projects.json", "{ broken");
  for (const char* path : {"/api/projects", "/api/projects/kept", "/api/projects/kept/pipelines"}) {
    Reply r = call("GET", path);
    EXPECT_EQ(r.status, 400) << path;
  }
  EXPECT_EQ(call("POST", "/api/projects", R"({"name":"new"})").status, 400);
  EXPECT_EQ(read(tree.path("app/projects.json")), "{ broken");
}

TEST(ProjectFolders, DangerousFoldersAreRefused) {
  TempTree t;
  // The home folder is passed in as an argument, so the results do not depend on the account that
  // runs the test.
  const std::string home = t.path("home");
  t.mkdir("home/sub");
  t.mkdir("normal");
  t.mkdir("area/real");
  t.mkdir("outside");
  t.symlink("/etc", "link-etc");
  // The links in area differ in where they lead. area/real lies within the folder that holds the
  // link and is accepted, both as an absolute and as a relative target. The targets outside, "..",
  // nowhere and home all lie beyond area and are refused, even the one that does not exist.
  t.symlink(t.path("area/real"), "area/link-inside");
  t.symlink("real", "area/link-relative");
  t.symlink(t.path("outside"), "area/link-out");
  t.symlink("..", "area/link-up");
  t.symlink(t.path("nowhere"), "area/link-dangling");
  t.symlink(home, "area/link-home");
  // Paths are normalised before they are judged: "/tmp/../etc/ssl" counts as /etc/ssl,
  // "home/sub/.." as the home folder, and a trailing slash changes nothing. Folders that do not
  // exist yet are judged too, since a new project's folder is checked before it is made.
  const struct {
    std::string path;
    std::string why;  // the start of the reason; "" when allowed
  } cases[] = {
      {"/", "it is the file-system root"},
      {"/etc", "it is a system folder"},
      {"/etc/", "it is a system folder"},
      {"/usr/lib", "it is a system folder"},
      {"/lib64", "it is a system folder"},
      {"/var/tmp/x", "it is a system folder"},
      {"/root", "it is a system folder"},
      {"/proc/self", "it is a system folder"},
      {"/tmp/../etc/ssl", "it is a system folder"},
      {home, "it is the home folder itself"},
      {home + "/", "it is the home folder itself"},
      {home + "/sub/..", "it is the home folder itself"},
      {home + "/sub", ""},
      {home + "/not-yet/made", ""},
      {t.path("link-etc"), "it leads through the symbolic link " + t.path("link-etc")},
      {t.path("link-etc") + "/ssl", "it leads through the symbolic link"},
      {t.path("area/link-out"), "it leads through the symbolic link"},
      {t.path("area/link-up"), "it leads through the symbolic link"},
      {t.path("area/link-dangling"), "it leads through the symbolic link"},
      {t.path("area/link-home"), "it leads through the symbolic link"},
      {t.path("area/link-inside"), ""},
      {t.path("area/link-relative") + "/new", ""},
      {t.path("normal"), ""},
      {t.path("normal/new"), ""},
      {"relative/path", "it is not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<std::string> why = UnsafeProjectFolder(c.path, home);
    if (c.why.empty()) {
      // An empty result means the folder is allowed. Streaming *why is fine here because the
      // message is built only when the expectation fails, and then a reason is present.
      EXPECT_FALSE(why.has_value()) << *why;
    } else {
      ASSERT_TRUE(why.has_value());
      EXPECT_TRUE(why->starts_with(c.why)) << *why;
    }
  }
  // Below a home folder that lies in a system folder, the user's own folders are allowed; the
  // home itself and the rest of that system folder are not.
  EXPECT_FALSE(UnsafeProjectFolder("/root/work", "/root").has_value());
  // The home rule is tried ahead of the system rule: the same "/root" is reported as a system
  // folder in the table above, where the home lies elsewhere.
  EXPECT_EQ(UnsafeProjectFolder("/root", "/root"), "it is the home folder itself");
  EXPECT_EQ(UnsafeProjectFolder("/root/work", "/home/u"), "it is a system folder");
  // With no home folder known, the other rules still hold.
  EXPECT_EQ(UnsafeProjectFolder("/etc", ""), "it is a system folder");
  EXPECT_FALSE(UnsafeProjectFolder(t.path("normal"), "").has_value());
}

TEST_F(RegistryTest, NoSourceBringsInADangerousFolder) {
  tree.mkdir("outside");
  tree.mkdir("cwd/links");
  tree.symlink(tree.path("outside"), "cwd/links/out");
  tree.write("good/x", "");
  const std::string outside = tree.path("outside");
  // Every entry carries "ui" as its creator, so none is skipped for being legacy or implicit and
  // the path alone decides.
  auto entry = [](const std::string& id, const std::string& path) {
    return Json{{"ID", id}, {"Name", id}, {"Path", path}, {"CreatedBy", "ui"}};
  };
  // The old location lists the root, a system folder and a link leading out, beside a good one.
  tree.write("cwd/.mirvek-ci/server/projects.json",
             Json{{"projects",
                   {entry("root", "/"), entry("etc", "/etc"), entry("link", tree.path("cwd/links/out")),
                    entry("good", tree.path("good"))}}}
                 .dump());
  auto list = ReadProjectRegistry(env);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].ID, "good");
  EXPECT_EQ(read(tree.path("app/projects.json")).find("/etc"), std::string::npos);

  // Entries edited into the registry itself are pruned (the backup keeps them) and never used.
  const size_t before = backups();
  tree.write("app/projects.json",
             Json{{"projects", {entry("good", tree.path("good")), entry("link", tree.path("cwd/links/out")),
                                entry("usr", "/usr/lib")}}}
                 .dump());
  list = ReadProjectRegistry(env);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Two entries are pruned in one read, and that read makes a single backup.
  EXPECT_EQ(backups(), before + 1);
  // link and usr were pruned from the registry, etc and root were never taken over from the old
  // location. Requests for any of them fail, and the check after the loop shows that nothing was
  // written through the link before the refusal.
  for (const char* id : {"link", "usr", "etc", "root"}) {
    EXPECT_EQ(call("PATCH", std::string("/api/projects/") + id, R"({"description":"x"})").status, 400) << id;
    Reply made = call("POST", std::string("/api/projects/") + id + "/pipelines",
                      Json{{"name", "p"}, {"template", "basic"}}.dump());
    EXPECT_EQ(made.status, 400) << id << made.body;
  }
  EXPECT_TRUE(fs::is_empty(outside));

  // A projects workspace reached through a link that leads out: nothing is created there.
  env.Paths->DefaultProjectsWorkspace = tree.path("cwd/links/out");
  // The folder is built from the workspace and the slug, giving cwd/links/out/fresh. It is the
  // finished path that is checked, so a default workspace gets no exemption from the link rule.
  Reply refused = call("POST", "/api/projects", R"({"name":"fresh"})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(message(refused).starts_with("project path \"" + tree.path("cwd/links/out/fresh") +
                                           "\" is refused: it leads through the symbolic link"))
      << message(refused);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(RegistryTest, PipelinesFromEveryTemplateValidate) {
  created("Demo");
  Reply go = call("POST", "/api/projects/demo/pipelines", R"({"Name":"My Pipeline","template":"go"})");
  ASSERT_EQ(go.status, 200) << go.body;
  EXPECT_EQ(data(go)["ID"], "my-pipeline");
  EXPECT_EQ(data(go)["File"], "pipelines/my-pipeline/pipeline.yaml");
  EXPECT_EQ(data(go)["Definition"], data(go)["File"]);
  EXPECT_TRUE(fs::is_directory(tree.path("workspace/demo/pipelines/my-pipeline/.mirvek-ci/snapshot-content")));
  // "my_pipeline" slugs to my-pipeline, which is taken. Unlike the message for projects, this one
  // quotes the name as typed.
  Reply dup = call("POST", "/api/projects/demo/pipelines", R"({"name":"my_pipeline"})");
  EXPECT_EQ(message(dup), "Pipeline \"my_pipeline\" already exists. Choose a different name.");
  Reply unknown = call("POST", "/api/projects/demo/pipelines", R"({"name":"u","template":"rust"})");
  EXPECT_EQ(message(unknown), "unknown template \"rust\"");
  EXPECT_EQ(message(call("POST", "/api/projects/demo/pipelines", R"({"name":"  "})")),
            "Pipeline name is required.");

  Json templates = data(call("GET", "/api/templates"))["templates"];
  ASSERT_EQ(templates.size(), 9u);
  EXPECT_EQ(templates[0].dump(),
            R"({"name":"basic","title":"Basic","description":"Simple local pipeline with one stage and one job."})");
  EXPECT_EQ(templates[1]["description"], "Create a local Go pipeline.");
  // The suffix keeps each name clear of the other pipelines here. Validating without a body checks
  // the stored file, so this proves that what each template writes passes the validator.
  for (const Json& t : templates) {
    const std::string name = t["name"].get<std::string>() + "-t";
    ASSERT_EQ(call("POST", "/api/projects/demo/pipelines",
                   Json{{"name", name}, {"template", t["name"]}}.dump()).status, 200);
    Reply v = call("POST", "/api/projects/demo/pipelines/" + name + "/validate");
    ASSERT_EQ(v.status, 200) << v.body;
    EXPECT_EQ(data(v)["valid"], true) << t["name"] << ": " << v.body;
    EXPECT_EQ(data(v)["pipelineFile"], "mirvek-ci.yaml");
  }
  ASSERT_EQ(call("POST", "/api/projects/demo/pipelines", R"({"name":"empty","template":"blank"})").status, 200);
  EXPECT_EQ(data(call("GET", "/api/projects/demo/pipelines/empty/yaml"))["yaml"], kBlankPipeline);
  Json tiles = data(call("GET", "/api/projects/demo/pipelines"))["pipelines"];
  // One my-pipeline, nine from the templates and one empty make eleven; the three refused creates
  // added none.
  EXPECT_EQ(tiles.size(), 11u);
  EXPECT_EQ(tiles[0]["latestStatus"], "unknown");
  EXPECT_EQ(tiles[0]["runCount"], 0);
  // With no runs the key is left out altogether, not sent as null.
  EXPECT_FALSE(tiles[0].contains("latestBuildId"));
}

TEST_F(RegistryTest, NameLinesSavingValidatingAndDeleting) {
  created("Demo");
  const std::string named = "name: Imported\nschema: mirvek/v1\nstages:\n  - name: b\n    jobs:\n"
                            "      - name: j\n        steps:\n          - name: s\n            run: echo hi\n";
  Reply imported = call("POST", "/api/projects/demo/pipelines", Json{{"name", "Mine"}, {"yaml", named}}.dump());
  ASSERT_EQ(imported.status, 200) << imported.body;
  const std::string file = tree.path("workspace/demo/pipelines/mine/pipeline.yaml");
  // Only the leading name line is cut and the rest is kept byte for byte, including the indented
  // names of stages, jobs and steps. The pipeline is called Mine after the request, not Imported
  // after the YAML.
  EXPECT_EQ(read(file), named.substr(std::string("name: Imported\n").size()));
  Reply bad = call("POST", "/api/projects/demo/pipelines", Json{{"name", "Bad"}, {"yaml", "stages: 5\n"}}.dump());
  EXPECT_TRUE(message(bad).starts_with("Imported pipeline is invalid: ")) << bad.body;

  // A name line written by hand is left out of what a read shows, but a read writes nothing: the
  // line moves to a backup at the next save. An indented one stays.
  const std::string handNamed = "name: Hand\n" + read(file);
  tree.write("workspace/demo/pipelines/mine/pipeline.yaml", handNamed);
  Reply opened = call("GET", "/api/projects/demo/pipelines/mine");
  EXPECT_FALSE(data(opened)["yaml"].get<std::string>().starts_with("name:"));
  EXPECT_EQ(data(opened)["name"], "Mine");
  EXPECT_EQ(read(file), handNamed);
  EXPECT_FALSE(fs::exists(tree.path("workspace/demo/pipelines/mine/backups")));
  // One line at most is removed. The name indented with spaces is passed over, the one behind a
  // tab counts as top level and goes, and the later z and w stay because the first match ends the
  // search.
  EXPECT_EQ(RemoveTopLevelYAMLName("a: 1\n  name: x\n\tname: y\nname: z\nname: w"),
            "a: 1\n  name: x\nname: z\nname: w");

  // Inside the raw string \n is two characters, which the JSON parser turns into a line break. The
  // empty stages list fails validation, and without force the save stops there.
  Reply invalid = call("POST", "/api/projects/demo/pipelines/mine/yaml", R"({"yaml":"schema: mirvek/v1\nstages: []\n"})");
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(message(invalid), "validation failed");
  // force stores the text despite the failed validation but does not hide it: the reply still
  // reports valid as false.
  Reply forced = call("POST", "/api/projects/demo/pipelines/mine/yaml",
                      R"({"yaml":"schema: mirvek/v1\nstages: []\n","force":true})");
  ASSERT_EQ(forced.status, 200) << forced.body;
  EXPECT_EQ(data(forced)["validation"]["valid"], false);
  EXPECT_EQ(read(file), "schema: mirvek/v1\nstages: []\n");
  const fs::path backups = tree.path("workspace/demo/pipelines/mine/backups");
  // Exactly one backup, holding the hand-named text: the rejected save neither made a backup nor
  // touched the file, and the forced one kept what it was about to replace.
  ASSERT_EQ(std::distance(fs::directory_iterator(backups), fs::directory_iterator{}), 1);
  EXPECT_EQ(read(fs::directory_iterator(backups)->path().string()), handNamed);
  Reply stored = call("POST", "/api/projects/demo/pipelines/mine/validate");
  EXPECT_EQ(data(stored)["valid"], false);
  EXPECT_FALSE(data(stored)["errors"].empty());
  EXPECT_EQ(call("PUT", "/api/projects/demo/pipelines/mine/yaml", "{}").status, 405);
  EXPECT_EQ(call("PATCH", "/api/projects/demo/pipelines/mine").status, 405);

  // "Mine" finds the pipeline mine, so pipeline identifiers in the address are slugged, while
  // project identifiers must match exactly.
  Reply gone = call("DELETE", "/api/projects/demo/pipelines/Mine");
  EXPECT_EQ(data(gone).dump(), R"({"id":"mine"})");
  EXPECT_FALSE(fs::exists(tree.path("workspace/demo/pipelines/mine")));
  EXPECT_EQ(message(call("DELETE", "/api/projects/demo/pipelines/mine")), "pipeline \"mine\" not found");
}

TEST_F(RegistryTest, HandEditedEntriesStayInsideTheirProject) {
  Project p = created("Demo");
  tree.write("secret.yaml", "schema: mirvek/v1\n");
  // The link inside the project points at the root of the test tree, so "link/secret.yaml" leaves
  // the project without containing "..". The other two cases leave by climbing up and by an
  // absolute path.
  fs::create_symlink(tree.path("."), tree.path("workspace/demo/link"));
  for (const char* file : {"../../secret.yaml", "/etc/passwd", "link/secret.yaml"}) {
    LocalPipelineRegistry reg;
    // The same path goes into both file positions of the entry, so the lookup cannot fall back on
    // a good one.
    reg.Pipelines.push_back({"evil", "Evil", file, "pipelines/evil", file, "t", "ui"});
    ASSERT_TRUE(WritePipelineRegistry(p, reg));
    EXPECT_EQ(ResolveProjectPipeline("evil", p).error().message(), "pipeline \"evil\" not found") << file;
    EXPECT_EQ(call("GET", "/api/projects/demo/pipelines/evil").status, 400) << file;
    // The reply does not matter here. What counts is that a delete driven by the edited entry does
    // not remove the file outside the project.
    call("DELETE", "/api/projects/demo/pipelines/evil");
    EXPECT_TRUE(fs::exists(tree.path("secret.yaml"))) << file;
  }
}

TEST_F(RegistryTest, RunListingTilesAndLogReferences) {
  Project p = created("Demo");
  ASSERT_EQ(call("POST", "/api/projects/demo/pipelines", R"({"name":"ci","template":"basic"})").status, 200);
  const store::Store st = store::New(tree.path("workspace/demo/pipelines/ci/.mirvek-ci"));
  for (const char* id : {"20250101-000000.000000001", "20250102-000000.000000001"}) {
    store::Build b;
    b.BuildID = id;
    b.Status = "success";
    // Builds the start time from the identifier: the first four characters give 2025 and the
    // eighth is the last digit of the day, so "20250102-..." becomes 2025-01-02T00:00:00Z.
    b.StartedAt = *ParseRFC3339(std::string(id).substr(0, 4) + "-01-0" + id[7] + "T00:00:00Z");
    b.Duration = "1s";
    ASSERT_TRUE(st.SaveBuild(b));
  }
  // Three things the listing must pass over without failing: an extension in capitals, a file that
  // does not parse and a folder with a matching name. Only the two saved builds remain.
  tree.write("workspace/demo/pipelines/ci/.mirvek-ci/builds/x.JSON", "{}");
  tree.write("workspace/demo/pipelines/ci/.mirvek-ci/builds/broken.json", "{");
  tree.mkdir("workspace/demo/pipelines/ci/.mirvek-ci/builds/dir.json");
  auto runs = ListPipelineBuilds("ci", p);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  // The newest run comes first. PipelineID was not set on the saved builds, so the listing fills
  // it in from the pipeline it was asked about.
  EXPECT_EQ((*runs)[0].BuildID, "20250102-000000.000000001");
  EXPECT_EQ((*runs)[0].PipelineID, "ci");
  Json tile = PipelineTile(*ResolveProjectPipeline("ci", p), *runs);
  EXPECT_EQ(tile["latestBuildId"], "20250102-000000.000000001");
  EXPECT_EQ(tile["runCount"], 2);

  auto paths = ResolvePipelineRuntimePaths("ci", p);
  ASSERT_TRUE(paths);
  // A relative reference is resolved against the data root, and an absolute one is accepted only
  // if it lies inside it. Neither log file was created, so resolving does not require the file to
  // exist.
  EXPECT_EQ(*ResolvePipelineLogPath("logs/a.log", *paths), paths->DataRoot + "/logs/a.log");
  EXPECT_EQ(*ResolvePipelineLogPath(paths->DataRoot + "/logs/b.log", *paths), paths->DataRoot + "/logs/b.log");
  EXPECT_EQ(ResolvePipelineLogPath("../../x.log", *paths).error().message(), "invalid pipeline log reference");
  EXPECT_EQ(ResolvePipelineLogPath("/etc/passwd", *paths).error().message(), "invalid pipeline log reference");
  EXPECT_EQ(ResolvePipelineLogPath("", *paths).error().message(), "log file is not recorded for this run");
}

TEST_F(RegistryTest, AtomicWritesLeaveNoTemporaryFile) {
  // The rename over a folder fails after the temporary file was written: nothing of it stays.
  tree.write("dir/reg.json/inside", "old");
  // reg.json is a folder with something in it, so no file can be renamed onto it.
  EXPECT_FALSE(WriteAtomicFile(tree.path("dir/reg.json"), "new", 0644));
  EXPECT_EQ(read(tree.path("dir/reg.json/inside")), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.path("dir")), fs::directory_iterator{}), 1);

  const std::string target = tree.write("dir/other.json", "old");
  ASSERT_TRUE(WriteAtomicFile(target, "new", 0640));
  EXPECT_EQ(read(target), "new");
  struct stat st {};
  ::stat(target.c_str(), &st);
  // st_mode also holds the file type, so the mask keeps just the permission bits. The requested
  // mode must reach the finished file, not the mode of the file it replaced.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Two entries, the reg.json folder from above and other.json: the successful write leaves no
  // temporary file either.
  EXPECT_EQ(std::distance(fs::directory_iterator(tree.path("dir")), fs::directory_iterator{}), 2);
}

TEST_F(RegistryTest, ImportAnalysisReadsABoundedBody) {
  Reply ok = call("POST", "/api/migrations/analyze",
                  Json{{"sourceSystem", "github"}, {"content", "on: push\njobs:\n  b:\n    runs-on: x\n    steps:\n      - run: echo hi\n"}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_TRUE(data(ok).is_object());
  // The content alone is as long as the limit, so the JSON around it is enough to push the body
  // over.
  std::string big = Json{{"sourceSystem", "github"}, {"content", std::string(kMaxMigrationBody, 'x')}}.dump();
  Reply over = call("POST", "/api/migrations/analyze", big);
  EXPECT_EQ(over.status, 400);
  EXPECT_TRUE(message(over).starts_with("Invalid migration request: ")) << message(over);
  EXPECT_EQ(call("GET", "/api/migrations/analyze").status, 405);
}

}  // namespace
}  // namespace vrk::server
