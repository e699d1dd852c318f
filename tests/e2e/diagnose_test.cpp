// vrk diagnose against builds made by real runs: a failure after a good build, the builds that need
// no diagnosis, and records, logs and snapshots that are missing or were edited by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUsage =
    "Error: usage: vrk diagnose <build-id|latest|latest-success|latest-failed>\n";

// The same pipeline succeeds or fails by the `mode` parameter. The failing variant prints an
// error line, the secret (masked in the log) and a missing-file error, then exits 3; the job that
// needs it is skipped. A step that fails but may continue is in both.
constexpr const char* kPipeline =
    "schema: mirvek/v1\n"
    "name: shop\n"
    "parameters:\n"
    "  - name: mode\n"
    "    default: pass\n"
    "  - name: api_token\n"
    "    secret: true\n"
    "    default: tk-8f3a9\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: compile\n"
    "        strategy:\n"
    "          matrix:\n"
    "            linux:\n"
    "              os: linux\n"
    "              deploy_token: mx-77q\n"
    "        steps:\n"
    "          - name: lint\n"
    "            continueOnError: true\n"
    "            run: echo lint warning; exit 1\n"
    "          - name: make\n"
    "            if: always()\n"
    "            workingDir: src\n"
    "            shell: sh\n"
    "            run: if [ ${params.mode} = pass ]; then echo built; exit 0; fi;"
    " echo 'Error: config file missing'; echo using ${params.api_token};"
    " cat /nonexistent-vrk-file || exit 3\n"
    "      - name: package\n"
    "        needs: compile\n"
    "        steps:\n"
    "          - name: zip\n"
    "            run: echo zipped\n";

class DiagnoseE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.write("mirvek-ci.yaml", kPipeline);
    sb.write("src/main.c", "int main() { return 0; }\n");
    sb.write("src/old.h", "#define OLD 1\n");
  }

  // Runs the pipeline and returns the build id.
  std::string runPipeline(const std::string& mode, int wantStatus) {
    const RunResult r = sb.run({"run", "--param", "mode=" + mode});
    EXPECT_EQ(r.status, wantStatus) << Describe(r);
    return LineValue(r.out, "Build ID");
  }

  // A good build, then a failing one with changed sources.
  void goodThenBad() {
    good = runPipeline("pass", 0);
    sb.write("src/main.c", "int main() { return 1; }\n");
    fs::remove(sb.path("src/old.h"));
    sb.write("src/new.h", "#define NEW 1\n");
    bad = runPipeline("fail", 1);
  }

  Sandbox sb;
  std::string good, bad;
};

TEST_F(DiagnoseE2E, FailedBuildAfterAGoodOne) {
  goodThenBad();
  const RunResult r = sb.run({"diagnose", "latest-failed"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err, "");
  const std::string& out = r.out;
  const std::string log = ".mirvek-ci/logs/" + bad + ".log";
  const std::string head =
      "Build diagnosis:\nBuild ID: " + bad + "\nPipeline: shop\nStatus: failed\nStarted: ";
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  const std::string facts =
      "Failed stage: build\nFailed job: compile[linux]\nFailed step: make\n"
      "Matrix:\n  deploy_token=****\n  name=linux\n  os=linux\n"
      "Working directory: src\nShell: sh\n";
  EXPECT_NE(out.find("\nDuration: " + LineValue(out, "Duration") + "\n" + facts), std::string::npos)
      << out;
  EXPECT_NE(out.find("\nFailed step error: step \"make\" failed: exit status 3\n"
                     "Attempts: 1/1\n"
                     "Build-level error: step \"make\" failed: exit status 3\n"
                     "Log file: " + log + "\nSnapshot ID: " + bad + "\n"
                     "Impacted jobs skipped due to dependency failure:\n  - package\n"
                     "\nLog excerpt (last 40 lines):\n"),
            std::string::npos)
      << out;
  // The excerpt is the end of the run log as it is on disk.
  const std::string logText = sb.read(log);
  EXPECT_NE(out.find("Error: config file missing\nusing ***\n"), std::string::npos) << out;
  EXPECT_NE(logText.find("Build failed: step \"make\" failed: exit status 3\n"), std::string::npos);
  EXPECT_NE(out.find("\nBuild failed: step \"make\" failed: exit status 3\n\n"
                     "Comparison with previous successful build:\n"
                     "Previous successful build: " + good + "\n"
                     "Snapshot diff:\nOld: " + good + "\nNew: " + bad + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nAdded:\n* src/new.h\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nModified:\n~ src/main.c\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nDeleted:\n* src/old.h\n"), std::string::npos) << out;
  // Hints: the step error, then the error-looking log lines; the final "Build failed" line of the
  // log and the step's attempt line only repeat the step error.
  const std::string hints = out.substr(out.find("\nPossible hints:\n"));
  EXPECT_EQ(hints,
            "\nPossible hints:\n"
            "- Step error: step \"make\" failed: exit status 3\n"
            "- Detected error: Error: config file missing\n"
            "- Detected error: cat: /nonexistent-vrk-file: No such file or directory\n");
  // Neither the secret parameter nor the secret-looking matrix value shows anywhere.
  EXPECT_EQ(out.find("tk-8f3a9"), std::string::npos);
  EXPECT_EQ(out.find("mx-77q"), std::string::npos);

  // "latest" is the same build.
  EXPECT_EQ(sb.run({"diagnose", "latest"}).out, out);
}

TEST_F(DiagnoseE2E, BuildsThatNeedNoDiagnosis) {
  goodThenBad();
  RunResult r = sb.run({"diagnose", good});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "Build ID: " + good +
                       "\nStatus: success\n"
                       "Build succeeded. No failure diagnosis is required.\n"
                       "This build succeeded. No failure diagnosis is required.\n"
                       "Continued failed steps:\n"
                       "- build / compile[linux] / lint: exit status 1\n");
  EXPECT_EQ(sb.run({"diagnose", "latest-success"}).out, r.out);

  // A build that was cancelled (here: its record says so).
  const std::string path = ".mirvek-ci/builds/" + bad + ".json";
  std::string rec = sb.read(path);
  const std::string failedStatus = "\"status\": \"failed\",\n  \"started_at\"";
  ASSERT_NE(rec.find(failedStatus), std::string::npos) << rec;
  rec.replace(rec.find(failedStatus), failedStatus.size(),
              "\"status\": \"cancelled\",\n  \"started_at\"");
  sb.write(path, rec);
  r = sb.run({"diagnose", bad});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "Build ID: " + bad +
                       "\nStatus: cancelled\nThis build has not failed. No failure diagnosis is "
                       "available.\n");
}

TEST_F(DiagnoseE2E, MissingOrEditedLogsAndSnapshots) {
  goodThenBad();
  const std::string fallbackHints =
      "\nPossible hints:\n- Step error: step \"make\" failed: exit status 3\n";

  // The log is gone: a warning instead of the excerpt, hints from the step error alone.
  const std::string log = ".mirvek-ci/logs/" + bad + ".log";
  fs::remove(sb.path(log));
  RunResult r = sb.run({"diagnose", bad});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("\nLog excerpt (last 40 lines):\nWarning: log file does not exist at " + log +
                       "\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(r.out.ends_with(fallbackHints)) << r.out;

  // A record edited to read a file outside the data folder gets a warning, not the file.
  sb.write("private.txt", "Error: do not print me\n");
  const std::string recPath = ".mirvek-ci/builds/" + bad + ".json";
  std::string rec = sb.read(recPath);
  const std::string logKey = "\"log_file_path\": \"" + log + "\"";
  ASSERT_NE(rec.find(logKey), std::string::npos) << rec;
  rec.replace(rec.find(logKey), logKey.size(), "\"log_file_path\": \".mirvek-ci/../private.txt\"");
  sb.write(recPath, rec);
  r = sb.run({"diagnose", bad});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("\nWarning: log file path \".mirvek-ci/../private.txt\" is outside the data "
                       "folder \".mirvek-ci\"\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("do not print me"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(fallbackHints)) << r.out;

  // The good build's snapshot is gone: the diagnosis stops at the comparison with its error.
  fs::remove(sb.path(".mirvek-ci/snapshots/" + good + ".json"));
  r = sb.run({"diagnose", bad});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.err, "Error: snapshot \"" + good + "\" does not exist\n");
  EXPECT_TRUE(r.out.ends_with("\nComparison with previous successful build:\n"
                              "Previous successful build: " + good + "\n"))
      << r.out;
  EXPECT_EQ(r.out.find("Possible hints:"), std::string::npos);
}

TEST(DiagnoseE2EErrors, BadReferencesAndRecords) {
  Sandbox sb;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"diagnose"}, kUsage},
      {{"diagnose", "a", "b"}, kUsage},
      {{"diagnose", "latest"}, "Error: no builds found\n"},
      {{"diagnose", "latest-failed"}, "Error: no builds found\n"},
      {{"diagnose", "../builds/x"}, "Error: invalid build id \"../builds/x\"\n"},
      {{"diagnose", "a/b"}, "Error: invalid build id \"a/b\"\n"},
      {{"diagnose", "nope"}, "Error: build \"nope\" does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no reference");
    const RunResult r = sb.run(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A record broken by hand is named in the error; nothing is diagnosed.
  sb.write(".mirvek-ci/builds/b3.json", "{\"build_id\": \"b3\", \"status\": 7}");
  for (const char* ref : {"b3", "latest-failed"}) {
    SCOPED_TRACE(ref);
    const RunResult r = sb.run({"diagnose", ref});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("\"b3\""), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace vrk::e2e
