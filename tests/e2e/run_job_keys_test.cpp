// `vrk run` with a job condition, a job time limit and artifacts kept from a failed step.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

using nlohmann::json;

// Runs small pipelines, each test in its own Sandbox, and checks every outcome both in the console
// text and in the JSON build record that BuildRecord returns for the run. The pipelines cover a
// job whose condition is not met, a job cut off by its time limit, and a failing step that lists
// artifacts. The exit status is asserted before the record is read, because a wrong status makes
// the later lookups meaningless.
TEST(RunJobKeys, JobSkippedByItsCondition) {
  Sandbox sb;
  // "compile" succeeds, so failure() does not hold for "on-failure". "notify" has no condition of
  // its own and can only be skipped through its need.
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: conditions\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: compile\n"
           "        steps:\n"
           "          - name: cc\n"
           "            run: echo compiled\n"
           "      - name: on-failure\n"
           "        needs: compile\n"
           "        if: failure()\n"
           "        steps:\n"
           "          - name: report\n"
           "            run: echo reporting the failure\n"
           "      - name: notify\n"
           "        needs: on-failure\n"
           "        steps:\n"
           "          - name: mail\n"
           "            run: echo mailing\n");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The header and the reason are matched as one text, so no step line may come between them.
  EXPECT_NE(r.out.find("-- Job: on-failure --\nJob skipped: condition failure() was not met\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("-- Job: notify --\nJob skipped: dependency \"on-failure\" skipped\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("reporting the failure"), std::string::npos);
  EXPECT_EQ(r.out.find("mailing"), std::string::npos);

  const json rec = BuildRecord(sb, r);
  // Jobs keep pipeline order: 0 is compile, 1 on-failure, 2 notify. On a const json, operator[]
  // requires the key to exist.
  const json& jobs = rec["stages"][0]["jobs"];
  EXPECT_EQ(jobs[0]["status"], "success");
  EXPECT_EQ(jobs[1]["status"], "skipped");
  EXPECT_EQ(jobs[1]["skipReason"], "condition failure() was not met");
  // A skipped job still lists its steps, each with a status of its own.
  EXPECT_EQ(jobs[1]["steps"][0]["status"], "skipped");
  EXPECT_EQ(jobs[2]["status"], "skipped");

  const RunResult plan = sb.run({"plan"});
  ASSERT_EQ(plan.status, 0) << Describe(plan);
  EXPECT_NE(plan.out.find("    Needs: compile\n    Condition: failure()\n"), std::string::npos)
      << plan.out;
}

TEST(RunJobKeys, JobTimeoutStopsTheStepAndLeavesNothingRunning) {
  Sandbox sb;
  // Child processes inherit the variable, so its value, tied to this sandbox's root, identifies
  // processes the run started even after they leave its session.
  const std::string marker = "VRK_E2E_JOB_TIMEOUT_MARK=" + sb.root();
  sb.setEnv("VRK_E2E_JOB_TIMEOUT_MARK", sb.root());
  // setsid moves the background sleep into a session of its own, so a signal to the shell's
  // process group alone would miss it. The second step has always() to show that even this does
  // not start a step once the job's time is up.
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: limits\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: slow\n"
           "        timeout: 1s\n"
           "        steps:\n"
           "          - name: hang\n"
           "            run: setsid sleep 1000 & sleep 1000\n"
           "          - name: never\n"
           "            if: always()\n"
           "            run: echo not started\n");
  // The three limits are staggered: the job stops at 1s, the run must end within 10s, and the 30s
  // given here only bounds a run that hangs.
  const RunResult r = sb.run({"run"}, std::chrono::seconds(30));
  const std::vector<int> left = SurvivorsWith(marker, std::chrono::seconds(2));
  ASSERT_EQ(r.status, 1) << Describe(r);
  EXPECT_LT(r.elapsed, std::chrono::seconds(10));
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  EXPECT_NE(r.out.find("Job timed out after 1s.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("job \"slow\" timed out after 1s"), std::string::npos) << r.err;
  EXPECT_EQ((r.out + r.err).find("deadline"), std::string::npos) << Describe(r);
  EXPECT_EQ(r.out.find("not started"), std::string::npos) << r.out;

  const json rec = BuildRecord(sb, r);
  const json& job = rec["stages"][0]["jobs"][0];
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["steps"][0]["status"], "failed");
  EXPECT_EQ(job["steps"][0]["error"], "Job timed out after 1s.");
  // Only success is ruled out; the test leaves open which other status an unstarted step gets.
  EXPECT_NE(job["steps"][1]["status"], "success");
}

TEST(RunJobKeys, FailedStepKeepsItsReportOnlyWhenAsked) {
  Sandbox sb;
  // The step writes reports/junit.xml and then exits with 1, and it never creates coverage.xml, so
  // one listed artifact exists and the other does not.
  const std::string pipeline =
      "schema: mirvek/v1\n"
      "name: reports\n"
      "stages:\n"
      "  - name: test\n"
      "    jobs:\n"
      "      - name: unit\n"
      "        steps:\n"
      "          - name: tests\n"
      "            run: mkdir -p reports && echo '<testsuite failures=\"1\"/>' > reports/junit.xml && exit 1\n"
      "            artifacts:\n"
      "              - reports/junit.xml\n"
      "              - coverage.xml\n";
  // An empty value leaves the artifactsWhen line out altogether, which tests the default.
  for (const std::string when : {"", "always"}) {
    SCOPED_TRACE("artifactsWhen '" + when + "'");
    sb.write("mirvek-ci.yaml", pipeline + (when.empty() ? "" : "            artifactsWhen: " + when + "\n"));
    const RunResult r = sb.run({"run"});
    ASSERT_EQ(r.status, 1) << Describe(r);
    // The step's own failure is what the run reports, not the report it never wrote.
    EXPECT_NE(r.err.find("step \"tests\" failed: exit status 1"), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find("coverage.xml"), std::string::npos) << Describe(r);
    const json rec = BuildRecord(sb, r);
    EXPECT_EQ(rec["stages"][0]["jobs"][0]["steps"][0]["error"], "step \"tests\" failed: exit status 1");
    if (when.empty()) {
      // A record without artifacts may leave the member out.
      EXPECT_TRUE(!rec.contains("artifacts") || rec.at("artifacts").empty()) << rec.dump();
      continue;
    }
    // Two paths are listed but one entry is expected: the missing file adds none.
    ASSERT_EQ(rec.at("artifacts").size(), 1u) << rec.at("artifacts").dump();
    EXPECT_EQ(rec.at("artifacts")[0]["original_path"], "reports/junit.xml");
    // This reads the stored copy and not the file in the project; the final newline comes from
    // echo.
    EXPECT_EQ(sb.read(rec.at("artifacts")[0]["stored_path"].get<std::string>()),
              "<testsuite failures=\"1\"/>\n");
  }
}

}  // namespace
}  // namespace vrk::e2e
