// The record's initial entries and the step fields taken from a finished step's details.
#include <gtest/gtest.h>

#include "recorder/recorder.h"
#include "recorder_fixture.h"

namespace vrk::recorder {
namespace {

using testing::job;
using testing::runStep;
using testing::stage;

TEST(NewBuildStages, IdsStatusesNamesAndResolvedSettings) {
  pipeline::Pipeline p;
  p.Shell = "bash";
  p.WorkingDir = "app";
  auto dl = runStep("fetch", "");
  dl.runDefined = false;
  dl.DownloadArtifacts = pipeline::DownloadArtifacts{"build", "", {}, false, ""};
  auto img = runStep("image", "");
  img.runDefined = false;
  img.DockerBuild = pipeline::DockerBuild{".", "Dockerfile", "t", {}};
  auto cache = runStep("restore", "");
  cache.runDefined = false;
  cache.Cache = pipeline::Cache{};
  auto tests = runStep("tests");
  tests.If = "  always()  ";
  tests.ContinueOnError = true;
  tests.WorkingDir = "web";
  tests.Shell = "sh";

  auto matrixJob = job("test-linux", {tests});
  matrixJob.BaseName = "test";
  matrixJob.Matrix = pipeline::StringMap{{"name", "linux"}, {"os", "linux"}};
  matrixJob.Needs = {"build"};
  auto first = stage("build", {job("build", {runStep("compile")}), matrixJob});
  auto second = stage("ship", {job("ship", {dl, img, cache})});
  second.MaxParallel = 3;
  second.maxParallelDefined = true;
  p.Stages = {first, second};

  auto stages = NewBuildStages(p);
  ASSERT_EQ(stages.size(), 2u);
  const auto& s0 = stages[0];
  EXPECT_EQ(s0.ID, "stage-000");
  EXPECT_EQ(s0.Type, "stage");
  EXPECT_EQ(s0.Status, "queued");
  EXPECT_EQ(s0.Name, "build");
  EXPECT_EQ(s0.MaxParallel, 1);  // no maxParallel line: the effective limit
  EXPECT_EQ(stages[1].MaxParallel, 3);
  EXPECT_TRUE(s0.ParentID.empty());
  EXPECT_FALSE(s0.StartedAt.has_value());

  ASSERT_EQ(s0.Jobs.size(), 2u);
  const auto& j1 = s0.Jobs[1];
  EXPECT_EQ(j1.ID, "stage-000-job-001");
  EXPECT_EQ(j1.ParentID, "stage-000");
  EXPECT_EQ(j1.Type, "job");
  EXPECT_EQ(j1.Status, "queued");
  EXPECT_EQ(j1.Name, "test-linux");
  EXPECT_EQ(j1.BaseName, "test");
  EXPECT_EQ(j1.Matrix, (store::StringMap{{"name", "linux"}, {"os", "linux"}}));
  EXPECT_EQ(j1.Needs, std::vector<std::string>{"build"});
  EXPECT_TRUE(s0.Jobs[0].Needs.empty());

  const auto& t = j1.Steps.at(0);
  EXPECT_EQ(t.ID, "stage-000-job-001-step-000");
  EXPECT_EQ(t.ParentID, "stage-000-job-001");
  EXPECT_EQ(t.Status, "queued");
  EXPECT_EQ(t.Name, "tests");
  EXPECT_EQ(t.Type, "run");
  EXPECT_EQ(t.Condition, "always()");
  EXPECT_TRUE(t.ContinueOnError);
  EXPECT_EQ(t.WorkingDir, "web");
  EXPECT_EQ(t.Shell, "sh");
  EXPECT_TRUE(t.Duration.empty());
  EXPECT_FALSE(t.ConditionResult.has_value());

  const auto& compile = s0.Jobs[0].Steps.at(0);
  EXPECT_EQ(compile.Condition, "success()");
  EXPECT_EQ(compile.WorkingDir, "app");
  EXPECT_EQ(compile.Shell, "bash");

  const auto& ship = stages[1].Jobs.at(0).Steps;
  ASSERT_EQ(ship.size(), 3u);
  EXPECT_EQ(ship[0].Type, "downloadArtifacts");
  EXPECT_EQ(ship[1].Type, "dockerBuild");
  EXPECT_EQ(ship[2].Type, "run");  // a cache step becomes "cache" when it finishes
  EXPECT_EQ(ship[2].ID, "stage-001-job-000-step-002");
}

TEST(ApplyStepDetails, EmptyMapChangesNothing) {
  store::BuildStep step;
  step.Timeout = "5m";
  step.WorkingDir = "web";
  step.Attempts = 2;
  store::BuildStep before = step;
  applyStepDetails(step, {});
  EXPECT_EQ(step, before);
}

TEST(ApplyStepDetails, CountsFlagsAndTexts) {
  store::BuildStep step;
  step.Timeout = "5m";        // absent from the details below: cleared
  step.RetryDelay = "1s";     // likewise
  step.Type = "run";
  step.Condition = "success()";
  step.WorkingDir = ".";
  step.Shell = "default";
  step.MaxAttempts = 7;       // not a whole number below: kept
  applyStepDetails(step, {{"attempts", "2"},
                          {"maxAttempts", "three"},
                          {"timedOut", "true"},
                          {"type", ""},
                          {"condition", "always()"},
                          {"conditionResult", "false"},
                          {"continueOnError", "true"},
                          {"continued", "TRUE"},
                          {"workingDir", "web/app"},
                          {"shell", "sh"},
                          {"outputs", "a=1"}});
  EXPECT_EQ(step.Attempts, 2);
  EXPECT_EQ(step.MaxAttempts, 7);
  EXPECT_TRUE(step.TimedOut);
  EXPECT_EQ(step.Timeout, "");
  EXPECT_EQ(step.RetryDelay, "");
  EXPECT_EQ(step.Type, "run");  // an empty type does not replace the one set at creation
  EXPECT_EQ(step.Condition, "always()");
  EXPECT_EQ(step.ConditionResult, std::optional<bool>(false));
  EXPECT_TRUE(step.ContinueOnError);
  EXPECT_FALSE(step.Continued);  // only the exact text "true" is true
  EXPECT_EQ(step.WorkingDir, "web/app");
  EXPECT_EQ(step.Shell, "sh");
  EXPECT_FALSE(step.Cache.has_value());
  EXPECT_FALSE(step.DownloadArtifacts.has_value());
}

TEST(ApplyStepDetails, TimeoutAndRetryDelayKeptWhenReported) {
  store::BuildStep step;
  applyStepDetails(step, {{"timeout", "1s"}, {"retryDelay", "250ms"}});
  EXPECT_EQ(step.Timeout, "1s");
  EXPECT_EQ(step.RetryDelay, "250ms");
  EXPECT_FALSE(step.ConditionResult.has_value());  // empty/absent: still undecided
}

TEST(ApplyStepDetails, CacheStepGetsCacheObject) {
  store::BuildStep step;
  step.Type = "run";
  applyStepDetails(step, {{"type", "cache"},
                          {"cacheAction", "restore"},
                          {"cacheKey", "deps-abc"},
                          {"cacheMatchedKey", ""},
                          {"cacheMatchedRestoreKey", "deps-"},
                          {"cacheHit", "true"},
                          {"cachePaths", "node_modules\n.npm"},
                          {"cacheRestoreKeys", "deps-"}});
  EXPECT_EQ(step.Type, "cache");
  ASSERT_TRUE(step.Cache.has_value());
  EXPECT_EQ(*step.Cache, (store::StepCache{"restore", "deps-abc", "", "deps-", true,
                                           {"node_modules", ".npm"}}));

  store::BuildStep miss;
  applyStepDetails(miss, {{"type", "cache"}, {"cacheAction", "save"}, {"cacheKey", "k"}});
  ASSERT_TRUE(miss.Cache.has_value());
  EXPECT_FALSE(miss.Cache->Hit);
  EXPECT_TRUE(miss.Cache->Paths.empty());
}

TEST(ApplyStepDetails, DownloadStepGetsDownloadObject) {
  store::BuildStep step;
  step.Type = "downloadArtifacts";
  applyStepDetails(step, {{"downloadFrom", "build"},
                          {"downloadTo", "vendor"},
                          {"downloadOverwrite", "true"},
                          {"downloadFiles", "app.js\ndist"},
                          {"downloaded", "build/app.js=>vendor/build/app.js\n\ndist=>vendor/dist"}});
  ASSERT_TRUE(step.DownloadArtifacts.has_value());
  const auto& d = *step.DownloadArtifacts;
  EXPECT_EQ(d.From, "build");
  EXPECT_EQ(d.To, "vendor");
  EXPECT_TRUE(d.Overwrite);
  EXPECT_EQ(d.Files, (std::vector<std::string>{"app.js", "dist"}));
  EXPECT_EQ(d.Downloaded, (std::vector<store::DownloadedArtifact>{
                              {"build/app.js", "vendor/build/app.js"}, {"dist", "vendor/dist"}}));

  store::BuildStep none;
  applyStepDetails(none, {{"type", "downloadArtifacts"}, {"downloadFrom", "b"}, {"downloaded", ""},
                          {"downloadFiles", ""}});
  ASSERT_TRUE(none.DownloadArtifacts.has_value());
  EXPECT_TRUE(none.DownloadArtifacts->Files.empty());
  EXPECT_TRUE(none.DownloadArtifacts->Downloaded.empty());
}

}  // namespace
}  // namespace vrk::recorder
