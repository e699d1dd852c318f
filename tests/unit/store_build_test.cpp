/*
 * Tests the order of a build's artifacts, the text form of node ids, the terminal statuses and the
 * names given to the host. The ordering cases put hand-made artifacts into a small fixed build,
 * normalise it in place and compare a compact text of the result with the wanted one. The same
 * cases check that IsNormalized agrees with NormalizeBuild, both before and after the call.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/build.h"

namespace vrk::store {
namespace {

// Stages s0 (jobs j0: steps a, b) and s1 (job j1: step c).
Build twoStages() {
  Build b;
  BuildStage s0;
  s0.Name = "s0";
  BuildJob j0;
  j0.Name = "j0";
  j0.Steps.resize(2);
  j0.Steps[0].Name = "a";
  j0.Steps[1].Name = "b";
  s0.Jobs = {j0};
  BuildStage s1;
  s1.Name = "s1";
  BuildJob j1;
  j1.Name = "j1";
  j1.Steps.resize(1);
  j1.Steps[0].Name = "c";
  s1.Jobs = {j1};
  b.Stages = {s0, s1};
  return b;
}

// The defaults make artifacts equal in the fields a case does not name. Size serves as a tag that
// tells apart artifacts with the same original path in the text built by order().
Artifact art(std::string stage, std::string job, std::string step, std::string original,
             std::string file = "f", std::string stored = "x", int64_t size = 0) {
  Artifact a;
  a.Stage = std::move(stage);
  a.Job = std::move(job);
  a.Step = std::move(step);
  a.OriginalPath = std::move(original);
  a.FileName = std::move(file);
  a.StoredPath = std::move(stored);
  a.Size = size;
  return a;
}

// The order of artifacts as "<original_path>/<size>" for compact comparison.
std::vector<std::string> order(const Build& b) {
  std::vector<std::string> out;
  for (const Artifact& a : b.Artifacts) out.push_back(a.OriginalPath + "/" + std::to_string(a.Size));
  return out;
}

TEST(NormalizeBuildTest, ArtifactsFollowPipelineOrderThenPaths) {
  struct Case {
    const char* name;
    std::vector<Artifact> in;
    std::vector<std::string> want;
  };
  // In the tie case the sizes 1, 2, 3 come back as 3, 2, 1: file name f1 sorts before f2, and
  // within f1 the stored path s1 sorts before s2.
  const std::vector<Case> cases = {
      {"later stage saved first comes last",
       {art("s1", "j1", "c", "late"), art("s0", "j0", "b", "early")},
       {"early/0", "late/0"}},
      {"same step by original path",
       {art("s0", "j0", "a", "z.txt"), art("s0", "j0", "a", "m.txt"), art("s0", "j0", "a", "a.txt")},
       {"a.txt/0", "m.txt/0", "z.txt/0"}},
      {"step order within a job beats path order",
       {art("s0", "j0", "b", "a"), art("s0", "j0", "a", "z")},
       {"z/0", "a/0"}},
      {"unknown node goes after every known one",
       {art("gone", "j0", "a", "a"), art("s1", "j1", "c", "z")},
       {"z/0", "a/0"}},
      {"ties broken by file name then stored path",
       {art("s0", "j0", "a", "p", "f2", "s1", 1), art("s0", "j0", "a", "p", "f1", "s2", 2),
        art("s0", "j0", "a", "p", "f1", "s1", 3)},
       {"p/3", "p/2", "p/1"}},
      {"equal artifacts keep their order",
       {art("s0", "j0", "a", "p", "f", "s", 1), art("s0", "j0", "a", "p", "f", "s", 2),
        art("s0", "j0", "a", "p", "f", "s", 3)},
       {"p/1", "p/2", "p/3"}},
      {"byte order, not locale order",
       {art("s0", "j0", "a", "b"), art("s0", "j0", "a", "B"), art("s0", "j0", "a", "a")},
       {"B/0", "a/0", "b/0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build b = twoStages();
    b.Artifacts = c.in;
    // NormalizeBuild changes its argument, so the unsorted state has to be copied first.
    Build before = b;
    NormalizeBuild(b);
    EXPECT_EQ(order(b), c.want);
    // IsNormalized tells whether normalising would change anything (saves skip a copy on it).
    EXPECT_EQ(IsNormalized(before), order(before) == c.want);
    EXPECT_TRUE(IsNormalized(b));
  }
}

TEST(NormalizeBuildTest, RepeatedNameTripleCountsAtItsLastOccurrence) {
  // Stage "s" appears twice; its job "j"/step "x" is found at the second stage, which comes after
  // stage "m".
  Build b;
  // Position 0 and position 2 share the name "s", and the later one counts. So "s" ranks as 2 and
  // "m" as 1, which moves "from-m" to the front although it was added second.
  for (const char* name : {"s", "m", "s"}) {
    BuildStage st;
    st.Name = name;
    BuildJob j;
    j.Name = "j";
    j.Steps.resize(1);
    j.Steps[0].Name = "x";
    st.Jobs = {j};
    b.Stages.push_back(st);
  }
  b.Artifacts = {art("s", "j", "x", "from-s"), art("m", "j", "x", "from-m")};
  NormalizeBuild(b);
  EXPECT_EQ(order(b), (std::vector<std::string>{"from-m/0", "from-s/0"}));
}

TEST(NodeIDTest, PositionsWithAtLeastThreeDigits) {
  // Three digits are a minimum, not a limit: 12 is padded to 012, while 1000 is written in full.
  EXPECT_EQ(StageNodeID(0), "stage-000");
  EXPECT_EQ(StageNodeID(12), "stage-012");
  EXPECT_EQ(JobNodeID(0, 1), "stage-000-job-001");
  EXPECT_EQ(StepNodeID(0, 1, 2), "stage-000-job-001-step-002");
  EXPECT_EQ(StepNodeID(1000, 0, 999), "stage-1000-job-000-step-999");
}

TEST(BuildStatusTest, TerminalStatuses) {
  for (const char* s : {StatusSuccess, StatusFailed, StatusCancelled}) EXPECT_TRUE(IsTerminalStatus(s)) << s;
  // The match is by exact text, so the capitalised "Success" does not count, and neither does a
  // skipped status.
  for (const char* s : {StatusQueued, StatusRunning, StatusSkipped, "", "Success"}) {
    EXPECT_FALSE(IsTerminalStatus(s)) << s;
  }
}

TEST(HostTest, NamesThisSystem) {
  EXPECT_EQ(HostOS(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(HostArchitecture(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(HostArchitecture(), "arm64");
#endif
}

}  // namespace
}  // namespace vrk::store
