// Identifiers as a hostile client sends them: every route that takes a project, pipeline, build,
// node or snapshot id is given ids that try to leave their folder, name a folder, or simply do not
// have the shape ids have, and nothing on disk may change; and a registry of the old location that
// lists dangerous folders brings none of them in.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "e2e/harness.h"
#include "e2e/server_harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A run of this ends by itself and leaves out.txt as an artifact, the path that the diff requests
// of the sweep ask for. It has no name line; the first test appends one for the copy in the
// working folder.
const char kQuick[] =
    "schema: mirvek/v1\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: main\n"
    "        steps:\n"
    "          - name: hello\n"
    "            run: echo hello > out.txt\n"
    "            artifacts:\n"
    "              - out.txt\n";

// The step creates the file started before it sleeps, so a test can see that it is really running.
// The 300 seconds outlast each wait in the test, so the run stays active until it is cancelled.
const char kNap[] =
    "schema: mirvek/v1\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: main\n"
    "        steps:\n"
    "          - name: nap\n"
    "            run: |\n"
    "              touch started\n"
    "              sleep 300\n";

// Every file, folder and link below `root` (names, kinds, content digests and link targets), in
// order, leaving out the server's own event log (and the folders made for it), which every
// request adds to.
std::vector<std::string> treeListing(const fs::path& root) {
  std::vector<std::string> lines;
  // The iterator does not descend into links to folders by default, so a link out of the sandbox
  // is listed but not walked.
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    // Worked out from the path text alone, without resolving links, so an entry is listed under
    // the name it has in the tree.
    const std::string rel = p.lexically_relative(root).string();
    // (serve.out and serve.err: what the harness keeps of the server's output.)
    if (rel == "appdata" || rel.starts_with("appdata/logs") || rel == "serve.out" || rel == "serve.err") {
      // Skips this entry only, not what lies below it: the walk still enters appdata, so a new
      // appdata/projects.json would show up in the listing.
      continue;
    }
    // Has to come before the folder test, which follows links and would list a link to a folder as
    // a folder.
    if (it->is_symlink()) {
      lines.push_back("link " + rel + " -> " + fs::read_symlink(p).string());
    } else if (it->is_directory()) {
      lines.push_back("dir " + rel);
    } else {
      // The line depends on content, not on times, so a file rewritten with the same bytes counts
      // as unchanged. A file that cannot be read still gets a line, so its appearing or vanishing
      // is noticed.
      auto digest = Sha256File(p.string());
      lines.push_back("file " + rel + " " + (digest ? *digest : "unreadable"));
    }
  }
  // Directory order is unspecified; unsorted, two listings of the same tree could differ.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// One digest of treeListing.
std::string treeDigest(const fs::path& root) {
  Sha256 all;
  // The line feed marks where an entry ends, so that the same characters split differently between
  // entries give another digest.
  for (const std::string& l : treeListing(root)) all.Update(l + "\n");
  return all.HexDigest();
}

// Sets up one finished run and one active run, takes a digest of the sandbox, sends each bad id to
// each route, and takes the digest again. After that it uses real ids to show that the refusals
// have not disturbed normal work.
TEST(ServeIds, NoBadIdOnAnyRouteAnswersSuccessOrTouchesAFile) {
  Sandbox sb;
  // The working folder's own pipeline with one finished run, for the current-project routes.
  sb.write("mirvek-ci.yaml", std::string(kQuick) + "name: local\n");
  // Done before the server starts, so the /api/runs and /api/builds routes have a real run of the
  // working folder behind them.
  RunResult local = sb.run({"run"});
  ASSERT_EQ(local.status, 0) << Describe(local);
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  createPipeline(srv, sb, "quick", kQuick);
  const std::string done = startRun(srv, "quick");
  // The run has to be finished before the digest is taken, because a run in progress still writes
  // files. Its id also serves as the valid half of some requests below.
  ASSERT_EQ(waitTerminal(srv, "quick", done)["status"], "success");
  const fs::path napDir = createPipeline(srv, sb, "nap", kNap);
  const std::string active = startRun(srv, "nap");
  // Waits until the step itself has begun: from then on it only sleeps, so the tree has settled
  // when the digest is taken.
  ASSERT_TRUE(Eventually([&] { return fs::exists(napDir / "started"); })) << srv.err();
  ASSERT_EQ(record(srv, "nap", active)["status"], "running");
  const std::string before = treeDigest(sb.root());

  const std::string pipes = "/api/projects/demo/pipelines/";
  // Ids go into the URL text as they stand. The escapes decode to characters with a meaning in
  // paths: %2e is a dot, %2f a slash, %5C a backslash and %00 a NUL byte. Plain forms stand beside
  // the escaped ones, and the two long ids test length alone.
  const std::vector<std::string> badIDs = {
      "%00", "x%00y", "%2e", ".", "~", "*", "%20", "%C3%A9t%C3%A9", std::string(129, 'a'), "..",
      "%2e%2e", "%2f", "%5C", "a%5Cb", "\\", std::string(10000, 'b')};
  struct Call {
    std::string method, path, body;
  };
  std::vector<Call> calls;
  for (const std::string& id : badIDs) {
    const std::string project = "/api/projects/" + id;
    const std::string pipeline = pipes + id;
    // The rest of each path names things that exist, so the bad id is the only part of the address
    // that is wrong. Here the pipeline is the one with the active run.
    const std::string run = pipes + "nap/runs/" + id;
    const std::string snaps = pipes + "quick/snapshots";
    // 36 requests for each id, with 8 from the first loop below and 5 from the second: 49 for each
    // of the 16 ids, 784 in all.
    const std::vector<Call> perID = {
        // projects
        {"GET", project, ""},
        {"PATCH", project, R"({"description":"x"})"},
        {"DELETE", project, ""},
        {"GET", project + "/pipelines", ""},
        {"POST", project + "/pipelines", R"({"name":"p","template":"basic"})"},
        // pipelines
        {"GET", pipeline, ""},
        {"DELETE", pipeline, ""},
        {"GET", pipeline + "/yaml", ""},
        {"POST", pipeline + "/yaml", R"({"yaml":"x"})"},
        {"POST", pipeline + "/validate", "{}"},
        {"POST", pipeline + "/plan", "{}"},
        {"POST", pipeline + "/run", "{}"},
        {"GET", pipeline + "/status", ""},
        {"GET", pipeline + "/runs", ""},
        {"GET", pipeline + "/runs/" + done, ""},
        {"GET", pipeline + "/snapshots", ""},
        // runs of a pipeline, one of them active
        {"GET", run, ""},
        {"DELETE", run, ""},
        {"POST", run + "/cancel", "{}"},
        {"GET", run + "/logs", ""},
        {"GET", run + "/report", ""},
        {"GET", run + "/status", ""},
        {"GET", run + "/diagnose", ""},
        {"GET", run + "/artifacts", ""},
        // (A node value is trimmed and a blank one means the whole run, so each id goes with a
        // letter beside it.)
        {"GET", pipes + "quick/runs/" + done + "/logs?nodeId=x" + id, ""},
        {"GET", pipes + "quick/runs/" + done + "/logs?node=" + id + "x", ""},
        // snapshots
        {"GET", snaps + "/" + id, ""},
        {"DELETE", snaps + "/" + id, ""},
        {"GET", snaps + "/compare?from=" + id + "&to=current", ""},
        {"GET", snaps + "/compare?from=" + done + "&to=" + id, ""},
        {"GET", snaps + "/diff-file?from=" + id + "&to=current&path=out.txt", ""},
        {"GET", snaps + "/compare/latest/files/diff?comparisonId=" + id + "&path=out.txt", ""},
        // the current project
        {"GET", "/api/runs/" + id, ""},
        {"DELETE", "/api/runs/" + id, ""},
        {"POST", "/api/runs/" + id + "/delete", "{}"},
        {"GET", "/api/builds/" + id, ""},
    };
    calls.insert(calls.end(), perID.begin(), perID.end());
    for (const char* sub : {"logs", "report", "diagnose", "artifacts"}) {
      calls.push_back({"GET", "/api/runs/" + id + "/" + sub, ""});
      calls.push_back({"GET", "/api/builds/" + id + "/" + sub, ""});
    }
    // The same views with the id in the query string instead of the path.
    for (const char* view : {"build", "logs", "artifacts", "report", "diagnose"}) {
      calls.push_back({"GET", std::string("/api/") + view + "?id=" + id, ""});
    }
  }

  int requests = 0, notClientErrors = 0;
  std::map<int, int> statuses;
  for (const Call& c : calls) {
    const std::map<std::string, std::string> json = {{"Content-Type", "application/json"}};
    // The local name json hides the alias for nlohmann::json, so decltype(json) is the map type
    // and the braces make an empty map. Requests without a body therefore declare no type.
    HttpReply r = srv.Send(c.method, c.path, c.body, c.body.empty() ? decltype(json){} : json);
    ++requests;
    ++statuses[r.status];
    // Status 0 counts as a failure too, so a request that crashes the server or drops the
    // connection is caught, as is a redirect or a 5xx.
    if (r.status < 400 || r.status >= 500) {
      ++notClientErrors;
      // Does not stop the test, so one pass reports each bad answer. The path is cut because one
      // id has 10000 letters.
      ADD_FAILURE() << c.method << " " << c.path.substr(0, 120) << " -> " << r.status << " "
                    << r.body.substr(0, 200);
    }
  }
  // Has to be taken before the requests below, which delete and cancel runs and so change the tree
  // on purpose.
  const std::string after = treeDigest(sb.root());
  std::string figures;
  // Twelve answers of 404 are printed as " 404x12", in order of status.
  for (const auto& [status, n] : statuses) figures += " " + std::to_string(status) + "x" + std::to_string(n);
  std::cout << "id sweep: " << requests << " requests, " << notClientErrors
            << " answers outside 4xx, statuses:" << figures << ", data folder digest "
            << (before == after ? "unchanged" : "CHANGED") << "\n";
  EXPECT_EQ(notClientErrors, 0);
  EXPECT_EQ(before, after);

  // The active run is untouched and still the pipeline's run.
  EXPECT_EQ(record(srv, "nap", active)["status"], "running");
  // A pipeline with an active run refuses a second one, which shows that the server still counts
  // the first as active.
  const int second = srv.Post(pipes + "nap/run", "{}").status;
  EXPECT_TRUE(second >= 400 && second < 500) << second;
  // Real ids behave as before: a missing run is 404, a deleted run is gone, an active one stays.
  EXPECT_EQ(srv.Delete(pipes + "quick/runs/20200101-000000.000000000").status, 404);
  EXPECT_EQ(srv.Delete("/api/runs/20200101-000000.000000000").status, 404);
  // An active run is refused with 400 and not 404: it exists but cannot be deleted yet.
  EXPECT_EQ(srv.Delete(pipes + "nap/runs/" + active).status, 400);
  HttpReply gone = srv.Delete(pipes + "quick/runs/" + done);
  EXPECT_EQ(gone.status, 200) << gone.body;
  // Checks the record on disk as well as the answer; the second delete then has to find nothing.
  EXPECT_FALSE(fs::exists(fs::path(sb.root()) / "workspace/demo/pipelines/quick/.mirvek-ci/builds" /
                          (done + ".json")));
  EXPECT_EQ(srv.Delete(pipes + "quick/runs/" + done).status, 404);
  // 202 only says that the cancel was accepted, so the final status is polled for.
  EXPECT_EQ(srv.Post(pipes + "nap/runs/" + active + "/cancel").status, 202);
  EXPECT_EQ(waitTerminal(srv, "nap", active)["status"], "cancelled");
}

TEST(ServeIds, TheOldRegistryBringsInNoDangerousFolder) {
  Sandbox sb;
  const fs::path root = sb.root();
  fs::create_directories(root / "outside");
  fs::create_directories(root / "project/links");
  // The link lies inside the project folder but leads out of it, so the path looks harmless until
  // the link is resolved.
  fs::create_symlink(root / "outside", root / "project/links/out");
  fs::create_directories(root / "home");
  // Id and name are the same, so the log lines and routes below can be checked with one word for
  // each entry.
  auto entry = [](const std::string& id, const std::string& path) {
    return json{{"ID", id}, {"Name", id}, {"Path", path}, {"CreatedBy", "ui"}, {"managed", false}};
  };
  sb.write(".mirvek-ci/server/projects.json",
           json{{"projects",
                 {entry("root", "/"), entry("etc", "/etc"), entry("home", (root / "home").string()),
                  entry("link", (root / "project/links/out").string())}}}
               .dump());
  // Taken after the registry is written and before the server starts, so it covers what the import
  // does at startup.
  const std::vector<std::string> before = treeListing(root);
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  HttpReply list = srv.Get("/api/projects");
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_TRUE(list.json()["data"]["projects"].empty()) << list.body;
  for (const char* id : {"root", "etc", "home", "link"}) {
    // A refused entry must not be reachable by its id either, though the list already leaves it
    // out.
    EXPECT_EQ(srv.Patch(std::string("/api/projects/") + id, R"({"description":"x"})").status, 400);
    HttpReply made = srv.Post(std::string("/api/projects/") + id + "/pipelines",
                              json{{"name", "p"}, {"template", "basic"}}.dump());
    EXPECT_GE(made.status, 400) << made.body;
    EXPECT_LT(made.status, 500) << made.body;
  }
  // A pipeline created through the link would have put its files here.
  EXPECT_TRUE(fs::is_empty(root / "outside"));
  EXPECT_FALSE(fs::exists(root / "appdata/projects.json"));
  // Compares the listings rather than digests, so a failure shows the entries that differ. The
  // appdata folder and its logs are left out of both, which is why starting the server does not
  // break the equality.
  EXPECT_EQ(treeListing(root), before);
  // Each refusal is in the server log once, with its reason.
  const std::string log = ReadText((root / "appdata/logs/ui-server.log").string());
  for (const char* id : {"root", "etc", "home", "link"}) {
    const std::string line = "event=project import refused project_id=\"" + std::string(id) + "\"";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << id << "\n" << log;
    // Searching again from one character further on proves that the line occurs once. If the first
    // search found nothing, at + 1 wraps to 0 and this check passes, leaving the failure to the
    // one above.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << id;
  }
  // The four reasons belong, in this order, to the entries link, etc, home and root.
  EXPECT_NE(log.find("it leads through the symbolic link"), std::string::npos);
  EXPECT_NE(log.find("it is a system folder"), std::string::npos);
  EXPECT_NE(log.find("it is the home folder itself"), std::string::npos);
  EXPECT_NE(log.find("it is the file-system root"), std::string::npos);
}

// The counterpart of the test before: an ordinary folder is taken over, so refusing everything
// would not pass.
TEST(ServeIds, TheOldRegistrysSafeEntriesAreImportedAndSaidSo) {
  Sandbox sb;
  const fs::path root = sb.root();
  fs::create_directories(root / "elsewhere/kept");
  // The extra braces make projects an array holding one object.
  sb.write(".mirvek-ci/server/projects.json",
           json{{"projects",
                 {{{"ID", "kept"}, {"Name", "Kept"}, {"Path", (root / "elsewhere/kept").string()},
                   {"CreatedBy", "ui"}}}}}
               .dump());
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  HttpReply list = srv.Get("/api/projects");
  // Stops the test when the list is empty, since the next line reads its first element. The reply
  // spells the key id, the registry ID.
  ASSERT_EQ(list.json()["data"]["projects"].size(), 1u) << list.body;
  EXPECT_EQ(list.json()["data"]["projects"][0]["id"], "kept");
  EXPECT_NE(ReadText((root / "appdata/logs/ui-server.log").string())
                .find("event=project imported project_id=\"kept\""),
            std::string::npos);
}

}  // namespace
}  // namespace vrk::e2e
