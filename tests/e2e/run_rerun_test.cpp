// `vrk rerun`: a finished build run again, whole or only its unsuccessful jobs, with its
// parameters (secret ones given again) and the title numbers `vrk history` shows.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

using nlohmann::json;

// Reruns finished builds and checks what the second run repeats, skips or refuses. The tests take
// the first build's ID from its console output and look for it in the rerun's messages and record.
// The file READY is absent when the first test's build fails and is written before its rerun,
// which then succeeds. This helper counts build records so that a refused rerun can be shown to
// have added none; directory_iterator throws if the builds folder does not exist, so callers need
// a build first or a check that the folder is there.
size_t buildCount(const Sandbox& sb) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(sb.path(".mirvek-ci/builds"))) {
    // The comparison adds 0 or 1. A temporary name ending in ".json.tmp-AbCd12" has the extension
    // ".tmp-AbCd12" and is not counted.
    n += e.path().extension() == ".json";
  }
  return n;
}

TEST(Rerun, FailedJobsRunAgainWithTheArtifactAndOutputOfTheEarlierBuild) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kMakeCheckPipeline);
  const RunResult first = sb.run({"run", "--param", "deployToken=tok-1", "--param", "target=prod"});
  ASSERT_EQ(first.status, 1) << Describe(first);
  const std::string firstID = LineValue(first.out, "Build ID");

  // The secret was never stored: the rerun refuses before it starts anything.
  const RunResult refused = sb.run({"rerun", "--failed"});
  // No build ID is given here, so the ID in the error also shows which build was picked.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: build " + firstID +
                             " had the secret parameter \"deployToken\", which is never stored; "
                             "give it again to rerun it\n");
  EXPECT_EQ(buildCount(sb), 1u);

  // What "make" left in the folder is gone: the rerun must take its artifact from the build.
  std::filesystem::remove_all(sb.path("out"));
  // Removed too, so that nothing left by the first run can supply the text expected from the
  // rerun.
  std::filesystem::remove_all(sb.path("got"));
  sb.write("READY", "");
  // Only the secret is given again; "target" must come from the earlier build.
  const RunResult rerun = sb.run({"rerun", firstID, "--failed", "--param", "deployToken=tok-2"});
  ASSERT_EQ(rerun.status, 0) << Describe(rerun);
  EXPECT_NE(rerun.out.find("-- Job: make --\nJob skipped: Succeeded in build " + firstID + ".\n"),
            std::string::npos)
      << rerun.out;
  // Both values come from "make", which is skipped here: the artifact's content and its output
  // "version".
  EXPECT_NE(rerun.out.find("got built-prod v=7\n"), std::string::npos) << rerun.out;
  EXPECT_EQ(rerun.out.find("docs-written"), std::string::npos) << "docs succeeded before";

  const json rec = BuildRecord(sb, rerun);
  EXPECT_EQ(rec["rerun_of"], firstID);
  EXPECT_EQ(rec["rerun_failed_only"], true);
  EXPECT_EQ(rec["run_number"], 2);
  // The parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(rec["parameters"], (json{{"deployToken", "****"}, {"target", "prod"}}));
  const json& jobs = rec["stages"][0]["jobs"];
  EXPECT_EQ(jobs[0]["status"], "skipped");
  EXPECT_EQ(jobs[0]["skipReason"], "Succeeded in build " + firstID + ".");
  EXPECT_EQ(jobs[0]["outputs"], (json{{"version", "7"}}));
  EXPECT_EQ(jobs[1]["status"], "success");
  EXPECT_EQ(jobs[2]["status"], "skipped");
  ASSERT_EQ(rec["artifacts"].size(), 1u);
  // The skipped job's artifact is listed again, under a path that holds the new build's ID.
  const std::string stored = rec["artifacts"][0]["stored_path"];
  EXPECT_NE(stored.find(LineValue(rerun.out, "Build ID")), std::string::npos) << "the new build's copy";
  EXPECT_EQ(sb.read(stored), "built-prod\n");

  const RunResult history = sb.run({"history"});
  ASSERT_EQ(history.status, 0) << Describe(history);
  EXPECT_EQ(history.out.substr(0, history.out.find('\n')).substr(0, 16), "RUN    BUILD ID ");
  EXPECT_NE(history.out.find("\n#2     " + LineValue(rerun.out, "Build ID")), std::string::npos)
      << history.out;
  // The newest run is listed first.
  EXPECT_LT(history.out.find("\n#2 "), history.out.find("\n#1     " + firstID)) << history.out;
}

TEST(Rerun, APlainRerunRepeatsParametersAndTheChoiceOfJobs) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kMakeCheckPipeline);
  sb.write("READY", "");
  const RunResult first = sb.run({"run", "--job", "docs", "--param", "target=prod"});
  ASSERT_EQ(first.status, 0) << Describe(first);
  // The secret had its default: the rerun still asks for it, since nothing stored says so.
  const RunResult rerun = sb.run({"rerun", "--param", "deployToken=x"});
  ASSERT_EQ(rerun.status, 0) << Describe(rerun);
  const json rec = BuildRecord(sb, rerun);
  EXPECT_EQ(rec["rerun_of"], LineValue(first.out, "Build ID"));
  // A plain rerun leaves the member out instead of storing false.
  EXPECT_FALSE(rec.contains("rerun_failed_only"));
  EXPECT_EQ(rec["parameters"]["target"], "prod");
  // One list of name and status checks the number, order and result of the jobs together. "make"
  // and "check" stay skipped because the rerun repeats the choice of "docs".
  std::vector<std::string> statuses;
  for (const json& j : rec["stages"][0]["jobs"]) statuses.push_back(j["name"].get<std::string>() + " " + j["status"].get<std::string>());
  EXPECT_EQ(statuses, (std::vector<std::string>{"make skipped", "check skipped", "docs success"}));

  // --failed on a build where everything chosen succeeded has nothing to run.
  const RunResult nothing = sb.run({"rerun", "latest", "--failed", "--param", "deployToken=x"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_NE(nothing.err.find("has no failed, cancelled or skipped jobs to run again"), std::string::npos)
      << Describe(nothing);
}

TEST(Rerun, UsageErrorsAndMissingBuilds) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kMakeCheckPipeline);
  const std::string usage =
      "Error: usage: vrk rerun [build-id|latest|latest-success|latest-failed] [--failed] "
      "[--param key=value]\n";
  // The cases are two build IDs, an unknown flag, and two build IDs after a valid flag.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"rerun", "a", "b"}, {"rerun", "--bogus"}, {"rerun", "--failed", "a", "b"}}) {
    const RunResult r = sb.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, usage) << args.back();
  }
  const RunResult none = sb.run({"rerun"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: no builds found\n");
  // The folder is tested first because buildCount would throw without it.
  EXPECT_FALSE(std::filesystem::exists(sb.path(".mirvek-ci/builds")) && buildCount(sb) > 0);
}

}  // namespace
}  // namespace vrk::e2e
