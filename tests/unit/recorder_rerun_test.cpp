// Planning a rerun from an earlier build's record, and carrying its jobs into the new one.
#include <gtest/gtest.h>

#include <fstream>

#include "recorder/rerun.h"
#include "unit/recorder_fixture.h"

namespace vrk::recorder {
namespace {

using namespace testing;

// Parameters are not secret unless asked for, so a test has to mark a secret one explicitly.
pipeline::Parameter param(std::string name, bool secret = false) {
  pipeline::Parameter p;
  p.Name = std::move(name);
  p.Secret = secret;
  return p;
}

// Takes the job by value and returns it, so a dependency can be added inside the list that builds
// a stage.
pipeline::Job needing(pipeline::Job j, std::vector<std::string> needs) {
  j.Needs = std::move(needs);
  return j;
}

// build: make -> check (needs make), lint; deploy: ship.
pipeline::Pipeline demo() {
  // Plans name jobs by stage and job position: make is {0, 0}, check {0, 1}, lint {0, 2} and ship
  // {1, 0}. The expected sets below rely on this order.
  pipeline::Pipeline p;
  p.Name = "demo";
  // Only signKey is flagged as secret. The flag is left off apiToken, so the parameter test covers
  // a secret that is recognised without it.
  p.Parameters = {param("target"), param("apiToken"), param("signKey", true)};
  p.Stages = {stage("build", {job("make", {runStep("m")}), needing(job("check", {runStep("c")}), {"make"}),
                              job("lint", {runStep("l")})}),
              stage("deploy", {job("ship", {runStep("s")})})};
  return p;
}

// A finished record of `p` whose jobs ended as `statuses` says (in pipeline order).
store::Build earlier(const pipeline::Pipeline& p, const std::vector<std::string>& statuses,
                     std::string status = store::StatusFailed) {
  store::Build b;
  b.BuildID = "b1";
  b.Status = std::move(status);
  b.Stages = NewBuildStages(p);
  size_t i = 0;
  for (auto& s : b.Stages) {
    for (auto& j : s.Jobs) {
      // One status is used up per job across all stages, so four are needed for the demo pipeline.
      // A list that is too short throws from at() instead of leaving a job without a status.
      j.Status = statuses.at(i++);
      if (j.Status == store::StatusSkipped) {
        j.Skipped = true;
        // Skipped jobs get the reason of a failed need by default. Tests about jobs that were left
        // out or taken over replace it, because the plan decides by this text.
        j.SkipReason = "dependency \"make\" failed";
      }
    }
  }
  return b;
}

// Reduces a plan to the positions of the jobs it takes over, so it can be compared with an
// expected set, and checks on the way that each reason names build b0 or b1.
std::set<std::pair<size_t, size_t>> carried(const RerunPlan& plan) {
  std::set<std::pair<size_t, size_t>> out;
  for (const auto& [pos, job] : plan.Carried) {
    EXPECT_TRUE(job.Reason == "Succeeded in build b1." || job.Reason == "Succeeded in build b0.")
        << job.Reason;
    out.insert(pos);
  }
  return out;
}

// Stored parameters are used again, values given now win over them, and a secret has to be given
// anew because the record holds only a mask.
TEST(RerunPlanTest, ParametersComeAgainExceptSecretsWhichMustBeGiven) {
  const pipeline::Pipeline p = demo();
  store::Build b = earlier(p, {"success", "failed", "success", "queued"});
  // Each entry takes a different path: target is reused, apiToken is masked and must be supplied,
  // and gone no longer exists in the pipeline, so it is reported as dropped. The flagged signKey
  // is absent from the record and is not asked for.
  b.Parameters = {{"target", "prod"}, {"apiToken", "****"}, {"gone", "x"}};

  auto refused = PlanRerun(b, p, {}, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "build b1 had the secret parameter \"apiToken\", which is never stored; give it again "
            "to rerun it");

  auto plan = PlanRerun(b, p, {{"apiToken", "t0k"}}, false);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->Supplied, (pipeline::StringMap{{"apiToken", "t0k"}, {"target", "prod"}}));
  EXPECT_EQ(plan->Dropped, std::vector<std::string>{"gone"});
  // An empty selection means that the earlier run was not limited to certain jobs, not that no job
  // should run.
  EXPECT_TRUE(plan->Selected.empty());
  EXPECT_TRUE(plan->Carried.empty()) << "a plain rerun runs everything";

  // A value given again replaces the stored one.
  plan = PlanRerun(b, p, {{"apiToken", "t0k"}, {"target", "dev"}}, false);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Supplied.at("target"), "dev");
}

// With failedOnly set, a job is taken over only if it succeeded and its outputs can be passed on.
// A job that needs one which runs again must run again as well, even if it succeeded itself.
TEST(RerunPlanTest, FailedOnlyTakesOverWhatSucceededAndWhatItCanTrust) {
  const pipeline::Pipeline p = demo();
  struct Case {
    const char* name;
    std::vector<std::string> statuses;  // make, check, lint, ship
    store::StringMap makeOutputs;
    std::set<std::pair<size_t, size_t>> want;
  };
  // In the first masked case make, check and lint all succeeded. The output "***" forces make to
  // run again, check follows because it needs make, and only lint at {0, 2} is taken over.
  const std::vector<Case> cases = {
      {"a failed dependant runs again with its need taken over",
       {"success", "failed", "success", "queued"}, {{"version", "1"}}, {{0, 0}, {0, 2}}},
      {"a cancelled job runs again", {"success", "cancelled", "cancelled", "queued"}, {}, {{0, 0}}},
      {"a job skipped for a failed need runs again with it", {"failed", "skipped", "success", "queued"},
       {}, {{0, 2}}},
      {"masked outputs cannot be handed on: the job and its dependants run again",
       {"success", "success", "success", "failed"}, {{"deployToken", "***"}}, {{0, 2}}},
      {"an output that held a secret is masked too", {"success", "success", "success", "failed"},
       {{"url", "https://***@host"}}, {{0, 2}}},
  };
  for (const Case& c : cases) {
    store::Build b = earlier(p, c.statuses);
    // Only make gets outputs, since it is the only job that another one needs.
    b.Stages[0].Jobs[0].Outputs = c.makeOutputs;
    auto plan = PlanRerun(b, p, {}, true);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
    EXPECT_EQ(carried(*plan), c.want) << c.name;
  }
  store::Build b = earlier(p, {"success", "failed", "success", "queued"});
  b.Stages[0].Jobs[0].Outputs = {{"version", "1"}};
  auto plan = PlanRerun(b, p, {}, true);
  ASSERT_TRUE(plan.has_value());
  // The outputs travel inside the plan, so dependants that run again can still read them although
  // make does not run.
  EXPECT_EQ(plan->Carried.at({0, 0}).Outputs, (store::StringMap{{"version", "1"}}));

  // A rerun's own taken-over job counts as succeeded, and still names the build it ran in.
  b.Stages[0].Jobs[0].Status = store::StatusSkipped;
  // The status alone would put this job among those to run again. The reason text is what marks it
  // as taken over, and it is passed on unchanged, so a chain of reruns keeps pointing at b0, where
  // the job really ran.
  b.Stages[0].Jobs[0].SkipReason = "Succeeded in build b0.";
  plan = PlanRerun(b, p, {}, true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->Carried.at({0, 0}).Reason, "Succeeded in build b0.");
}

// A rerun keeps to the jobs chosen the first time. Jobs left out then are neither run nor taken
// over now.
TEST(RerunPlanTest, KeepsTheEarlierChoiceOfJobsAndRefusesWhatCannotRerun) {
  const pipeline::Pipeline p = demo();
  // The earlier run chose "check" (with "make"): "lint" and "ship" were left out.
  store::Build b = earlier(p, {"success", "failed", "skipped", "skipped"});
  // This replaces the default reason of a failed need. With that one, lint and ship would count as
  // jobs to run again instead of jobs nobody chose.
  for (auto* j : {&b.Stages[0].Jobs[2], &b.Stages[1].Jobs[0]}) j->SkipReason = engine::kNotSelectedReason;
  auto plan = PlanRerun(b, p, {}, true);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // Both chosen jobs stay selected, but only make succeeded, so it alone is taken over and check
  // runs again.
  EXPECT_EQ(plan->Selected, (std::set<std::pair<size_t, size_t>>{{0, 0}, {0, 1}}));
  EXPECT_EQ(carried(*plan), (std::set<std::pair<size_t, size_t>>{{0, 0}}));

  struct Refusal {
    store::Build build;
    bool failedOnly;
    std::string message;
  };
  // The running build is refused even for a plain rerun, whereas the successful one is refused
  // only with failedOnly, because then nothing would be left to run.
  store::Build running = earlier(p, {"success", "running", "queued", "queued"}, store::StatusRunning);
  store::Build succeeded = earlier(p, {"success", "success", "success", "success"}, store::StatusSuccess);
  for (const Refusal& r : std::vector<Refusal>{
           {running, false, "build b1 has not finished; wait for it or cancel it first"},
           {succeeded, true, "build b1 has no failed, cancelled or skipped jobs to run again"},
       }) {
    auto refused = PlanRerun(r.build, p, {}, r.failedOnly);
    ASSERT_FALSE(refused.has_value()) << r.message;
    EXPECT_EQ(refused.error().message(), r.message);
  }
  EXPECT_TRUE(PlanRerun(succeeded, p, {}, false).has_value()) << "a plain rerun of a success runs";
}

// Four artifacts are recorded and just one may be copied: it must belong to a job that is taken
// over and its stored file must lie inside the earlier build's own folder.
TEST(RerunPlanTest, TakeOverCopiesArtifactsIntoTheNewBuildOnly) {
  TempProject project;
  const pipeline::Pipeline p = demo();
  const store::Store st = store::New(project.path(".mirvek-ci"));
  store::Build old = earlier(p, {"success", "failed", "success", "queued"});
  old.Stages[0].Jobs[0].Outputs = {{"version", "1"}};
  // Stored files are laid out as build, stage, job and step, followed by the artifact's own path.
  // The new copy must keep everything after the build id.
  const std::string oldCopy = st.ArtifactsDir() + "/b1/build/make/m/out/app.bin";
  std::filesystem::create_directories(std::filesystem::path(oldCopy).parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // anything copies it.
  std::ofstream(oldCopy) << "bytes";
  const std::string outside = project.path("elsewhere.txt");
  // This file really exists, so its absence from the new build comes from its location and not
  // from a failed read.
  std::ofstream(outside) << "not an artifact of b1";
  store::Artifact kept{"out/app.bin", oldCopy, "app.bin", 5, "", "", "build", "make", "m"};
  store::Artifact foreign{"x.txt", outside, "x.txt", 21, "", "", "build", "make", "m"};
  // The path begins with b1's folder but leads out of it to b0, so comparing only the start of the
  // text would let it through.
  store::Artifact traversal{"y.txt", st.ArtifactsDir() + "/b1/../b0/y.txt", "y.txt", 1, "", "", "build", "make", "m"};
  // The location is fine here, but the job check failed and runs again, so it will produce its own
  // artifacts.
  store::Artifact ofFailedJob{"z.txt", st.ArtifactsDir() + "/b1/build/check/c/z.txt", "z.txt", 1, "", "", "build", "check", "c"};
  old.Artifacts = {kept, foreign, traversal, ofFailedJob};

  auto plan = PlanRerun(old, p, {}, true);
  ASSERT_TRUE(plan.has_value());
  store::Build b;
  b.BuildID = "b2";
  // The stages must exist before the takeover, because the plan's positions point into them.
  b.Stages = NewBuildStages(p);
  ASSERT_TRUE(TakeOverJobs(st, old, b, *plan, true).has_value());
  EXPECT_EQ(b.RerunOf, "b1");
  EXPECT_TRUE(b.RerunFailedOnly);
  EXPECT_EQ(b.Stages[0].Jobs[0].Outputs, (store::StringMap{{"version", "1"}}));
  ASSERT_EQ(b.Artifacts.size(), 1u);
  // The stored path has to name b2. If it still pointed to b1, the new build would depend on the
  // files of the old one.
  EXPECT_EQ(b.Artifacts[0].StoredPath, st.ArtifactsDir() + "/b2/build/make/m/out/app.bin");
  std::ifstream copy(b.Artifacts[0].StoredPath);
  // Reads the copy up to the end of the stream; the empty braces stand for the end iterator.
  std::string bytes((std::istreambuf_iterator<char>(copy)), {});
  EXPECT_EQ(bytes, "bytes");
}

}  // namespace
}  // namespace vrk::recorder
