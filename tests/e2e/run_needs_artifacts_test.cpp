// `vrk run` where a pipeline is valid but unusual: blank needs entries, a dependency cycle that
// validation cannot see behind one, and environment files inside a collected folder.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

using nlohmann::json;

TEST(RunNeeds, BlankEntryNextToARealNeedIsIgnored) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: blank-needs\n"
           "stages:\n"
           "  - name: build\n"
           "    maxParallel: 2\n"
           "    jobs:\n"
           "      - name: compile\n"
           "        steps:\n"
           "          - name: c\n"
           "            run: echo compiled\n"
           "      - name: test\n"
           "        needs:\n"
           "          - compile\n"
           "          - \"\"\n"
           "        steps:\n"
           "          - name: t\n"
           "            run: echo tested\n");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("-- Job: test --\n> Step: t\n"), std::string::npos) << r.out;
  const json rec = BuildRecord(sb, r);
  EXPECT_EQ(rec["status"], "success");
  for (const json& job : rec["stages"][0]["jobs"]) EXPECT_EQ(job["status"], "success") << job;
}

// Validation leaves the cycle search out when a needs list holds a blank entry, so the cycle
// reaches the scheduler. The stage must not end "successfully" with jobs that never ran.
TEST(RunNeeds, CycleBehindABlankEntryFailsTheBuild) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: hidden-cycle\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: x\n"
           "        needs:\n"
           "          - \"\"\n"
           "          - y\n"
           "        steps:\n"
           "          - name: sx\n"
           "            run: echo x\n"
           "      - name: y\n"
           "        needs: x\n"
           "        steps:\n"
           "          - name: sy\n"
           "            run: echo y\n"
           "  - name: later\n"
           "    jobs:\n"
           "      - name: z\n"
           "        steps:\n"
           "          - name: sz\n"
           "            run: echo z\n");
  ASSERT_EQ(sb.run({"validate"}).status, 0);
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.err.find("was not run"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\nBuild failed: "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("-- Job: z --"), std::string::npos) << "a later stage ran:\n" << r.out;

  const json rec = BuildRecord(sb, r);
  EXPECT_EQ(rec["status"], "failed");
  EXPECT_EQ(rec["stages"][0]["status"], "failed");
  for (const json& job : rec["stages"][0]["jobs"]) {
    EXPECT_EQ(job["status"], "skipped") << job;
    EXPECT_FALSE(job.value("skipReason", "").empty()) << job;
    for (const json& step : job["steps"]) EXPECT_EQ(step["status"], "skipped") << step;
  }
}

// A collected folder never carries environment files: neither files named like one nor files the
// pipeline lists in envFiles, judged by their path in the project.
TEST(RunArtifacts, EnvironmentFilesInsideAFolderAreLeftOut) {
  Sandbox sb;
  sb.write("config/app.vars", "API_KEY=listed-secret\n");
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: env-in-artifact\n"
           "envFiles:\n"
           "  - config/app.vars\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: make\n"
           "        steps:\n"
           "          - name: package\n"
           "            run: printf 'TOKEN=named-secret\\n' > config/.env && printf 'mode=prod\\n' > config/settings.txt\n"
           "            artifacts:\n"
           "              - config\n");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const json rec = BuildRecord(sb, r);
  ASSERT_EQ(rec["artifacts"].size(), 1u) << rec;
  const json& a = rec["artifacts"][0];
  EXPECT_EQ(a["original_path"], "config");
  EXPECT_EQ(a["size"], 10);
  EXPECT_EQ(a["sha256"], Sha256Hex("settings.txt\nmode=prod\n"));

  const std::string stored = sb.path(a["stored_path"].get<std::string>());
  EXPECT_TRUE(std::filesystem::exists(stored + "/settings.txt"));
  EXPECT_FALSE(std::filesystem::exists(stored + "/.env"));
  EXPECT_FALSE(std::filesystem::exists(stored + "/app.vars"));
}

}  // namespace
}  // namespace vrk::e2e
