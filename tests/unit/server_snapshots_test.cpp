// The snapshot routes below a managed pipeline: the list and its run statuses, one snapshot and
// its deletion (also twice at once), the latest comparison and its file differences, comparisons
// of any two snapshots or of one with the folder as it is now, and the ids and paths that must
// not lead anywhere.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unit/live_runs.h"

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "server/pipeline_registry.h"
#include "server/registry.h"
#include "server/snapshots_api.h"
#include "snapshot/compare.h"
#include "snapshot/file_diff.h"
#include "snapshot/snapshot.h"
#include "store/store.h"
#include "unit/server_fixture.h"

namespace vrk::server {
namespace {

using Query = std::multimap<std::string, std::string>;

// The definition lists config/app.env under envFiles, and the fixture writes that file with a
// token in it, so tests can check that it stays out of snapshots and comparisons. The list test
// adds this text's length to its expected size, so editing the text needs no change there.
const char kDefinition[] =
    "schema: mirvek/v1\n"
    "envFiles:\n"
    "  - config/app.env\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: unit\n"
    "        steps:\n"
    "          - name: hello\n"
    "            run: echo hello\n";

// Project "demo" with pipeline "ci" whose folder holds a definition and a few source files.
class SnapshotsTest : public testing::ServerFixture {
 protected:
  // Builds the whole starting state: the snapshot routes, a registry with one project and one
  // pipeline, and the pipeline folder on disk. The registry lock is held until the constructor
  // returns, so it is free again by the time a test body sends requests.
  SnapshotsTest() {
    AddSnapshotSubroutes(env);
    project.ID = "demo";
    project.Name = "Demo";
    project.Path = tree.path("workspace/demo");
    project.CreatedAt = project.UpdatedAt = "2025-01-01T00:00:00Z";
    project.CreatedBy = "ui";
    project.Managed = true;
    LocalPipelineRegistry reg;
    reg.Pipelines = {entry("ci", "pipelines/ci")};
    std::lock_guard lock(env.RegistryMu);
    // These checks use EXPECT because the fatal ASSERT macros of GoogleTest cannot be used in a
    // constructor.
    EXPECT_TRUE(WritePipelineRegistry(project, reg));
    EXPECT_TRUE(WriteProjectRegistry(env, {project}));
    write("pipeline.yaml", kDefinition);
    // Sizes matter here: this file is 14 bytes (4 + 4 + 6) and src/shared.txt is 16, and the list
    // test writes both numbers into its total_size check.
    write("src/a.txt", "one\ntwo\nthree\n");
    write("src/shared.txt", "same everywhere\n");
    write("config/app.env", "TOKEN=hush\n");
  }

  // The directory is taken as given, relative to the project folder and without any check, so a
  // test can also register an entry such as "../outside".
  static LocalPipeline entry(const std::string& id, const std::string& dir) {
    LocalPipeline p;
    p.ID = id;
    p.Name = id;
    p.File = p.Definition = dir + "/pipeline.yaml";
    p.Directory = dir;
    p.CreatedAt = "2025-01-01T00:00:00Z";
    p.CreatedBy = "ui";
    return p;
  }

  std::string pipelineDir() const { return tree.path("workspace/demo/pipelines/ci"); }
  // Snapshots and run records share this folder, which lies inside the pipeline folder being
  // captured. File counts in the tests hold only because its contents stay out of snapshots and of
  // comparisons with the current folder.
  std::string dataDir() const { return pipelineDir() + "/.mirvek-ci"; }
  void write(const std::string& rel, const std::string& content) {
    tree.write("workspace/demo/pipelines/ci/" + rel, content);
  }

  // A build snapshot of the pipeline folder as a run takes it, `minute` minutes after a base time.
  snapshot::Snapshot snap(const std::string& id, int minute, const std::string& source = "") {
    // The build ID also serves as the snapshot ID: tests load, request and delete snapshots by the
    // value passed here. An empty source gives a snapshot that the routes list, while "manual"
    // gives one they leave out.
    snapshot::Options o;
    o.RootDir = pipelineDir();
    o.StoreDir = dataDir();
    o.BuildID = id;
    o.Source = source;
    o.EnvFiles = {"config/app.env"};
    // A fixed clock makes creation order depend on `minute` and not on the order of calls. Minute
    // 1 gives 10:01:00Z, and a test can take a snapshot last yet date it first.
    const Time at = *ParseRFC3339("2025-06-01T10:00:00Z") + std::chrono::minutes(minute);
    o.Now = [at] { return at; };
    auto s = snapshot::Create(o);
    EXPECT_TRUE(s) << s.error().message();
    // A function that returns a value cannot use ASSERT, so a failed creation is reported above
    // and an empty snapshot is handed back.
    return s ? *s : snapshot::Snapshot{};
  }
  // Rewrites a snapshot's document with `edit` applied.
  void rewrite(const std::string& id, const std::function<void(snapshot::Snapshot&)>& edit) {
    // Writes straight to the document path after the edit, so the result may contradict itself,
    // such as a file list shorter than its count. Stored file contents are not touched. A failed
    // ASSERT leaves only this helper, and the calling test goes on.
    auto s = snapshot::Load(dataDir(), id);
    ASSERT_TRUE(s) << s.error().message();
    edit(*s);
    ASSERT_TRUE(WriteFile(snapshot::DocumentPath(dataDir(), id), snapshot::MarshalSnapshot(*s)));
  }
  // Saves a run record in the same data folder as the snapshots. A run belongs to a snapshot when
  // their IDs are equal, so pass the ID given to snap, or skip this call to get a snapshot without
  // a run.
  void record(const std::string& id, const std::string& status, bool finished = true) {
    store::Build b;
    b.BuildID = id;
    b.Status = status;
    // The quarter second checks that fractions survive into the reply as ".25Z". The duration is
    // typed in, not computed, and must be kept in step: 10:00:03 minus 10:00:00.25 is 2.75s.
    b.StartedAt = *ParseRFC3339("2025-06-01T10:00:00.25Z");
    if (finished) b.FinishedAt = *ParseRFC3339("2025-06-01T10:00:03Z");
    b.Duration = finished ? "2.75s" : "";
    const store::Store st = store::New(dataDir());
    ASSERT_TRUE(st.Ensure());
    live_.HoldIfUnfinished(st, b);
    ASSERT_TRUE(st.SaveBuild(b));
  }
  // A member and not a local of record, so whatever it holds for an unfinished run lasts through
  // the test's later requests.
  test_support::LiveRuns live_;

  // A request through the whole router (the path as the HTTP layer decodes it).
  Reply req(const std::string& method, const std::string& suffix, Query query = {},
            const std::string& pipeline = "ci", const std::string& proj = "demo") {
    // The suffix is joined on unencoded, so a slash inside an ID becomes a segment break here. Use
    // direct when a segment has to keep its slash.
    Request r;
    r.method = method;
    r.path = "/api/projects/" + proj + "/pipelines/" + pipeline + "/snapshots" + suffix;
    r.query = std::move(query);
    Reply reply;
    router.Serve(r, reply);
    return reply;
  }
  // The snapshot handler with the segments as given, for segments the router would split.
  Reply direct(const std::string& method, const std::vector<std::string>& rest) {
    Request r;
    r.method = method;
    r.path = "/api/projects/demo/pipelines/ci/" + Join(rest, "/");
    Reply reply;
    // Calls the pipeline subroute hook without the router. The first segment must be "snapshots",
    // since the hook receives what follows the pipeline ID.
    env.PipelineSubroutes("demo", "ci", rest, r, reply);
    return reply;
  }
  static Json body(const Reply& r) { return Json::parse(r.body); }
  // Returns names in the order the reply has them, so comparisons with a vector check member order
  // as well as presence.
  static std::vector<std::string> keys(const Json& o) {
    std::vector<std::string> out;
    for (const auto& [k, v] : o.items()) out.push_back(k);
    return out;
  }
  // An error reply of this router: the status, the message and no code.
  static void expectError(const Reply& r, int status, const std::string& message) {
    // The checks are not fatal, so in a table of cases one wrong reply does not hide the rows
    // after it. A body that is not JSON makes the parse throw instead.
    EXPECT_EQ(r.status, status) << r.body;
    const Json b = body(r);
    EXPECT_EQ(b["ok"], false);
    EXPECT_EQ(b["error"]["message"], message) << r.body;
    EXPECT_FALSE(b["error"].contains("code")) << r.body;
  }
  // The files of a document exactly as the snapshot store writes them.
  Json documentFiles(const std::string& id) {
    auto s = snapshot::Load(dataDir(), id);
    EXPECT_TRUE(s);
    // Goes through the store's own serializer, so replies are compared with the stored form and
    // not with a second copy of the format. A failed load gives null, which matches no file list.
    return s ? Json::parse(snapshot::MarshalSnapshot(*s))["files"] : Json();
  }

  // Kept as a member because tests that replace the pipeline registry need the project again.
  Project project;
};

// Five build snapshots with different defects and two manual ones separate three questions: what
// is listed, what counts as eligible, and when a run status is shown.
TEST_F(SnapshotsTest, ListShowsBuildSnapshotsWithRunStatusAndCountsEligibleOnes) {
  snap("20250101-000000.000000001", 1);
  record("20250101-000000.000000001", "success");
  snap("20250101-000000.000000002", 2);
  record("20250101-000000.000000002", "exploded");
  snap("20250101-000000.000000003", 3);  // no record at all
  snap("20250101-000000.000000004", 4);
  rewrite("20250101-000000.000000004", [](snapshot::Snapshot& s) { s.Files.pop_back(); });  // list shorter than count
  snap("20250101-000000.000000005", 5);
  // With its version set to 1 the snapshot is still listed but no longer counts as eligible.
  rewrite("20250101-000000.000000005", [](snapshot::Snapshot& s) { s.Version = 1; });
  snap("20250101-000000.000000006", 6, "manual");  // not from a build: not listed
  // This one has no build ID and no fixed clock, so it covers a manual snapshot made with the bare
  // options, next to the one above that has a build ID but a manual source.
  snapshot::Options manual;
  manual.RootDir = pipelineDir();
  manual.StoreDir = dataDir();
  ASSERT_TRUE(snapshot::Create(manual));

  ::testing::internal::CaptureStderr();
  Reply r = req("GET", "");
  // The capture ends before the first ASSERT, since an early return would otherwise leave stderr
  // redirected for later tests.
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200) << r.body;
  const Json d = body(r)["data"];
  EXPECT_EQ(keys(d), (std::vector<std::string>{"eligibleCount", "snapshots"}));
  // Eligibility does not depend on the run: the second has an unknown status and the third no
  // record, yet both count. Only the short file list and the changed version drop out, so 5 - 2 =
  // 3.
  EXPECT_EQ(d["eligibleCount"], 3);  // b1, b2, b3
  std::vector<std::string> ids;
  for (const Json& v : d["snapshots"]) ids.push_back(v["snapshot_id"]);
  // Newest first, from minute 5 down to minute 1, which is why the first snapshot is read from
  // index 4 below.
  EXPECT_EQ(ids, (std::vector<std::string>{"20250101-000000.000000005", "20250101-000000.000000004", "20250101-000000.000000003", "20250101-000000.000000002", "20250101-000000.000000001"}));

  const Json& b1 = d["snapshots"][4];
  EXPECT_EQ(keys(b1), (std::vector<std::string>{"snapshot_id", "created_at", "total_file_count",
                                                "total_size", "stored_content_size", "build_id",
                                                "run_status", "snapshot_status"}));
  EXPECT_EQ(b1["created_at"], "2025-06-01T10:01:00Z");
  EXPECT_EQ(b1["total_file_count"], 3);  // pipeline.yaml and two sources; the env file is left out
  // Going through std::string leaves out the terminating zero that sizeof would count.
  EXPECT_EQ(b1["total_size"], 14 + 16 + std::string(kDefinition).size());
  EXPECT_EQ(b1["stored_content_size"], b1["total_size"]);
  EXPECT_EQ(b1["build_id"], "20250101-000000.000000001");
  EXPECT_EQ(b1["run_status"], "success");
  EXPECT_EQ(b1["snapshot_status"], "ready");
  // A run with an unknown status and a missing run both leave the status out.
  EXPECT_FALSE(d["snapshots"][3].contains("run_status"));
  EXPECT_FALSE(d["snapshots"][2].contains("run_status"));
  // The unknown status is left out of the reply but not passed over in silence: the log names the
  // run and the value.
  EXPECT_NE(logged.find(R"(managed run "20250101-000000.000000002" has unsupported status "exploded")"), std::string::npos)
      << logged;
}

TEST_F(SnapshotsTest, AnUnreadableDocumentFailsTheList) {
  snap("20250101-000000.000000001", 1);
  // One broken document beside a good one fails the whole request and is not skipped. The latest
  // comparison gives the same message, as it too has to read the list. The snapshot taken first
  // also creates the folder this write needs.
  ASSERT_TRUE(WriteFile(snapshot::DocumentPath(dataDir(), "20250101-000000.000000002"), "{not json"));
  expectError(req("GET", ""), 500, "Snapshot list failed");
  expectError(req("GET", "/compare/latest"), 500, "Snapshot list failed");
}

TEST_F(SnapshotsTest, ShapesAndMethods) {
  // The snapshot really exists, so the 404 for its "/files" path and for "/compare/" plus its ID
  // comes from the shape of the path and not from a missing snapshot.
  snap("20250101-000000.000000001", 1);
  struct Case {
    std::string method, suffix;
    int status;
    std::string message;
  };
  // Known shapes with a wrong method give 405, unknown shapes give 404. POST on the list has its
  // own text because it explains where snapshots come from.
  const std::vector<Case> cases = {
      {"POST", "", 405, "Snapshots are created automatically when a pipeline run starts."},
      {"PUT", "", 405, "Method not allowed."},
      {"DELETE", "", 405, "Method not allowed."},
      {"POST", "/compare", 405, "Method not allowed."},
      {"POST", "/compare/latest", 405, "Method not allowed."},
      {"DELETE", "/diff-file", 405, "Method not allowed."},
      {"PATCH", "/20250101-000000.000000001", 405, "Method not allowed."},
      {"GET", "/compare/latest/other", 404, "Snapshot comparison not found"},
      {"GET", "/compare/latest/files", 404, "Snapshot comparison not found"},
      {"GET", "/compare/20250101-000000.000000001", 404, "Snapshot not found"},
      {"GET", "/diff-file/x", 404, "Snapshot not found"},
      {"GET", "/20250101-000000.000000001/files", 404, "Snapshot not found"},
      {"GET", "/nope", 404, "Snapshot not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.suffix);
    expectError(req(c.method, c.suffix), c.status, c.message);
  }
  // None of the refused requests, PATCH on this very ID included, may have removed the document.
  EXPECT_TRUE(Exists(snapshot::DocumentPath(dataDir(), "20250101-000000.000000001")));
}

TEST_F(SnapshotsTest, ScopeErrorsAreNotFoundWithTheMessageOnly) {
  tree.mkdir("outside/escape");
  // The entry's directory looks like a normal folder under pipelines, and only following the link
  // shows that it leads out of the workspace. The "up" entry below leaves the project by its text
  // alone.
  tree.symlink(tree.path("outside/escape"), "workspace/demo/pipelines/escape");
  {
    // The block releases the registry lock before the requests start. The new registry replaces
    // the constructor's, so "ci" has to be listed again.
    std::lock_guard lock(env.RegistryMu);
    LocalPipelineRegistry reg;
    reg.Pipelines = {entry("ci", "pipelines/ci"), entry("escape", "pipelines/escape"),
                     entry("up", "../outside")};
    ASSERT_TRUE(WritePipelineRegistry(project, reg));
  }
  struct Case {
    std::string project, pipeline, message;
  };
  const std::vector<Case> cases = {{"nobody", "ci", "Project not found"},
                                   {"demo", "missing", "Pipeline not found"},
                                   {"demo", "escape", "Pipeline not found"},
                                   {"demo", "up", "Pipeline not found"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.project + "/" + c.pipeline);
    // No snapshot is taken in this test, so if the scope were checked too late, the last two
    // routes would answer with a snapshot message instead of the project or pipeline one.
    for (const std::string suffix : {"", "/compare/latest", "/20250101-000000.000000001"}) {
      expectError(req("GET", suffix, {}, c.pipeline, c.project), 404, c.message);
    }
  }
}

TEST_F(SnapshotsTest, OneSnapshotWithItsRunThenDeleted) {
  snap("20250101-000000.000000001", 1);
  record("20250101-000000.000000001", "success");
  Reply r = req("GET", "/20250101-000000.000000001");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json d = body(r)["data"];
  EXPECT_EQ(keys(d), (std::vector<std::string>{"run", "snapshot"}));
  EXPECT_EQ(d["snapshot"]["run_status"], "success");
  EXPECT_EQ(d["snapshot"]["files"], documentFiles("20250101-000000.000000001"));
  // The file list comes last, after the same summary members that the list route gives.
  EXPECT_EQ(keys(d["snapshot"]).back(), "files");
  EXPECT_EQ(d["run"], Json::parse(R"({"buildId":"20250101-000000.000000001","status":"success",)"
                                  R"("startedAt":"2025-06-01T10:00:00.25Z",)"
                                  R"("finishedAt":"2025-06-01T10:00:03Z","duration":"2.75s"})"));

  Reply del = req("DELETE", "/20250101-000000.000000001");
  ASSERT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(body(del)["data"], Json::parse(R"({"deleted":true,"snapshot_id":"20250101-000000.000000001"})"));
  EXPECT_FALSE(Exists(snapshot::DocumentPath(dataDir(), "20250101-000000.000000001")));
  expectError(req("GET", "/20250101-000000.000000001"), 404, "Snapshot not found");
  // A second deletion is an error and not a quiet success, and its text differs from that of a
  // read on the same missing ID.
  expectError(req("DELETE", "/20250101-000000.000000001"), 404, "Snapshot deletion failed");
}

TEST_F(SnapshotsTest, RunSummaryLeavesOutWhatTheRunLacks) {
  snap("20250101-000000.000000001", 1);
  // An unfinished run has no finish time and an empty duration, and both members are absent from
  // its summary, not null or empty.
  record("20250101-000000.000000001", "running", false);
  snap("20250101-000000.000000002", 2);
  const Json one = body(req("GET", "/20250101-000000.000000001"))["data"];
  EXPECT_EQ(one["run"], Json::parse(R"({"buildId":"20250101-000000.000000001","status":"running",)"
                                    R"("startedAt":"2025-06-01T10:00:00.25Z"})"));
  const Json two = body(req("GET", "/20250101-000000.000000002"))["data"];
  // A missing run shows in two ways: "run" is present as null, while "run_status" is left out of
  // the snapshot.
  EXPECT_TRUE(two["run"].is_null());
  EXPECT_FALSE(two["snapshot"].contains("run_status"));
}

TEST_F(SnapshotsTest, InvalidSnapshotIdsReachNothing) {
  snap("20250101-000000.000000001", 1);
  record("20250101-000000.000000001", "success");
  // Run records sit in a sibling folder under names made from the same IDs, so this is the file
  // that "../builds/" plus an ID would reach if it were joined to the snapshot folder.
  const std::string buildFile = dataDir() + "/builds/20250101-000000.000000001.json";
  // The ID with a zero byte needs its explicit length: 25 characters of a valid ID, the zero and
  // an "x" make 27. Without the length the string would end at the zero and be a valid ID. Several
  // others are a valid ID with one character or two added.
  const std::vector<std::string> bad = {
      "..", ".", ".hidden", "a\\b", "..\\builds\\20250101-000000.000000001", std::string("20250101-000000.000000001\0x", 27),
      std::string(10000, 'a'), "20250101-000000.000000001..", "-20250101-000000.000000001", "20250101-000000.000000001 ", "a:b"};
  for (const std::string& id : bad) {
    SCOPED_TRACE(id.substr(0, 20));
    for (const std::string method : {"GET", "DELETE"}) {
      expectError(req(method, "/" + id), 400, "Invalid snapshot ID");
    }
  }
  // A decoded "%2f" arrives as a separator and makes another shape ...
  expectError(req("DELETE", "/../builds/20250101-000000.000000001"), 404, "Snapshot not found");
  // ... and a segment holding a slash, should one get through, is still no id.
  for (const std::string id : {"a/b", "../builds/20250101-000000.000000001", "/etc/passwd"}) {
    // Here the whole value arrives as one segment, so the refusal comes from the ID check and not
    // from the number of segments.
    expectError(direct("DELETE", {"snapshots", id}), 400, "Invalid snapshot ID");
  }
  // DELETE was tried with each bad ID, so both the run record and the real snapshot must still be
  // there.
  EXPECT_TRUE(Exists(buildFile));
  EXPECT_TRUE(Exists(snapshot::DocumentPath(dataDir(), "20250101-000000.000000001")));
}

TEST_F(SnapshotsTest, LatestComparisonNeedsTwoEligibleSnapshots) {
  snap("20250101-000000.000000001", 1);
  // The manual snapshot makes two in total but only one eligible, so the answer is still 409.
  snap("m1", 2, "manual");
  expectError(req("GET", "/compare/latest"), 409, "At least two ready build snapshots are required.");

  // One change of each kind: src/a.txt is modified, src/new.txt added and src/shared.txt deleted.
  // Only pipeline.yaml stays the same, which gives the unchanged count of 1 below.
  write("src/a.txt", "one\nTWO\nthree\n");
  write("src/new.txt", "new\n");
  std::filesystem::remove(pipelineDir() + "/src/shared.txt");
  snap("20250101-000000.000000002", 3);
  // Only the older side gets a run record, so the reply must show a status on one side and a null
  // run on the other.
  record("20250101-000000.000000001", "failed");
  snap("20250101-000000.000000003", 4);  // newest, but its document lost a file entry
  rewrite("20250101-000000.000000003", [](snapshot::Snapshot& s) { s.Files.pop_back(); });

  Reply r = req("GET", "/compare/latest");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json d = body(r)["data"];
  EXPECT_EQ(keys(d), (std::vector<std::string>{"comparisonId", "fromBuildId", "newerRun",
                                               "newerSnapshot", "olderRun", "olderSnapshot",
                                               "summary", "toBuildId"}));
  // The comparison ID is the older ID, two dots and the newer ID. The third snapshot is newest but
  // not eligible, so the pair is the first and second.
  EXPECT_EQ(d["comparisonId"], "20250101-000000.000000001..20250101-000000.000000002");
  EXPECT_EQ(d["fromBuildId"], "20250101-000000.000000001");
  EXPECT_EQ(d["toBuildId"], "20250101-000000.000000002");
  EXPECT_EQ(d["olderRun"]["status"], "failed");
  EXPECT_TRUE(d["newerRun"].is_null());
  EXPECT_EQ(d["olderSnapshot"]["files"], documentFiles("20250101-000000.000000001"));
  EXPECT_EQ(d["newerSnapshot"]["files"], documentFiles("20250101-000000.000000002"));
  EXPECT_EQ(d["summary"], Json::parse(R"({"old_snapshot_id":"20250101-000000.000000001","new_snapshot_id":"20250101-000000.000000002",)"
                                      R"("added_files":["src/new.txt"],)"
                                      R"("modified_files":["src/a.txt"],)"
                                      R"("deleted_files":["src/shared.txt"],)"
                                      R"("unchanged_count":1,"added_count":1,)"
                                      R"("modified_count":1,"deleted_count":1})"));
  EXPECT_EQ(keys(d["summary"]).front(), "old_snapshot_id");
}

TEST_F(SnapshotsTest, FileDifferenceOfTheLatestComparison) {
  snap("20250101-000000.000000001", 1);
  write("src/a.txt", "one\nzwei\nthree\n");
  write("src/new.txt", "new\n");
  snap("20250101-000000.000000002", 2);
  // Taken last, so it holds the new text of src/a.txt, but dated minute 0, so it counts as the
  // oldest. The order check therefore goes by creation time and not by when the call was made.
  snap("b0", 0);  // a valid build snapshot created before b1
  {
    Reply ok = req("GET", "/compare/latest/files/diff", {{"comparisonId", "20250101-000000.000000001..20250101-000000.000000002"}, {"path", "src/a.txt"}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    auto expected = snapshot::ReadFileDiff(dataDir(), pipelineDir(), "20250101-000000.000000001", "20250101-000000.000000002", "src/a.txt");
    ASSERT_TRUE(expected);
    EXPECT_EQ(body(ok)["data"], Json::parse(snapshot::MarshalFileDiff(*expected)));
    // One replaced line counts as one addition and one deletion.
    EXPECT_EQ(body(ok)["data"]["additions"], 1);
    EXPECT_EQ(body(ok)["data"]["deletions"], 1);
    EXPECT_EQ(keys(body(ok)["data"]).front(), "path");
  }
  struct Case {
    std::string id, path;
    int status;
    std::string message;
  };
  // The status tells what went wrong. A comparison ID that does not split into two valid IDs gives
  // 400. A well-formed pair that is reversed, equal or missing a snapshot gives 409. For a valid
  // pair, a file absent on one side gives 404, and a path that is empty or leaves the folder gives
  // 400.
  const std::vector<Case> cases = {
      {"", "src/a.txt", 400, "Invalid comparison identity."},
      {"20250101-000000.000000001", "src/a.txt", 400, "Invalid comparison identity."},
      {"20250101-000000.000000001..20250101-000000.000000002..20250101-000000.000000003", "src/a.txt", 400, "Invalid comparison identity."},
      {"..20250101-000000.000000002", "src/a.txt", 400, "Invalid comparison identity."},
      {"20250101-000000.000000001..", "src/a.txt", 400, "Invalid comparison identity."},
      {"20250101-000000.000000001../20250101-000000.000000002", "src/a.txt", 400, "Invalid comparison identity."},
      {"20250101-000000.000000002..20250101-000000.000000001", "src/a.txt", 409, "Comparison is no longer available."},
      {"20250101-000000.000000001..20250101-000000.000000001", "src/a.txt", 409, "Comparison is no longer available."},
      {"20250101-000000.000000001..gone", "src/a.txt", 409, "Comparison is no longer available."},
      {"20250101-000000.000000001..20250101-000000.000000002", "src/new.txt", 404, "Historical file content is unavailable."},
      {"20250101-000000.000000001..20250101-000000.000000002", "../20250101-000000.000000001.json", 400, "File diff is unavailable."},
      {"20250101-000000.000000001..20250101-000000.000000002", "/etc/passwd", 400, "File diff is unavailable."},
      {"20250101-000000.000000001..20250101-000000.000000002", "", 400, "File diff is unavailable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.path);
    expectError(req("GET", "/compare/latest/files/diff", {{"comparisonId", c.id}, {"path", c.path}}),
                c.status, c.message);
  }
  // Any pair of eligible snapshots in creation order works, not just the latest two.
  EXPECT_EQ(req("GET", "/compare/latest/files/diff", {{"comparisonId", "b0..20250101-000000.000000002"}, {"path", "src/a.txt"}})
                .status,
            200);
  // Stored content that has gone is missing content, not a bad request.
  auto b1 = snapshot::Load(dataDir(), "20250101-000000.000000001");
  ASSERT_TRUE(b1);
  for (const snapshot::File& f : b1->Files) {
    // The two snapshots hold different text for this path, so removing this content breaks just
    // the older side. The request that succeeded at the start of the test must now give 404, so
    // this step has to stay last.
    if (f.Path == "src/a.txt") std::filesystem::remove(snapshot::ContentDir(dataDir()) + "/" + f.ContentRef);
  }
  expectError(req("GET", "/compare/latest/files/diff", {{"comparisonId", "20250101-000000.000000001..20250101-000000.000000002"}, {"path", "src/a.txt"}}),
              404, "Historical file content is unavailable.");
}

TEST_F(SnapshotsTest, CompareTwoSnapshotsOrOneWithTheCurrentFolder) {
  snap("20250101-000000.000000001", 1);
  write("src/a.txt", "changed\n");
  snap("20250101-000000.000000002", 2);
  // Three changes made after the second snapshot, of which only this one may show up. The
  // environment file and debug.log must both stay out of the comparison with the current folder.
  write("src/later.txt", "later\n");
  write("config/app.env", "TOKEN=changed\n");
  write("debug.log", "noise\n");

  Reply r = req("GET", "/compare", {{"from", "20250101-000000.000000001"}, {"to", "20250101-000000.000000002"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r)["data"], Json::parse(snapshot::MarshalDiff(*snapshot::DiffByID(dataDir(), "20250101-000000.000000001", "20250101-000000.000000002"))));

  Reply cur = req("GET", "/compare", {{"from", "20250101-000000.000000001"}, {"to", "current"}});
  ASSERT_EQ(cur.status, 200) << cur.body;
  const Json d = body(cur)["data"];
  EXPECT_EQ(d["old_snapshot_id"], "20250101-000000.000000001");
  EXPECT_EQ(d["new_snapshot_id"], "current");
  // The environment file named by the definition is never captured, so it never shows.
  EXPECT_EQ(d["added_files"], Json::parse(R"(["src/later.txt"])"));
  EXPECT_EQ(d["modified_files"], Json::parse(R"(["src/a.txt"])"));
  // With nothing deleted the list is null and not an empty array.
  EXPECT_TRUE(d["deleted_files"].is_null());
  // The unchanged files are pipeline.yaml and src/shared.txt.
  EXPECT_EQ(d["unchanged_count"], 2);

  struct Case {
    std::string from, to;
    int status;
    std::string message;
  };
  // "current" is accepted as the newer side, but ".current" fails as an ID. An unknown ID gives
  // 404 on both sides with different texts, because the older side is reported as not found and
  // the newer one as a failed comparison.
  const std::vector<Case> cases = {
      {"", "20250101-000000.000000002", 400, "Invalid snapshot ID"},
      {"20250101-000000.000000001", "", 400, "Invalid snapshot ID"},
      {"../20250101-000000.000000001", "20250101-000000.000000002", 400, "Invalid snapshot ID"},
      {"20250101-000000.000000001", "20250101-000000.000000002/..", 400, "Invalid snapshot ID"},
      {"20250101-000000.000000001", ".current", 400, "Invalid snapshot ID"},
      {"20250101-000000.000000001", "20250101-000000.000000001", 400, "Selected snapshots are identical"},
      {"nope", "20250101-000000.000000002", 404, "Snapshot not found"},
      {"20250101-000000.000000001", "nope", 404, "Snapshot comparison failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    expectError(req("GET", "/compare", {{"from", c.from}, {"to", c.to}}), c.status, c.message);
  }
}

TEST_F(SnapshotsTest, FileDifferenceKeepsToThePipelineFolder) {
  snap("20250101-000000.000000001", 1);
  write("src/a.txt", "one\n2\nthree\n");
  tree.write("outside/secret.txt", "top secret\n");
  // Two ways out of the folder by link: through a linked directory and through a linked file. Both
  // paths look harmless as text, so checking for ".." alone would let them pass.
  tree.symlink(tree.path("outside"), "workspace/demo/pipelines/ci/link");
  tree.symlink(tree.path("outside/secret.txt"), "workspace/demo/pipelines/ci/src/alias.txt");

  Reply ok = req("GET", "/diff-file", {{"from", "20250101-000000.000000001"}, {"to", "current"}, {"path", "src/a.txt"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok)["data"]["to"], "current");
  EXPECT_EQ(body(ok)["data"]["additions"], 1);
  // The same side twice is allowed and shows no change.
  Reply same = req("GET", "/diff-file", {{"from", "current"}, {"to", "current"}, {"path", "src/a.txt"}});
  ASSERT_EQ(same.status, 200) << same.body;
  // Unlike "/compare", which refuses identical sides with 400, this route accepts them and reports
  // no additions.
  EXPECT_EQ(body(same)["data"]["additions"], 0);

  struct Case {
    std::string from, to, path;
  };
  // The third path starts inside the folder: "src/.." returns to it and the next ".." climbs to
  // pipelines, so ci.json would lie beside the pipeline folder. A missing snapshot shares its
  // message with a bad path, so the reply does not tell the two apart.
  const std::vector<Case> cases = {
      {"20250101-000000.000000001", "current", "../../../../outside/secret.txt"},
      {"20250101-000000.000000001", "current", "/etc/passwd"},
      {"20250101-000000.000000001", "current", "src/../../ci.json"},
      {"current", "current", "link/secret.txt"},
      {"current", "current", "src/alias.txt"},
      {"20250101-000000.000000001", "current", "src/alias.txt"},
      {"20250101-000000.000000001", "current", "src\\..\\..\\x"},
      {"20250101-000000.000000001", "gone", "src/a.txt"},
      {"20250101-000000.000000001", "current", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from + " " + c.to + " " + c.path);
    Reply r = req("GET", "/diff-file", {{"from", c.from}, {"to", c.to}, {"path", c.path}});
    expectError(r, 400, "Invalid relative file path or snapshot not found");
    EXPECT_EQ(r.body.find("top secret"), std::string::npos);
  }
  // IDs that fail the format check get their own message, unlike the well-formed but missing
  // "gone" above. The last one has 200 characters and fails on length.
  for (const std::string& from : std::vector<std::string>{"", "a/b", "..", std::string(200, 'b')}) {
    expectError(req("GET", "/diff-file", {{"from", from}, {"to", "current"}, {"path", "src/a.txt"}}),
                400, "Invalid snapshot ID");
  }
}

TEST_F(SnapshotsTest, ConcurrentDeletesOfOneSnapshotSucceedOnce) {
  // Taken before src/only-x.txt exists, so "keep" shares the content of src/shared.txt with the
  // later snapshot but has no claim on the other file.
  snap("keep", 1);
  write("src/only-x.txt", "only in x\n");
  // A race depends on timing, so it is tried 20 times. Each round takes "x" again, which also
  // shows that a deleted ID can be used anew.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    const snapshot::Snapshot x = snap("x", 2);
    // The content paths must be read before the deletion, because the document that names them
    // goes with it.
    std::string sharedBlob, ownBlob;
    for (const snapshot::File& f : x.Files) {
      if (f.Path == "src/shared.txt") sharedBlob = snapshot::ContentDir(dataDir()) + "/" + f.ContentRef;
      if (f.Path == "src/only-x.txt") ownBlob = snapshot::ContentDir(dataDir()) + "/" + f.ContentRef;
    }
    ASSERT_TRUE(Exists(sharedBlob) && Exists(ownBlob));

    Reply first, second;
    // Each thread fills its own reply, and both are joined before the replies are read, so the
    // test itself adds no shared writes.
    std::thread a([&] { first = req("DELETE", "/x"); });
    std::thread b([&] { second = req("DELETE", "/x"); });
    a.join();
    b.join();
    // If both succeed, the second lands in `lost` and fails its 404 check. If neither does, `won`
    // fails its 200 check. Exactly one success is thus required.
    const Reply& won = first.status == 200 ? first : second;
    const Reply& lost = first.status == 200 ? second : first;
    EXPECT_EQ(won.status, 200) << won.body;
    expectError(lost, 404, "Snapshot deletion failed");
    // Content still used by "keep" must outlive the deletion, while content that only "x" used
    // must be gone.
    EXPECT_TRUE(Exists(sharedBlob));
    EXPECT_FALSE(Exists(ownBlob));
  }
  EXPECT_EQ(req("GET", "/keep").status, 200);
}

}  // namespace
}  // namespace vrk::server
