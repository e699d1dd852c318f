// Run numbers: fixed in the record when a run starts, counted per pipeline; records from before
// numbers existed take the number their place in the history gives them.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/time.h"
#include "store/run_numbers.h"
#include "unit/temp_tree.h"

namespace vrk::store {
namespace {

Build record(std::string id, std::string file, int seconds, int64_t number = 0) {
  Build b;
  b.BuildID = std::move(id);
  b.Status = StatusSuccess;
  b.PipelineFilePath = std::move(file);
  b.StartedAt = *ParseRFC3339("2025-03-01T09:00:00Z") + std::chrono::seconds(seconds);
  b.RunNumber = number;
  return b;
}

TEST(RunNumbersTest, OlderRecordsAreNumberedByPlacePerPipeline) {
  // Listed newest first, as the store lists them. The command line's "mirvek-ci.yaml" and the
  // server's full path to the same file are one history; another file is another.
  std::vector<Build> builds = {
      record("e", "/p/mirvek-ci.yaml", 50, 0),
      record("d", "mirvek-ci.yaml", 40, 7),
      record("c", ".mirvek-ci/pipelines/deploy.yaml", 30, 0),
      record("b", "mirvek-ci.yaml", 20, 0),
      record("a", "mirvek-ci.yaml", 10, 0),
  };
  AssignRunNumbers(builds);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const Build& b : builds) got.emplace_back(b.BuildID, b.RunNumber);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"e", 8}, {"d", 7}, {"c", 1}, {"b", 2}, {"a", 1}}));
}

TEST(RunNumbersTest, NextNumberFollowsTheHighestAndSurvivesDeletions) {
  test_support::TempTree dir;
  const Store st = New(dir.path(".mirvek-ci"));
  EXPECT_EQ(NextRunNumber(st, "mirvek-ci.yaml"), 1) << "no data folder yet";
  for (const Build& b : {record("a", "mirvek-ci.yaml", 10), record("b", "mirvek-ci.yaml", 20, 0),
                         record("c", "mirvek-ci.yaml", 30, 5), record("x", "other.yaml", 40, 9)}) {
    ASSERT_TRUE(st.SaveBuild(b).has_value());
  }
  EXPECT_EQ(NextRunNumber(st, "mirvek-ci.yaml"), 6);
  EXPECT_EQ(NextRunNumber(st, "/somewhere/mirvek-ci.yaml"), 6);
  EXPECT_EQ(NextRunNumber(st, "other.yaml"), 10);
  // Deleting an older run renames no later one, and the next number does not go back.
  std::filesystem::remove(st.BuildPath("a"));
  EXPECT_EQ(NextRunNumber(st, "mirvek-ci.yaml"), 6);
}

}  // namespace
}  // namespace vrk::store
