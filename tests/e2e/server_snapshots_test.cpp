// Build snapshots as a client of `vrk serve` sees them: two runs of a managed pipeline leave two
// snapshots that the list, the latest comparison and its file difference show, and identifiers or
// paths that try to leave their folder are refused without reaching a file.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/server_harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The only step echoes a word and writes nothing to the folder, so the differences between two
// snapshots come from the files the test writes itself.
const char kQuickPipeline[] =
    "schema: mirvek/v1\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: main\n"
    "        steps:\n"
    "          - name: hello\n"
    "            run: echo hello\n";

// Missing parent folders are made first, since an ofstream does not create them. The temporary
// stream closes at the end of the statement, so the text is on disk before the next request starts
// a run.
void writeText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Starts a run of "snap" and waits until it has ended; its build id.
std::string runToEnd(const ServerProcess& srv) {
  // 202 says the run was accepted, not that it has ended, which is why the status is polled below.
  HttpReply started = srv.Post("/api/projects/demo/pipelines/snap/run");
  EXPECT_EQ(started.status, 202) << started.body;
  const std::string id = started.json()["data"].value("buildId", "");
  std::string status;
  // Any of the three final states ends the wait, so a failed run is reported at once and not after
  // 60 seconds. The status lives outside the lambda to keep the last value seen for the check that
  // follows.
  Eventually(
      [&] {
        status = srv.Get("/api/projects/demo/pipelines/snap/runs/" + id).json()["data"].value("status", "");
        return status == "success" || status == "failed" || status == "cancelled";
      },
      std::chrono::seconds(60));
  EXPECT_EQ(status, "success") << id;
  return id;
}

TEST(ServeSnapshots, TwoRunsCompareAndBadInputReachesNothing) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  ASSERT_EQ(srv.Post("/api/projects", json{{"name", "demo"}}.dump()).status, 200);
  ASSERT_EQ(srv.Post("/api/projects/demo/pipelines",
                     json{{"name", "snap"}, {"yaml", kQuickPipeline}}.dump())
                .status,
            200);
  // The pipeline's folder on the server's disk. The test edits files here directly, while the
  // requests go through the URL in base.
  const fs::path dir = fs::path(sb.root()) / "workspace/demo/pipelines/snap";
  const std::string base = "/api/projects/demo/pipelines/snap/snapshots";

  writeText(dir / "notes.txt", "alpha\nbeta\ngamma\n");
  const std::string first = runToEnd(srv);
  // One snapshot has nothing to be compared with, and the server answers 409 until a second run
  // has ended.
  EXPECT_EQ(srv.Get(base + "/compare/latest").status, 409);
  // One of three lines changes and one file is new, which gives the modified and added entries
  // checked below.
  writeText(dir / "notes.txt", "alpha\nBETA\ngamma\n");
  writeText(dir / "extra.txt", "new\n");
  const std::string second = runToEnd(srv);

  const json list = srv.Get(base).json()["data"];
  EXPECT_EQ(list["eligibleCount"], 2) << list.dump();
  // This must stop the test, because indexing a const json array past its end is undefined.
  ASSERT_EQ(list["snapshots"].size(), 2u);
  // Newest first. A run's snapshot carries the build id of that run, so the ids from runToEnd can
  // be compared directly.
  EXPECT_EQ(list["snapshots"][0]["snapshot_id"], second);
  EXPECT_EQ(list["snapshots"][1]["snapshot_id"], first);
  EXPECT_EQ(list["snapshots"][0]["run_status"], "success");

  const json latest = srv.Get(base + "/compare/latest").json()["data"];
  // A comparison id is the older snapshot, two dots, then the newer one.
  const std::string comparison = first + ".." + second;
  EXPECT_EQ(latest["comparisonId"], comparison) << latest.dump().substr(0, 400);
  EXPECT_EQ(latest["summary"]["modified_files"], json::parse(R"(["notes.txt"])"));
  EXPECT_EQ(latest["summary"]["added_files"], json::parse(R"(["extra.txt"])"));
  EXPECT_EQ(latest["newerRun"]["buildId"], second);

  HttpReply diff = srv.Get(base + "/compare/latest/files/diff?comparisonId=" + comparison +
                           "&path=notes.txt");
  ASSERT_EQ(diff.status, 200) << diff.body;
  EXPECT_EQ(diff.json()["data"]["kind"], "text");
  // A changed line counts on both sides: beta is the one deletion and BETA the one addition.
  EXPECT_EQ(diff.json()["data"]["additions"], 1);
  EXPECT_EQ(diff.json()["data"]["deletions"], 1);

  // A secret outside the pipeline folder that a way out would show.
  writeText(fs::path(sb.root()) / "workspace/demo/secret.txt", "do not show\n");
  // The link sits inside the pipeline folder but leads to its parent, so up/secret.txt holds no
  // dot-dot and still names the secret.
  fs::create_symlink(fs::path(sb.root()) / "workspace/demo", dir / "up");
  const std::string longId(10000, 'a');
  std::vector<std::string> paths;
  // Parent folders plain and percent-encoded, an encoded slash, NUL and backslash, a hidden name
  // and an overlong id. Each one is tried in every place a request takes an id, and also as a file
  // path.
  for (const std::string& id : {std::string(".."), std::string("%2e%2e"), std::string("..%2f..%2fbuilds%2f") + first,
                                std::string("x%00y"), std::string("a%5cb"), std::string(".hidden"), longId}) {
    paths.push_back(base + "/" + id);
    paths.push_back(base + "/compare?from=" + id + "&to=current");
    paths.push_back(base + "/compare?from=" + first + "&to=" + id);
    paths.push_back(base + "/diff-file?from=" + first + "&to=current&path=" + id);
    paths.push_back(base + "/compare/latest/files/diff?comparisonId=" + id + "&path=notes.txt");
  }
  for (const std::string& path : {std::string("..%2fsecret.txt"), std::string("up%2fsecret.txt"),
                                  std::string("%2fetc%2fpasswd"), std::string("notes.txt%00x")}) {
    // The ids stay fixed here, so only the path varies.
    paths.push_back(base + "/diff-file?from=current&to=current&path=" + path);
    paths.push_back(base + "/compare/latest/files/diff?comparisonId=" + comparison + "&path=" + path);
  }
  for (const std::string& path : paths) {
    // Seven ids in five places and four paths in two make 43 targets, each sent with both methods.
    // DELETE is included so that a bad id cannot remove a file either.
    for (const std::string method : {"GET", "DELETE"}) {
      HttpReply r = srv.Send(method, path, "", method == "DELETE" ? std::map<std::string, std::string>{
                                                     {"Content-Type", "application/json"}}
                                                 : std::map<std::string, std::string>{});
      // 414: a request line longer than the server reads at all.
      EXPECT_TRUE(r.status == 400 || r.status == 404 || r.status == 405 ||
                  (r.status == 414 && path.find(longId) != std::string::npos))
          << method << " " << path.substr(0, 120) << " " << r.status << " " << r.body.substr(0, 200);
      EXPECT_EQ(r.body.find("do not show"), std::string::npos) << path.substr(0, 120);
    }
  }
  // The records of both runs must have survived all the DELETE requests, on disk and in the list.
  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(fs::exists(dir / ".mirvek-ci/snapshots" / (id + ".json"))) << id;
    EXPECT_TRUE(fs::exists(dir / ".mirvek-ci/builds" / (id + ".json"))) << id;
  }
  EXPECT_EQ(srv.Get(base).json()["data"]["eligibleCount"], 2);
}

}  // namespace
}  // namespace vrk::e2e
