/*
 * Checks which strings pass as ids of builds and nodes, and that removing a run's files touches
 * nothing else. A table holds each string against four id shapes, and in it the first three grow
 * wider in turn. The file test lays out two runs side by side in a temporary tree and first tries
 * to remove paths that are not the first run's own. Only then does it remove that run's real files
 * and check that the other run is intact.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/ids.h"
#include "temp_tree.h"

namespace vrk::store {
namespace {

using test_support::TempTree;

// Eight digits, a dash, six digits, a dot and nine digits. Several near misses and bad paths below
// are variations of this id.
const std::string kBuild = "20250314-091502.123456789";

// The string with the NUL is built with an explicit length of 25, because the constructor without
// a length would stop at the NUL and keep just "2025".
TEST(IDShapes, OnlyTheShapesTheSystemMakesPass) {
  // The build id with its fifth character a NUL ("\0" "3" kept apart: "\03" would be one octal
  // escape).
  const std::string nul("2025\0" "314-091502.123456789", 25);
  // "latest" passes from the second shape on, "latest-success" and "latest-failed" only as a
  // reference. A node position needs three digits or more, so stage-1000 passes and stage-00 does
  // not, but the long run of zeros shows that there is an upper limit too. A step must also name
  // its job.
  const struct {
    std::string id;
    bool build, latest, reference, node;
  } cases[] = {
      {kBuild, true, true, true, false},
      {FormatBuildID(Now()), true, true, true, false},
      {"latest", false, true, true, false},
      {"latest-success", false, false, true, false},
      {"latest-failed", false, false, true, false},
      {"LATEST", false, false, false, false},
      {"stage-000", false, false, false, true},
      {"stage-000-job-001", false, false, false, true},
      {"stage-000-job-001-step-002", false, false, false, true},
      {"stage-1000-job-001-step-12345", false, false, false, true},
      // near misses of each shape
      {"20250314-091502.12345678", false, false, false, false},
      {"20250314-091502.1234567890", false, false, false, false},
      {"20250314_091502.123456789", false, false, false, false},
      {"2025031a-091502.123456789", false, false, false, false},
      {kBuild + "/", false, false, false, false},
      {nul, false, false, false, false},
      {"stage-00", false, false, false, false},
      {"stage-000-", false, false, false, false},
      {"stage-000-step-001", false, false, false, false},
      {"stage-000-job-001-step-002-x", false, false, false, false},
      {"stage-000-job-001-step-00a", false, false, false, false},
      {"stage-00000000000", false, false, false, false},
      // what requests have sent
      {"", false, false, false, false},
      {std::string(1, '\0'), false, false, false, false},
      {".", false, false, false, false},
      {"..", false, false, false, false},
      {"~", false, false, false, false},
      {"*", false, false, false, false},
      {" ", false, false, false, false},
      {"/", false, false, false, false},
      {"\\", false, false, false, false},
      {"\xc3\xa9t\xc3\xa9", false, false, false, false},
      {std::string(129, 'a'), false, false, false, false},
      {std::string(10000, '1'), false, false, false, false},
      {"../" + kBuild, false, false, false, false},
  };
  for (const auto& c : cases) {
    // The longest id has 10000 characters, so the trace is cut to 40.
    SCOPED_TRACE(c.id.substr(0, 40));
    EXPECT_EQ(HasIDShape(IDShape::Build, c.id), c.build);
    EXPECT_EQ(HasIDShape(IDShape::BuildOrLatest, c.id), c.latest);
    EXPECT_EQ(HasIDShape(IDShape::BuildReference, c.id), c.reference);
    EXPECT_EQ(HasIDShape(IDShape::Node, c.id), c.node);
  }
}

TEST(RunFiles, AreTheRunsOwnAndNothingElseIsRemoved) {
  TempTree tree;
  const Store st = New(tree.path(".mirvek-ci"));
  const std::string other = "20250314-091502.000000001";
  // The two ids differ only in their last nine digits, so any mix-up between the runs would show.
  for (const std::string& id : {kBuild, other}) {
    tree.write(".mirvek-ci/builds/" + id + ".json", "{}");
    tree.write(".mirvek-ci/logs/" + id + ".log", "log");
    tree.write(".mirvek-ci/snapshots/" + id + ".json", "{}");
    tree.write(".mirvek-ci/artifacts/" + id + "/a.txt", "a");
    tree.write(".mirvek-ci/logs/nodes/" + id + "/stage-000.log", "s");
  }
  // "latest" passes the wider shapes but does not name a particular run, so it cannot be turned
  // into file paths.
  EXPECT_EQ(RunFilesOf(st, "latest").error().message(), "invalid build id");
  EXPECT_EQ(RunFilesOf(st, ".").error().message(), "invalid build id");

  // Paths a caller could have built from a bad id, or that lie above or beside the run.
  const std::vector<std::string> refused = {
      st.Root,
      st.BuildsDir(),
      st.LogsDir(),
      st.ArtifactsDir(),
      st.SnapshotsDir(),
      tree.path(".mirvek-ci/logs/nodes"),
      tree.path(".mirvek-ci/builds/") + other + ".json",
      tree.path(".mirvek-ci/artifacts/") + kBuild + "/..",
      tree.path(".mirvek-ci/artifacts/") + kBuild + "/../" + other,
      tree.path(".mirvek-ci/builds/") + std::string(1, '\0') + ".json",
      tree.path(".mirvek-ci/builds/") + kBuild + std::string(1, '\0') + ".json",
      tree.root(),
      "/",
  };
  // The id is good in this loop, so the path alone decides. Some paths resolve elsewhere: the
  // run's artifact folder plus "/.." is the folder shared by the runs, and "/../" plus the other
  // id is the second run's folder. System calls that take C strings would cut the paths with a NUL
  // short.
  for (const std::string& p : refused) {
    SCOPED_TRACE(p);
    Status r = RemoveRunFile(st, kBuild, p);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("refusing to remove ")) << r.error().message();
  }
  // A bad id is refused whatever the path.
  EXPECT_FALSE(RemoveRunFile(st, ".", st.ArtifactsDir() + "/."));
  // With an empty id the path is the shared artifacts folder itself, just as with "." above.
  EXPECT_FALSE(RemoveRunFile(st, "", st.ArtifactsDir() + "/"));
  for (const std::string& id : {kBuild, other}) {
    EXPECT_TRUE(tree.exists(".mirvek-ci/builds/" + id + ".json"));
    EXPECT_TRUE(tree.exists(".mirvek-ci/artifacts/" + id + "/a.txt"));
    EXPECT_TRUE(tree.exists(".mirvek-ci/logs/nodes/" + id + "/stage-000.log"));
  }

  auto files = RunFilesOf(st, kBuild);
  ASSERT_TRUE(files);
  for (const std::string* f :
       {&files->Record, &files->Log, &files->Snapshot, &files->Artifacts, &files->NodeLogs}) {
    EXPECT_TRUE(RemoveRunFile(st, kBuild, *f)) << *f;
    EXPECT_TRUE(RemoveRunFile(st, kBuild, *f)) << "missing counts as removed: " << *f;
  }
  // Whole listings are compared, which shows both that the run's entries are gone and that the
  // other run's remain. The "nodes" folder stays under logs because the runs share it.
  EXPECT_EQ(tree.names(".mirvek-ci/builds"), std::set<std::string>{other + ".json"});
  EXPECT_EQ(tree.names(".mirvek-ci/artifacts"), std::set<std::string>{other});
  EXPECT_EQ(tree.names(".mirvek-ci/logs/nodes"), std::set<std::string>{other});
  EXPECT_EQ(tree.names(".mirvek-ci/logs"), (std::set<std::string>{other + ".log", "nodes"}));
  EXPECT_EQ(tree.names(".mirvek-ci/snapshots"), std::set<std::string>{other + ".json"});
}

}  // namespace
}  // namespace vrk::store
