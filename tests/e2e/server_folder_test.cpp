// A folder of the user's own as a project: `vrk serve` in a folder with a pipeline file shows it
// first, with the runs `vrk run` made there, and the two share one history both ways; a run of the
// command line is followed live and cancelled from the server as Ctrl-C would; one run per
// pipeline holds across both; other folders are added by path under the safety rules, their files
// saved byte for byte, and removing one from the list leaves the folder alone.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/server_harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* kQuickPipeline =
    "schema: mirvek/v1\n"
    "name: quick\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: compile\n"
    "        steps:\n"
    "          - name: hello\n"
    "            run: echo hello from the folder\n";

// Prints a line, then waits in a child that only a cancel ends. Its processes carry `mark` in
// their environment, so survivors can be found whoever started the run.
std::string longPipeline(const std::string& mark) {
  return "schema: mirvek/v1\n"
    "name: long\n"
    "env:\n"
    "  VRK_E2E_FOLDER_MARK: " + mark + "\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: wait\n"
    "        steps:\n"
    "          - name: nap\n"
    "            run: |\n"
    "              echo first line of the step\n"
    "              sleep 1000 &\n"
    "              wait\n";
}

const std::string kRuns = "/api/projects/project/pipelines/mirvek-ci/runs";

json data(const HttpReply& r) { return r.json()["data"]; }

std::string errorText(const HttpReply& r) { return r.json()["error"].value("message", ""); }

// The folder's runs as the server lists them.
json listRuns(const ServerProcess& srv) { return data(srv.Get(kRuns))["runs"]; }

json runRecord(const ServerProcess& srv, const std::string& id) {
  return data(srv.Get(kRuns + "/" + id));
}

// Waits for the newest run of the folder to say "running"; its id ("" when none did).
std::string waitRunning(const ServerProcess& srv) {
  std::string id;
  Eventually([&] {
    json runs = listRuns(srv);
    if (!runs.is_array() || runs.empty() || runs[0].value("status", "") != "running") return false;
    id = runs[0].value("build_id", "");
    return true;
  });
  return id;
}

json waitFinished(const ServerProcess& srv, const std::string& id) {
  json rec;
  Eventually([&] {
    rec = runRecord(srv, id);
    const std::string s = rec.value("status", "");
    return s == "success" || s == "failed" || s == "cancelled";
  });
  return rec;
}

TEST(ServeFolder, TheServedFolderIsTheFirstProjectAndSharesOneHistoryWithTheCommandLine) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kQuickPipeline);
  RunResult cli = sb.run({"run"});
  ASSERT_EQ(cli.status, 0) << Describe(cli);
  const std::string cliBuild = LineValue(cli.out, "Build ID");

  ServerProcess srv(sb, {"--open"});
  ASSERT_TRUE(srv.up()) << srv.err();
  srv.Post("/api/projects", R"({"name":"Other"})");
  json projects = data(srv.Get("/api/projects"))["projects"];
  ASSERT_EQ(projects.size(), 2u);
  EXPECT_EQ(projects[0]["id"], "project");
  EXPECT_EQ(projects[0]["path"], sb.project());
  EXPECT_TRUE(projects[0].value("folder", false));
  EXPECT_TRUE(projects[0].value("current", false));
  EXPECT_NE(srv.out().find("/#/projects/project in your browser."), std::string::npos) << srv.out();

  // The command line's run, with the node log of its step.
  json runs = listRuns(srv);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["build_id"], cliBuild);
  const std::string step = runs[0]["stages"][0]["jobs"][0]["steps"][0]["id"];
  json log = data(srv.Get(kRuns + "/" + cliBuild + "/logs?nodeId=" + step));
  EXPECT_EQ(log.value("scope", ""), "node");
  EXPECT_NE(log.value("content", "").find("hello from the folder"), std::string::npos) << log.dump();

  // A run started here is in the command line's history, with its log where `vrk logs` looks.
  json started = data(srv.Post("/api/projects/project/pipelines/mirvek-ci/run", "{}"));
  const std::string uiBuild = started.value("buildId", "");
  ASSERT_FALSE(uiBuild.empty());
  EXPECT_EQ(waitFinished(srv, uiBuild).value("status", ""), "success");
  RunResult history = sb.run({"history"});
  EXPECT_NE(history.out.find(uiBuild), std::string::npos) << Describe(history);
  EXPECT_NE(history.out.find(cliBuild), std::string::npos) << Describe(history);
  RunResult logs = sb.run({"logs", uiBuild});
  EXPECT_EQ(logs.status, 0) << Describe(logs);
  EXPECT_NE(logs.out.find("hello from the folder"), std::string::npos) << Describe(logs);
}

TEST(ServeFolder, ACommandLineRunIsFollowedLiveAndCancelledFromTheServerLikeCtrlC) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", longPipeline(sb.root()));
  const std::string marker = "VRK_E2E_FOLDER_MARK=" + sb.root();
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();

  auto cli = std::async(std::launch::async, [&] { return sb.run({"run"}, std::chrono::seconds(60)); });
  const std::string id = waitRunning(srv);
  ASSERT_FALSE(id.empty());
  // Live: the step's own log has its first line while the run goes on.
  const std::string step = runRecord(srv, id)["stages"][0]["jobs"][0]["steps"][0]["id"];
  EXPECT_TRUE(Eventually([&] {
    return data(srv.Get(kRuns + "/" + id + "/logs?nodeId=" + step)).value("content", "").find(
               "first line of the step") != std::string::npos;
  }));

  EXPECT_FALSE(ProcessesWith(marker).empty()) << "the step's processes are not found by their mark";
  // The server refuses a second run of the same pipeline, naming the running build.
  HttpReply refused = srv.Post("/api/projects/project/pipelines/mirvek-ci/run", "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(errorText(refused).find("(build " + id + ")"), std::string::npos) << refused.body;

  // Asked twice, as two open pages would: both answered, and `vrk` still settles its run itself
  // (a second interrupt would make it end at once).
  for (int i = 0; i < 2; ++i) {
    HttpReply cancel = srv.Post(kRuns + "/" + id + "/cancel", "{}");
    ASSERT_TRUE(cancel.json().value("ok", false)) << cancel.body;
    EXPECT_TRUE(data(cancel).value("cancelRequested", false));
  }
  RunResult ended = cli.get();
  EXPECT_EQ(ended.status, 130) << Describe(ended);
  EXPECT_TRUE(SurvivorsWith(marker, std::chrono::seconds(2)).empty()) << "a step's process survived";
  json rec = runRecord(srv, id);
  EXPECT_EQ(rec.value("status", ""), "cancelled");
  EXPECT_EQ(rec.value("error", ""), "Run cancelled.");

  // The other way round: while the server runs it, `vrk run` refuses, naming that build.
  const std::string uiBuild =
      data(srv.Post("/api/projects/project/pipelines/mirvek-ci/run", "{}")).value("buildId", "");
  ASSERT_FALSE(uiBuild.empty());
  EXPECT_EQ(waitRunning(srv), uiBuild);
  RunResult second = sb.run({"run"});
  EXPECT_EQ(second.status, 1) << Describe(second);
  EXPECT_NE(second.err.find("a run is already queued or running for this pipeline (build " + uiBuild + ")"),
            std::string::npos)
      << Describe(second);
  ASSERT_TRUE(srv.Post(kRuns + "/" + uiBuild + "/cancel", "{}").json().value("ok", false));
  EXPECT_EQ(waitFinished(srv, uiBuild).value("status", ""), "cancelled");
  EXPECT_TRUE(SurvivorsWith(marker, std::chrono::seconds(2)).empty());
  // Once it has ended the command line runs again.
  sb.write("mirvek-ci.yaml", kQuickPipeline);
  EXPECT_EQ(sb.run({"run"}).status, 0);
}

TEST(ServeFolder, FoldersAreAddedUnderTheSafetyRulesSavedByteForByteAndNeverDeleted) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  const std::string home = sb.root() + "/home";
  const std::string mine = home + "/src/app";
  fs::create_directories(mine + "/.mirvek-ci/pipelines");
  fs::create_directories(home + "/empty");
  fs::create_symlink("/etc", home + "/etc-link");
  auto writeFile = [](const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  };
  writeFile(mine + "/mirvek-ci.yaml", kQuickPipeline);
  writeFile(mine + "/.mirvek-ci/pipelines/deploy.yaml", kQuickPipeline);
  writeFile(mine + "/.mirvek-ci/pipelines/Not A Slug.yaml", kQuickPipeline);

  struct Refusal {
    std::string path, message;
  };
  for (const Refusal& c : std::vector<Refusal>{
           {"/", "is refused: it is the file-system root"},
           {"/etc", "is refused: it is a system folder"},
           {home, "is refused: it is the home folder itself"},
           {home + "/etc-link", "leads through the symbolic link"},
           {"src/app", "is not a full path"},
           {home + "/missing", "does not exist"},
           {mine + "/mirvek-ci.yaml", "is not a folder"},
       }) {
    HttpReply r = srv.Post("/api/folders", json{{"path", c.path}}.dump());
    EXPECT_EQ(r.status, 400) << c.path;
    EXPECT_NE(errorText(r).find(c.message), std::string::npos) << c.path << ": " << r.body;
  }

  HttpReply added = srv.Post("/api/folders", json{{"path", "~/src/app"}}.dump());
  ASSERT_EQ(added.status, 200) << added.body;
  const std::string id = data(added).value("id", "");
  EXPECT_EQ(data(added).value("path", ""), mine);
  HttpReply again = srv.Post("/api/folders", json{{"path", mine}}.dump());
  EXPECT_NE(errorText(again).find("is already the project"), std::string::npos) << again.body;

  json pipelines = data(srv.Get("/api/projects/" + id + "/pipelines"))["pipelines"];
  ASSERT_EQ(pipelines.size(), 2u) << pipelines.dump();
  EXPECT_EQ(pipelines[0]["id"], "mirvek-ci");
  EXPECT_EQ(pipelines[1]["id"], "deploy");
  EXPECT_EQ(pipelines[1]["file"], ".mirvek-ci/pipelines/deploy.yaml");

  // Saved as sent, name line and all, and the command line runs exactly that.
  const std::string edited = std::string(kQuickPipeline) + "          - name: saved\n            run: echo saved from the editor\n";
  HttpReply saved = srv.Post("/api/projects/" + id + "/pipelines/mirvek-ci/yaml", json{{"yaml", edited}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(ReadText(mine + "/mirvek-ci.yaml"), edited);
  EXPECT_EQ(data(srv.Get("/api/projects/" + id + "/pipelines/mirvek-ci/yaml")).value("yaml", ""), edited);
  RunResult ran = sb.exec({"/bin/sh", "-c", "cd \"$0\" && \"$1\" run", mine, VrkBinary()});
  EXPECT_EQ(ran.status, 0) << Describe(ran);
  EXPECT_NE(ran.out.find("saved from the editor"), std::string::npos) << Describe(ran);

  // Removing it, even asking for its files to go, leaves the folder; it is suggested again.
  HttpReply removed = srv.Delete("/api/projects/" + id, R"({"deleteFiles":true})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_FALSE(data(removed).value("filesDeleted", true));
  EXPECT_EQ(ReadText(mine + "/mirvek-ci.yaml"), edited);
  EXPECT_TRUE(fs::exists(mine + "/.mirvek-ci/pipelines/deploy.yaml"));
  EXPECT_FALSE(fs::is_empty(mine + "/.mirvek-ci/builds"));
  json suggestions = data(srv.Get("/api/folders"))["suggestions"];
  ASSERT_FALSE(suggestions.empty());
  EXPECT_EQ(suggestions[0]["path"], mine);
}

}  // namespace
}  // namespace vrk::e2e
