// The server's working folder as its current project, as a client of `vrk serve` sees it: a run in
// the foreground of the request with its output masked and kept out of the server's own output,
// the data folder's runs listed and deleted, and a foreground run cancelled when the server stops.
#include <signal.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/server_harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Shared by the first two tests. Its step prints three kinds of line: the value of a parameter
// declared secret, a literal that is written in the script and declared nowhere, and a plain line
// that has to survive the masking. deploy_key has no default here, so both tests pass a value.
const char* kSecretive =
    "schema: mirvek/v1\n"
    "name: secretive\n"
    "parameters:\n"
    "  - name: deploy_key\n"
    "    secret: true\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: show\n"
    "        steps:\n"
    "          - name: echo\n"
    "            run: |\n"
    "              echo \"key is ${params.deploy_key}\"\n"
    "              echo \"api_token=literal-xyz\"\n"
    "              echo visible-line\n";

TEST(ServeCurrent, RunInTheForegroundMasksItsOutputAndKeepsItOffTheServerOutput) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kSecretive);
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();

  // The reply comes once the run is over, so status, output and build ID are all read from this
  // one answer without polling.
  HttpReply r = srv.Post("/api/run", json{{"params", {{"deploy_key", "s3cr3t-value"}}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const json d = r.json()["data"];
  const std::string output = d.value("output", "");
  EXPECT_NE(output.find("visible-line"), std::string::npos) << output;
  // Only the value is replaced: the name api_token stays readable.
  EXPECT_NE(output.find("api_token=****"), std::string::npos) << output;
  EXPECT_EQ(output.find("s3cr3t-value"), std::string::npos) << output;
  EXPECT_EQ(output.find("literal-xyz"), std::string::npos) << output;
  EXPECT_EQ(d["status"], "success");
  const std::string build = d.value("buildID", "");
  ASSERT_FALSE(build.empty()) << r.body;
  EXPECT_NE(output.find("Build succeeded: " + build), std::string::npos) << output;
  EXPECT_TRUE(fs::exists(sb.path(".mirvek-ci/builds/" + build + ".json")));

  HttpReply unknown = srv.Post("/api/run", R"({"params":{"nope":"x"}})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"]["message"], "Unknown parameter: nope");

  // visible-line is looked for as well as the secret, because output that leaked after masking
  // would pass a check for the secret alone.
  for (const std::string& text : {srv.out(), srv.err()}) {
    EXPECT_EQ(text.find("visible-line"), std::string::npos) << text;
    EXPECT_EQ(text.find("Build succeeded"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cr3t-value"), std::string::npos) << text;
  }
}

TEST(ServeCurrent, RunsAreListedAndDeletedOnce) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kSecretive);
  // A run of the command line in the same folder is a run of the server's current project.
  RunResult cli = sb.run({"run", "--param", "deploy_key=x"});
  ASSERT_EQ(cli.status, 0) << cli.out << cli.err;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();

  // The run ended before the server started, so the list has to come from what the command line
  // left in the folder.
  const json runs = srv.Get("/api/runs").json()["data"]["runs"];
  ASSERT_EQ(runs.size(), 1u) << runs;
  const std::string build = runs[0]["build_id"];

  HttpReply first = srv.Delete("/api/runs/" + build);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["data"]["buildID"], build);
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci/builds/" + build + ".json")));
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci/logs/" + build + ".log")));
  // Comparing with json::array() also pins the form of an empty list: it is [], and null would
  // fail.
  EXPECT_EQ(srv.Get("/api/runs").json()["data"]["runs"], json::array());

  // A run that no longer exists is not found.
  HttpReply second = srv.Delete("/api/runs/" + build);
  EXPECT_EQ(second.status, 404);
  EXPECT_EQ(second.json()["error"]["message"], "build \"" + build + "\" does not exist");
}

TEST(ServeCurrent, StoppingTheServerCancelsAForegroundRun) {
  Sandbox sb;
  const std::string mark = "VRK_E2E_CURRENT_STOP";
  // Processes started in the sandbox inherit this variable. The sandbox's own root as its value
  // keeps them apart from those of other tests.
  sb.setEnv(mark, sb.root());
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: nap\n"
           "stages:\n"
           "  - name: s\n"
           "    jobs:\n"
           "      - name: j\n"
           "        steps:\n"
           "          - name: nap\n"
           "            run: |\n"
           "              touch started\n"
           "              sleep 1000\n");
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  HttpReply reply;
  // The POST blocks until the run ends, so it needs its own thread. That thread writes reply,
  // which may be read only after the join below.
  std::jthread request([&] { reply = srv.Post("/api/run", "{}"); });
  // The step creates this file just before it sleeps, so the signal arrives while the run is
  // really in progress.
  ASSERT_TRUE(Eventually([&] { return fs::exists(sb.path("started")); })) << srv.err();

  srv.Signal(SIGTERM);
  // 15 seconds is far below the step's sleep of 1000, so an exit in time means the run was cut
  // short and not waited for.
  EXPECT_EQ(srv.Wait(std::chrono::seconds(15)), 0) << srv.err();
  request.join();
  EXPECT_EQ(reply.json()["error"]["message"], "Run cancelled.") << reply.body;
  std::vector<std::string> records;
  // The cancelled reply is checked only for its message, so the record is found by reading the
  // whole folder, which must hold exactly one.
  for (const auto& e : fs::directory_iterator(sb.path(".mirvek-ci/builds"))) {
    records.push_back(ReadText(e.path().string()));
  }
  ASSERT_EQ(records.size(), 1u);
  const json rec = json::parse(records[0]);
  EXPECT_EQ(rec["status"], "cancelled");
  EXPECT_EQ(rec["error"], "Run cancelled.");
  std::vector<int> left;
  // The result is ignored because left carries the verdict: it is refilled on each poll and ends
  // up holding the last scan.
  Eventually(
      [&] {
        left.clear();
        for (int pid : ProcessesWith(mark + "=" + sb.root())) {
          // The server was started from the sandbox too and can carry the mark itself; only other
          // processes count as leftovers.
          if (pid != srv.pid()) left.push_back(pid);
        }
        return left.empty();
      },
      std::chrono::seconds(3));
  EXPECT_TRUE(left.empty()) << left.size() << " processes left";
  // Runs after the check, so a failing test still does not leave its sleep behind.
  KillAll(left);
}

}  // namespace
}  // namespace vrk::e2e
