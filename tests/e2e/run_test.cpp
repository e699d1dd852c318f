// `vrk run` as a user runs it: the console and the run log, the build record it leaves, secrets,
// job outputs, matrices, artifacts, and what is left behind when things go wrong.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "store/store.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Tests build a small project in a Sandbox, run the vrk binary there as a child process, and
// compare its exit status, stdout and stderr with the files it leaves under .mirvek-ci. The build
// ID on the console ties these together: LineValue picks it out of stdout, and the run log, the
// JSON record and the snapshot are then found by that ID. Helpers turn a record into flat
// "path=status" lines, so that one comparison covers the whole stage, job and step tree. Cleanup
// that has to happen, such as killing marked processes or giving back write permission, comes
// before later ASSERT_ checks, because a failed ASSERT_ leaves the test at once.
constexpr const char* kUsage =
    "Error: usage: vrk run [--param key=value] [--job name] [--stage name]\n";

// Step durations differ from run to run; everything else of the console text is fixed.
std::string withoutStepTimes(const std::string& text) {
  // The text is rebuilt line by line, so "< Step completed in 12ms" becomes "< Step completed in
  // D" and the other lines pass through as they are. Each line gets a newline back, including a
  // last line that had none.
  std::istringstream in(text);
  std::string out;
  const std::string done = "< Step completed in ";
  for (std::string line; std::getline(in, line);) {
    // rfind with start position 0 can match at the very beginning alone, so a line that merely
    // contains the phrase further on keeps its text.
    if (line.rfind(done, 0) == 0) line = done + "D";
    out += line + '\n';
  }
  return out;
}

// The one id argument fills five places, which makes the expected text demand that the snapshot ID
// equals the build ID and that snapshot and log are named after it. It ends with the blank line
// that separates the header from the pipeline name.
std::string header(const std::string& id, const std::string& started) {
  return "Build ID: " + id + "\nStarted: " + started +
         "\nPipeline file: mirvek-ci.yaml\nSnapshot ID: " + id +
         "\nSnapshot file: .mirvek-ci/snapshots/" + id + ".json\nLog file: .mirvek-ci/logs/" + id +
         ".log\n\n";
}

// Returns bare file names, not paths. They are sorted because a directory iterator gives no fixed
// order and callers compare whole lists.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, a folder that is missing or cannot be opened gives an end
  // iterator, so the result is an empty list and not an exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Every "status" in the record's stages, jobs and steps, as "stage/job/step=status" lines.
std::vector<std::string> nodeStatuses(const json& rec) {
  std::vector<std::string> out;
  for (const json& s : rec["stages"]) {
    // A node without a status gives "build=" with nothing after the sign, so a missing status
    // shows up as a mismatch in the compared list.
    out.push_back(s["name"].get<std::string>() + "=" + s.value("status", ""));
    for (const json& j : s["jobs"]) {
      const std::string jn = s["name"].get<std::string>() + "/" + j["name"].get<std::string>();
      out.push_back(jn + "=" + j.value("status", ""));
      for (const json& k : j["steps"]) {
        out.push_back(jn + "/" + k["name"].get<std::string>() + "=" + k.value("status", ""));
      }
    }
  }
  return out;
}

// Two stages with one step each, one plain parameter and one secret one. Several tests reuse it
// where any valid pipeline will do. The first test also compares its length with the source size
// in the record, so a change to the text needs no second edit there.
constexpr const char* kTwoStages =
    "schema: mirvek/v1\n"
    "name: hello\n"
    "parameters:\n"
    "  - name: greeting\n"
    "    default: Hello\n"
    "  - name: deploy_token\n"
    "    secret: true\n"
    "    default: none\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: greet\n"
    "        steps:\n"
    "          - name: say\n"
    "            run: echo ${params.greeting} from hello\n"
    "  - name: test\n"
    "    jobs:\n"
    "      - name: check\n"
    "        steps:\n"
    "          - name: confirm\n"
    "            run: echo checks passed\n";

// The reference case for a good run: it pins the complete console text, the log and nearly every
// field of the record. A deliberate change to the console layout has to be made here and in the
// failure test below, which spells out the same layout.
TEST(RunCommand, SuccessPrintsTheRunAndKeepsItsRecordAndLog) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kTwoStages);
  const RunResult r = sb.run({"run", "--param", "greeting=hi", "--param", "deploy_token=s3cr3t-v4lue"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.err, "");

  const std::string id = LineValue(r.out, "Build ID");
  const std::string started = LineValue(r.out, "Started");
  ASSERT_TRUE(store::IsValidBuildID(id)) << r.out;
  // Ten characters of date, the "T", eight of time and the "Z" make 20, so a fraction of a second
  // or a numeric offset would fail here.
  ASSERT_EQ(started.size(), 20u) << started;  // 2025-03-14T09:15:02Z
  EXPECT_EQ(started.back(), 'Z');
  // The parameters are expected in name order, deploy_token before greeting, although the pipeline
  // declares them the other way round. The secret is shown as four asterisks even though its value
  // came from the command line.
  EXPECT_EQ(withoutStepTimes(r.out),
            "Parameters:\n"
            "  deploy_token=****\n"
            "  greeting=hi\n"
            "\n" +
                header(id, started) +
                "Pipeline: hello\n"
                "\n"
                "== Stage: build == maxParallel=1\n"
                "-- Job: greet --\n"
                "> Step: say\n"
                "Working directory: .\n"
                "Shell: default\n"
                "hi from hello\n"
                "< Step completed in D\n"
                "\n"
                "== Stage: test == maxParallel=1\n"
                "-- Job: check --\n"
                "> Step: confirm\n"
                "Working directory: .\n"
                "Shell: default\n"
                "checks passed\n"
                "< Step completed in D\n"
                "\n"
                "Build succeeded: " +
                id + "\n");
  // This compares the raw console text, real step times included, so the log has to be a
  // byte-for-byte copy of stdout and not a second rendering of the same events.
  EXPECT_EQ(sb.read(".mirvek-ci/logs/" + id + ".log"), r.out);

  json rec = BuildRecord(sb, id);
  EXPECT_EQ(rec["build_id"], id);
  EXPECT_EQ(rec["status"], "success");
  EXPECT_EQ(rec["pipeline_name"], "hello");
  EXPECT_EQ(rec["schema"], "mirvek/v1");
  EXPECT_EQ(rec["dialect"], "mirvek");
  EXPECT_EQ(rec["os"], "linux");
  EXPECT_TRUE(rec["architecture"] == "amd64" || rec["architecture"] == "arm64");
  EXPECT_EQ(rec["pipeline_file_path"], "mirvek-ci.yaml");
  EXPECT_EQ(rec["log_file_path"], ".mirvek-ci/logs/" + id + ".log");
  EXPECT_EQ(rec["snapshot_id"], id);
  EXPECT_EQ(rec["snapshot_file_path"], ".mirvek-ci/snapshots/" + id + ".json");
  EXPECT_EQ(rec["source_file_count"], 1);  // the pipeline file; the data folder is not captured
  EXPECT_EQ(rec["source_total_size"], std::string(kTwoStages).size());
  EXPECT_EQ(rec["parameters"], (json{{"deploy_token", "****"}, {"greeting", "hi"}}));
  // The first 19 characters run up to the seconds, as in 2025-03-14T09:15:02. Cutting there lets
  // the record carry a finer time than the console without failing the comparison.
  EXPECT_EQ(rec["started_at"].get<std::string>().substr(0, 19), started.substr(0, 19));
  EXPECT_TRUE(rec.contains("finished_at"));
  EXPECT_NE(rec["duration"], "0s");
  // An error or a warning count is left out of the record when there is none, so the test checks
  // that the key is absent and not that it is empty or zero.
  EXPECT_FALSE(rec.contains("error"));
  EXPECT_FALSE(rec.contains("warnings"));
  // Node logs as a server's runs have them, so a server showing this folder follows the run.
  EXPECT_EQ(rec["nodeLogsVersion"], 1);
  // Two bases for paths meet in one record: log_file_path starts at the project folder, while
  // logFile, here and on steps, starts inside the data folder. That is why ".mirvek-ci/" is put in
  // front before the step's log is read below.
  EXPECT_EQ(rec["logFile"], "logs/" + id + ".log");
  const json& say = rec["stages"][0]["jobs"][0]["steps"][0];
  EXPECT_EQ(say["logFile"], "logs/nodes/" + id + "/stage-000-job-000-step-000.log");
  EXPECT_NE(sb.read(".mirvek-ci/" + say["logFile"].get<std::string>()).find("Starting step: say"),
            std::string::npos);
  EXPECT_EQ(nodeStatuses(rec),
            (std::vector<std::string>{"build=success", "build/greet=success",
                                      "build/greet/say=success", "test=success",
                                      "test/check=success", "test/check/confirm=success"}));
  EXPECT_TRUE(fs::exists(sb.path(".mirvek-ci/snapshots/" + id + ".json")));
  // The store reads back what the run wrote.
  auto loaded = store::New(sb.path(".mirvek-ci")).LoadBuild(id);
  // This has to be an ASSERT_, because the lines after it dereference the result, which holds a
  // build only when loading worked.
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Status, "success");
  EXPECT_EQ(loaded->Stages.size(), 2u);
}

// The first step prints before it exits with 3, which shows that output from a failing step is
// kept. The step after it and the whole second stage exist to be skipped.
constexpr const char* kFailing =
    "schema: mirvek/v1\n"
    "name: broken\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: compile\n"
    "        steps:\n"
    "          - name: boom\n"
    "            run: echo about to fail; exit 3\n"
    "          - name: after\n"
    "            run: echo never\n"
    "  - name: test\n"
    "    jobs:\n"
    "      - name: unit\n"
    "        steps:\n"
    "          - name: run tests\n"
    "            run: echo never either\n";

// One failure has to be told the same way in three places: stderr, the last console line and the
// record's error field. The single message string is compared with all of them.
TEST(RunCommand, FailureEndsWithTheErrorAndSettlesTheRecord) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kFailing);
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 1) << Describe(r);
  const std::string message = "step \"boom\" failed: exit status 3";
  EXPECT_EQ(r.err, "Error: " + message + "\n");

  const std::string id = LineValue(r.out, "Build ID");
  const std::string started = LineValue(r.out, "Started");
  // The failed step ends with its attempt line and has no "Step completed" line. The step after it
  // is still announced with folder and shell before it is reported as skipped, since a step
  // without a condition of its own is held to success().
  EXPECT_EQ(withoutStepTimes(r.out), header(id, started) +
                                         "Pipeline: broken\n"
                                         "\n"
                                         "== Stage: build == maxParallel=1\n"
                                         "-- Job: compile --\n"
                                         "> Step: boom\n"
                                         "Working directory: .\n"
                                         "Shell: default\n"
                                         "about to fail\n"
                                         "Attempt 1/1 failed: exit status 3\n"
                                         "> Step: after\n"
                                         "Working directory: .\n"
                                         "Shell: default\n"
                                         "Skipped: condition success() was not met\n"
                                         "\n"
                                         "Build failed: " +
                                         message + "\n");
  EXPECT_EQ(sb.read(".mirvek-ci/logs/" + id + ".log"), r.out);

  json rec = BuildRecord(sb, id);
  EXPECT_EQ(rec["status"], "failed");
  EXPECT_EQ(rec["error"], message);
  EXPECT_TRUE(rec.contains("finished_at"));
  EXPECT_TRUE(rec.contains("duration"));
  EXPECT_NE(rec["duration"], "0s");
  EXPECT_FALSE(rec.contains("warnings"));
  // The stage that never ran is settled, not left queued.
  EXPECT_EQ(nodeStatuses(rec),
            (std::vector<std::string>{"build=failed", "build/compile=failed",
                                      "build/compile/boom=failed", "build/compile/after=skipped",
                                      "test=skipped", "test/unit=skipped",
                                      "test/unit/run tests=skipped"}));
  // The reason sits under different keys at the two levels, skipReason on a job and skippedReason
  // on a step, and the two texts differ as well. Code that reads the record has to look for the
  // right one at each level.
  json& unit = rec["stages"][1]["jobs"][0];
  EXPECT_EQ(unit["skipped"], true);
  EXPECT_EQ(unit["skipReason"], "Blocked by a previous failure.");
  EXPECT_EQ(unit["steps"][0]["skippedReason"], "A previous step in this job failed.");
}

// The engine ends a job at once when a step's environment names an output its need never wrote;
// the record must still end with every node settled.
TEST(RunCommand, JobEndedEarlyLeavesNoRunningNodes) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: outputs\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: produce\n"
           "        steps:\n"
           "          - name: write nothing\n"
           "            run: echo no outputs\n"
           "      - name: consume\n"
           "        needs: produce\n"
           "        steps:\n"
           "          - name: first\n"
           "            run: echo first\n"
           "          - name: use\n"
           "            env:\n"
           "              VERSION: ${needs.produce.outputs.version}\n"
           "            run: echo $VERSION\n"
           "          - name: last\n"
           "            run: echo last\n");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 1) << Describe(r);
  const std::string id = LineValue(r.out, "Build ID");
  json rec = BuildRecord(sb, id);
  EXPECT_EQ(rec["status"], "failed");
  // The wording is left open, but an error must be present, and the next line requires stderr to
  // show exactly that text between "Error: " and a newline.
  EXPECT_FALSE(rec.value("error", "").empty());
  EXPECT_EQ(r.err, "Error: " + rec.value("error", "") + "\n");
  EXPECT_EQ(nodeStatuses(rec),
            (std::vector<std::string>{"build=failed", "build/produce=success",
                                      "build/produce/write nothing=success",
                                      "build/consume=failed", "build/consume/first=success",
                                      "build/consume/use=failed", "build/consume/last=skipped"}));
  // jobs[1] is "consume" and steps[1] is "use". The step carries a general text about the run
  // ending, while the cause itself stands in the error of the record.
  json& use = rec["stages"][0]["jobs"][1]["steps"][1];
  EXPECT_EQ(use.value("error", ""), "Step did not finish: the run ended with an error.");
  EXPECT_EQ(sb.read(".mirvek-ci/logs/" + id + ".log"), r.out);
}

// continueOnError changes what a failure does to the job and the build, not how the step itself is
// recorded. The step stays "failed", but its job, stage and build end as "success" with exit
// status 0, and the record counts one warning.
TEST(RunCommand, ContinuedFailureCountsAsWarning) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: lenient\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: lint\n"
           "        steps:\n"
           "          - name: flaky\n"
           "            run: exit 1\n"
           "            continueOnError: true\n"
           "          - name: normal\n"
           "            run: echo skipped after a failure\n"
           "          - name: always\n"
           "            if: always()\n"
           "            run: echo cleanup\n");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string id = LineValue(r.out, "Build ID");
  EXPECT_NE(r.out.find("Step failed but continueOnError is true; continuing\n"), std::string::npos);
  // "cleanup" is printed because the step's condition is always(). The step before it has the
  // default condition, which a continued failure still makes false, so it ends up skipped in the
  // statuses below.
  EXPECT_NE(r.out.find("cleanup\n"), std::string::npos);
  // The tail of the output is cut to the length of the expected text and compared whole, so
  // nothing may be printed after the success line.
  EXPECT_EQ(r.out.substr(r.out.size() - ("\nBuild succeeded: " + id + "\n").size()),
            "\nBuild succeeded: " + id + "\n");
  json rec = BuildRecord(sb, id);
  EXPECT_EQ(rec["status"], "success");
  EXPECT_EQ(rec["warnings"], 1);
  EXPECT_EQ(nodeStatuses(rec),
            (std::vector<std::string>{"build=success", "build/lint=success",
                                      "build/lint/flaky=failed", "build/lint/normal=skipped",
                                      "build/lint/always=success"}));
  EXPECT_EQ(rec["stages"][0]["jobs"][0]["steps"][0]["continued"], true);
}

// Outputs pass from one job to the next through VRK_OUTPUT; a matrix job runs once per variant and
// the job that needs it waits for both.
TEST(RunCommand, NeedsOutputsAndMatrix) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: flow\n"
           "stages:\n"
           "  - name: build\n"
           "    maxParallel: 2\n"
           "    jobs:\n"
           "      - name: version\n"
           "        steps:\n"
           "          - name: compute\n"
           "            run: echo version=1.2.3 >> \"$VRK_OUTPUT\"; echo channel=beta >> \"$VRK_OUTPUT\"\n"
           "      - name: compile\n"
           "        needs: version\n"
           "        strategy:\n"
           "          matrix:\n"
           "            linux:\n"
           "              os: linux\n"
           "            mac:\n"
           "              os: darwin\n"
           "        steps:\n"
           "          - name: build\n"
           "            env:\n"
           "              VERSION: ${needs.version.outputs.version}\n"
           "            run: echo building $VERSION for ${matrix.os} as ${matrix.name}\n"
           "      - name: publish\n"
           "        needs: compile\n"
           "        steps:\n"
           "          - name: announce\n"
           "            run: echo published\n");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("-- Job: compile[linux] --\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("building 1.2.3 for linux as linux\n"), std::string::npos) << r.out;
  // The two placeholders differ here: matrix.os gives the variant's own value, darwin, and
  // matrix.name gives the key it was declared under, mac. In the linux variant both are the same
  // word, so that line alone could not tell them apart.
  EXPECT_NE(r.out.find("building 1.2.3 for darwin as mac\n"), std::string::npos) << r.out;
  // Job blocks appear in job order whatever order the jobs finished in.
  EXPECT_LT(r.out.find("-- Job: version --"), r.out.find("-- Job: compile[linux] --"));
  EXPECT_LT(r.out.find("-- Job: compile[linux] --"), r.out.find("-- Job: compile[mac] --"));
  EXPECT_LT(r.out.find("-- Job: compile[mac] --"), r.out.find("-- Job: publish --"));

  json rec = BuildRecord(sb, LineValue(r.out, "Build ID"));
  json& jobs = rec["stages"][0]["jobs"];
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(rec["stages"][0]["maxParallel"], 2);
  // Each inner pair starts with a string, so nlohmann reads the braces as an object, and the order
  // of its keys does not matter. The joined text on the next line does have an order: channel
  // comes before version, although the step wrote version first.
  EXPECT_EQ(jobs[0]["outputs"], (json{{"channel", "beta"}, {"version", "1.2.3"}}));
  EXPECT_EQ(jobs[0]["steps"][0]["details"]["outputs"], "channel=beta\nversion=1.2.3");
  EXPECT_EQ(jobs[1]["name"], "compile[linux]");
  EXPECT_EQ(jobs[1]["baseName"], "compile");
  EXPECT_EQ(jobs[1]["matrix"], (json{{"name", "linux"}, {"os", "linux"}}));
  EXPECT_EQ(jobs[2]["matrix"], (json{{"name", "mac"}, {"os", "darwin"}}));
  // The pipeline says "needs: compile", and the record holds the expanded names of both variants.
  // Two plain strings in braces make a JSON array, unlike the braced pairs above, so the order
  // counts here.
  EXPECT_EQ(jobs[3]["needs"], (json{"compile[linux]", "compile[mac]"}));
  for (const json& j : jobs) EXPECT_EQ(j.value("status", ""), "success") << j.value("name", "");
}

// A job stores an artifact, a job that needs it downloads it into its own folder, and the record
// lists the stored copy.
TEST(RunCommand, ArtifactsAreStoredAndDownloaded) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: artifacts\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: make\n"
           "        steps:\n"
           "          - name: package\n"
           "            run: mkdir -p dist && printf 'app v1\\n' > dist/app.txt\n"
           "            artifacts:\n"
           "              - dist/app.txt\n"
           "      - name: ship\n"
           "        needs: make\n"
           "        steps:\n"
           "          - name: fetch\n"
           "            downloadArtifacts:\n"
           "              from: make\n"
           "              to: fetched\n"
           "          - name: show\n"
           "            run: cat fetched/dist/app.txt\n");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string id = LineValue(r.out, "Build ID");
  // The expected text runs on into the completion line, so the downloaded file must be the last
  // thing the step reports, and a second file in the list would fail the match.
  EXPECT_NE(r.out.find("Downloaded artifacts from make:\n  dist/app.txt -> fetched/dist/app.txt\n"
                       "< Step completed in "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("> Step: show\nWorking directory: .\nShell: default\napp v1\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sb.read("fetched/dist/app.txt"), "app v1\n");

  json rec = BuildRecord(sb, id);
  ASSERT_EQ(rec["artifacts"].size(), 1u);
  json& a = rec["artifacts"][0];
  EXPECT_EQ(a["original_path"], "dist/app.txt");
  EXPECT_EQ(a["file_name"], "app.txt");
  // "app v1" is six characters and the newline printed by printf is the seventh. The size and the
  // hash below both depend on that newline.
  EXPECT_EQ(a["size"], 7);
  // sha256sum of "app v1\n"
  EXPECT_EQ(a["sha256"], "4be899fcc231fd127a47cb11e09cd477866200e166056a147882be4aa4fda744");
  EXPECT_EQ(a["stage"], "build");
  EXPECT_EQ(a["job"], "make");
  EXPECT_EQ(a["step"], "package");
  const std::string stored = a["stored_path"];
  // The stored path is made of the build ID, then stage, job and step, then the original path:
  // build/make/package/dist/app.txt. Two builds, or two steps that store the same file name,
  // therefore get separate places.
  EXPECT_EQ(stored, ".mirvek-ci/artifacts/" + id + "/build/make/package/dist/app.txt");
  EXPECT_EQ(sb.read(stored), "app v1\n");
  json& fetch = rec["stages"][0]["jobs"][1]["steps"][0];
  EXPECT_EQ(fetch["type"], "downloadArtifacts");
  // The outermost braces hold a single element, which makes an array of one object, so exactly one
  // downloaded file is expected.
  EXPECT_EQ(fetch["downloadArtifacts"]["downloaded"],
            (json{{{"artifact", "dist/app.txt"}, {"target", "fetched/dist/app.txt"}}}));
}

// A secret reaches the step and its output, but never the console, the run log or the record.
TEST(RunCommand, SecretsAreMaskedEverywhere) {
  Sandbox sb;
  const std::string secret = "hunter2-Xq9";
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: deploy\n"
           "parameters:\n"
           "  - name: target\n"
           "    default: staging\n"
           "  - name: apiToken\n"
           "    secret: true\n"
           "    required: true\n"
           "stages:\n"
           "  - name: deploy\n"
           "    jobs:\n"
           "      - name: push\n"
           "        steps:\n"
           "          - name: use it\n"
           "            env:\n"
           "              DEPLOY_PASSWORD: ${params.apiToken}\n"
           "            run: echo token ${params.apiToken} env $DEPLOY_PASSWORD to ${params.target}\n"
           "          - name: check it arrived\n"
           "            env:\n"
           "              DEPLOY_PASSWORD: ${params.apiToken}\n"
           "            run: echo \"$DEPLOY_PASSWORD\" | tr a-z A-Z\n");
  const RunResult r = sb.run({"run", "--param", "apiToken=" + secret, "--param", "target=prod"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string id = LineValue(r.out, "Build ID");
  EXPECT_EQ(r.out.rfind("Parameters:\n  apiToken=****\n  target=prod\n\nBuild ID: ", 0), 0u) << r.out;
  // Inside step output the mask is three asterisks, while the parameter list uses four. The
  // target, which is not secret, must come through unchanged.
  EXPECT_NE(r.out.find("token *** env *** to prod\n"), std::string::npos) << r.out;
  // Upper-cased, the value no longer matches the secret: it shows the step received it intact.
  EXPECT_NE(r.out.find("HUNTER2-XQ9\n"), std::string::npos) << r.out;
  const std::string log = sb.read(".mirvek-ci/logs/" + id + ".log");
  // The record is read as raw text and parsed later, so the search below covers the whole file and
  // not just chosen fields. The secret has no character that JSON would escape, so it would appear
  // there in its literal form.
  const std::string rec = sb.read(".mirvek-ci/builds/" + id + ".json");
  for (const std::string* text : {&r.out, &r.err, &log, &rec}) {
    EXPECT_EQ(text->find(secret), std::string::npos) << *text;
  }
  EXPECT_EQ(log, r.out);
  EXPECT_EQ(json::parse(rec)["parameters"]["apiToken"], "****");
}

// A command line that cannot be used has to be refused before the run touches the project. That is
// why each case also checks that no data folder exists afterwards.
TEST(RunCommand, UsageErrorsAndMissingPipelineCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    bool withPipeline;
    std::string err;
  };
  // The first three cases give a valid pipeline but a bad argument, so the error must come from
  // the arguments. "--param novalue" is well formed as an option and is turned down for its
  // missing "=", with a message of its own.
  const std::vector<Case> cases = {
      {{"run", "extra"}, true, kUsage},
      {{"run", "--bogus"}, true, kUsage},
      {{"run", "--param"}, true, kUsage},
      {{"run", "--param", "novalue"}, true,
       "Error: invalid --param value \"novalue\"; expected key=value\n"},
      {{"run"}, false, "Error: validation failed: mirvek-ci.yaml does not exist\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a new sandbox, so a data folder made by one case could not make another one
    // fail.
    Sandbox sb;
    if (c.withPipeline) sb.write("mirvek-ci.yaml", kTwoStages);
    const RunResult r = sb.run(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
    EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci"))) << c.args.back();
  }
}

// Here the arguments are fine and the pipeline is what stops the run: first a required parameter
// without a value, then a pipeline without stages. The same sandbox serves both, which works
// because the first attempt must leave no data folder.
TEST(RunCommand, InvalidPipelineOrParametersCreateNothing) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: needs a value\n"
           "parameters:\n"
           "  - name: env\n"
           "    required: true\n"
           "stages:\n"
           "  - name: s\n"
           "    jobs:\n"
           "      - name: j\n"
           "        steps:\n"
           "          - name: k\n"
           "            run: echo ${params.env}\n");
  RunResult r = sb.run({"run"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_NE(r.err.find("env"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci")));

  sb.write("mirvek-ci.yaml", "schema: mirvek/v1\nname: empty\n");
  r = sb.run({"run"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci")));
}

// `vrk run` as a user who cannot write where the test made read-only. Root may write anywhere, so
// under root the run drops to an unprivileged user, who must own the data folder and be able to
// reach the project.
RunResult runUnprivileged(const Sandbox& sb) {
  std::vector<std::string> argv = {VrkBinary(), "run"};
  if (::geteuid() == 0) {
    // Another user needs read and search permission on the sandbox folder and on the project
    // inside it, or setpriv's child could not even open the pipeline file.
    sb.exec({"/bin/chmod", "a+rx", sb.root(), sb.path(".")});
    // Changing the owner keeps the permission bits, so write permission that the test took away
    // stays away. The new owner is then refused just as an ordinary user would be in a folder of
    // their own.
    sb.exec({"/bin/chown", "-R", "65534:65534", sb.path(".mirvek-ci")});
    // The prefix goes in front of the binary's path, and "--" ends setpriv's own options. Clearing
    // the groups matters because root's extra groups could otherwise still grant access.
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  return sb.exec(argv);
}

TEST(RunCommand, UnusableDataFolderIsAClearError) {
  {
    // A file where the data folder should be.
    Sandbox sb;
    sb.write("mirvek-ci.yaml", kTwoStages);
    sb.write(".mirvek-ci", "not a folder");
    const RunResult r = sb.run({"run"});
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: mkdir .mirvek-ci: not a directory\n");
  }
  {
    // A data folder this user may not write to. Root may write anywhere, so the run then drops to
    // an unprivileged user.
    Sandbox sb;
    sb.write("mirvek-ci.yaml", kTwoStages);
    // This run as the normal user creates a complete data folder, so the later failure comes from
    // permissions and not from a folder that is missing.
    const RunResult first = sb.run({"run"});
    ASSERT_EQ(first.status, 0) << Describe(first);
    const std::vector<std::string> builds = listDir(sb.path(".mirvek-ci/builds"));
    ASSERT_EQ(sb.exec({"/bin/chmod", "-R", "a-w", sb.path(".mirvek-ci")}).status, 0);
    const RunResult r = runUnprivileged(sb);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(".mirvek-ci/"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("permission denied"), std::string::npos) << r.err;
    // The list taken after the good run must be unchanged: the refused run may neither add a
    // record of its own nor remove the one already there.
    EXPECT_EQ(listDir(sb.path(".mirvek-ci/builds")), builds);
    // Deleting a file needs write permission on its folder, so the permission is given back before
    // the sandbox goes out of scope.
    sb.exec({"/bin/chmod", "-R", "u+w", sb.path(".mirvek-ci")});
  }
}

// The record is saved before the run log is opened; when the log cannot be opened the run ends
// there, and the record says it failed and why instead of showing a build that runs for ever.
TEST(RunCommand, RunLogThatCannotBeOpenedFailsTheRecord) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kTwoStages);
  // All the folders are made in advance so that just one, logs, can be closed to writing. The
  // builds folder stays writable, which is what lets the record be saved before the log fails to
  // open.
  for (const char* sub : {"builds", "logs", "artifacts", "snapshots", "cache"}) {
    fs::create_directories(sb.path(std::string(".mirvek-ci/") + sub));
  }
  ASSERT_EQ(sb.exec({"/bin/chmod", "a-w", sb.path(".mirvek-ci/logs")}).status, 0);
  const RunResult r = runUnprivileged(sb);
  // Write permission comes back before the first ASSERT_ on the result, so a failing check cannot
  // leave a read-only folder behind.
  sb.exec({"/bin/chmod", "-R", "u+w", sb.path(".mirvek-ci")});
  ASSERT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.out, "");
  const std::vector<std::string> files = listDir(sb.path(".mirvek-ci/builds"));
  // One file and no more: the record is there, and no lock file or temporary file is left next to
  // it.
  ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
  // Cuts the five characters of ".json" off the file name to get the build ID. Stdout is empty in
  // this case, so the ID cannot be taken from the console.
  const std::string id = files[0].substr(0, files[0].size() - 5);
  EXPECT_EQ(r.err.rfind("Error: open .mirvek-ci/logs/" + id + ".log: ", 0), 0u) << r.err;
  json rec = json::parse(sb.read(".mirvek-ci/builds/" + files[0]));
  EXPECT_EQ(rec["status"], "failed");
  EXPECT_EQ("Error: " + rec.value("error", "") + "\n", r.err);
  EXPECT_TRUE(rec.contains("finished_at"));
  EXPECT_EQ(nodeStatuses(rec),
            (std::vector<std::string>{"build=skipped", "build/greet=skipped",
                                      "build/greet/say=skipped", "test=skipped",
                                      "test/check=skipped", "test/check/confirm=skipped"}));
}

// The record can no longer be saved part-way through (a step replaced the builds folder with a
// file): the run fails with the save's error instead of reporting success, and no later stage
// starts. Saves of step events are written behind the steps, so the step after the failing save
// may still have run; that is not looked at.
TEST(RunCommand, RecordThatCannotBeSavedMidRunFailsTheRun) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: lost-store\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: j\n"
           "        steps:\n"
           "          - name: take\n"
           "            run: mv .mirvek-ci/builds .mirvek-ci/moved && echo x > .mirvek-ci/builds\n"
           "          - name: after\n"
           "            run: echo after\n"
           "  - name: later\n"
           "    jobs:\n"
           "      - name: k\n"
           "        steps:\n"
           "          - name: never\n"
           "            run: echo never\n");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 1) << Describe(r);
  const std::string message = "mkdir .mirvek-ci/builds: not a directory";
  EXPECT_EQ(r.err, "Error: " + message + "\n");
  EXPECT_TRUE(r.out.ends_with("\nBuild failed: " + message + "\n")) << r.out;
  EXPECT_EQ(r.out.find("Stage: later"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Build succeeded"), std::string::npos) << r.out;
  // What reached the disk before the folder went is a whole record of a run in progress.
  // Beside it the run's lock file, which went with the folder.
  std::vector<std::string> files = listDir(sb.path(".mirvek-ci/moved"));
  std::erase_if(files, [](const std::string& f) { return f.ends_with(".lock"); });
  ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
  json rec = json::parse(sb.read(".mirvek-ci/moved/" + files[0]));
  // The moved record is the last one written before the folder went, so it says "running". The
  // final "failed" had nowhere to be saved.
  EXPECT_EQ(rec["status"], "running");
}

// `kill -9` of the run while a step sleeps: the record on disk is the last one saved, complete and
// readable, and no temporary file is left beside it.
TEST(RunCommand, KilledRunLeavesAReadableRunningRecord) {
  Sandbox sb;
  const std::string marker = "VRK_E2E_KILL_MARK=" + sb.root();
  sb.setEnv("VRK_E2E_KILL_MARK", sb.root());
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: slow\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: wait\n"
           "        steps:\n"
           "          - name: quick\n"
           "            run: echo quick\n"
           "          - name: nap\n"
           "            run: touch ../started && sleep 30\n");
  // sh -c takes the argument after the script as $0, which is how the binary's path gets in
  // without quoting trouble. The loop waits at least 400 times 0.05 s, or 20 s, for the "started"
  // file, which fits in the 40 s limit. The extra 0.2 s gives the record of the started step time
  // to reach the disk before the kill.
  const RunResult r = sb.exec(
      {"/bin/sh", "-c",
       "\"$0\" run > run.out 2>&1 & pid=$!; i=0; "
       "while [ ! -e ../started ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
       "sleep 0.2; kill -9 $pid; wait $pid; echo \"status=$?\"",
       VrkBinary()},
      std::chrono::seconds(40));
  // SIGKILL cannot be caught, so vrk had no chance to end its step, and the 30 s sleep may still
  // be running. It is killed here before any check can leave the test.
  KillAll(ProcessesWith(marker));
  // A shell reports a process ended by a signal as 128 plus the signal number, so 137 is signal 9.
  // Any other value would mean that vrk ended by itself before the kill.
  ASSERT_EQ(r.out, "status=137\n") << Describe(r);
  ASSERT_TRUE(fs::exists(sb.root() + "/started"));

  // The record and the lock file its dead run still names (nobody holds it now).
  std::vector<std::string> files = listDir(sb.path(".mirvek-ci/builds"));
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files);
  std::erase_if(files, [](const std::string& f) { return f.ends_with(".lock"); });
  ASSERT_EQ(files.size(), 1u) << ::testing::PrintToString(files);
  const std::string id = files[0].substr(0, files[0].size() - 5);
  // Exactly as the kill left it (any reader would settle it, which another test covers).
  auto loaded = store::New(sb.path(".mirvek-ci")).LoadBuildAsSaved(id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Status, "running");
  EXPECT_FALSE(loaded->FinishedAt.has_value());
  const store::BuildJob& job = loaded->Stages.at(0).Jobs.at(0);
  EXPECT_EQ(job.Status, "running");
  // The first step was over and the second asleep at the moment of the kill, so the saved record
  // must show one "success" and one "running". This proves that the record is saved during the run
  // and not just at its start.
  EXPECT_EQ(job.Steps.at(0).Status, "success");
  EXPECT_EQ(job.Steps.at(1).Status, "running");
  // The console got the header before the run was killed.
  EXPECT_EQ(LineValue(sb.read("run.out"), "Build ID"), id);
}

// A step that leaves a daemon behind: vrk ends it before it exits, and exits promptly.
TEST(RunCommand, DaemonizedStepLeavesNothingRunning) {
  Sandbox sb;
  const std::string marker = "VRK_E2E_DAEMON_MARK=" + sb.root();
  sb.setEnv("VRK_E2E_DAEMON_MARK", sb.root());
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: daemon\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: spawn\n"
           "        steps:\n"
           "          - name: detach\n"
           "            run: setsid sleep 1000 & echo started\n"
           "          - name: detach quietly\n"
           "            run: setsid sh -c 'sleep 1000' > /dev/null 2>&1 < /dev/null &\n");
  // The probe finds a daemon that carries the marker when nothing ends it.
  const RunResult probe =
      sb.exec({"/bin/sh", "-c", "setsid sleep 1000 > /dev/null 2>&1 < /dev/null &"});
  ASSERT_EQ(probe.status, 0) << Describe(probe);
  // The daemon may still be in the middle of its exec, when /proc shows no environment for it.
  std::vector<int> probed;
  // Looks up to 300 times, 10 ms apart, so for about three seconds, and stops as soon as a marked
  // process is found. The result is assigned inside the condition, so probed keeps the last list
  // after the loop.
  for (int i = 0; i < 300 && (probed = ProcessesWith(marker)).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The probe's daemon carries the same marker as those of the run. It has to be gone before the
  // run starts, or it would be counted below as something vrk left behind.
  KillAll(probed);
  ASSERT_EQ(probed.size(), 1u);

  const RunResult r = sb.run({"run"}, std::chrono::seconds(30));
  // The list is taken right after vrk returns and then killed, before any check. A failing test
  // therefore does not leave a sleep of 1000 s on the machine, and the list still shows what was
  // found.
  const std::vector<int> left = ProcessesWith(marker);
  KillAll(left);
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The limit of 15 s lies far below the daemons' 1000 s, so a run that waited for them could not
  // pass, while a slow machine still has room.
  EXPECT_LT(r.elapsed, std::chrono::seconds(15));
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// The example project the README runs: parameters, a matrix, outputs passed between jobs, an
// artifact downloaded by a later job and a masked secret. It runs again on the same folder.
TEST(RunCommand, ExampleProjectRunsTwice) {
  std::ifstream f(SourceDir() + "/examples/hello/mirvek-ci.yaml", std::ios::binary);
  ASSERT_TRUE(f) << "examples/hello/mirvek-ci.yaml is missing";
  std::stringstream content;
  content << f.rdbuf();
  Sandbox sb;
  sb.write("mirvek-ci.yaml", content.str());
  // In the second round the data folder, the first build and the fetched file are already there.
  // The same checks must hold again, so leftovers of an earlier run may not get in the way.
  for (int round = 0; round < 2; ++round) {
    const RunResult r = sb.run({"run", "--param", "greeting=hi"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    for (const char* line :
         {"  greeting=hi\n", "  release_token=****\n", "Hello (hi) from the hello example 1.0.0\n",
          "Bonjour (hi) from the hello example 1.0.0\n",
          "  dist/notes.txt -> fetched/dist/notes.txt\n", "release notes for 1.0.0\n",
          "would publish with token ***\n"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
    // release_token is not given on the command line, so this covers a secret whose value comes
    // from elsewhere. It has to be masked like one that was passed in.
    EXPECT_EQ(r.out.find("not-a-real-token"), std::string::npos);
    json rec = BuildRecord(sb, LineValue(r.out, "Build ID"));
    EXPECT_EQ(rec["status"], "success");
    // Still one artifact in the second round, since a record lists what its own build stored and
    // not what an earlier build left in the same data folder.
    ASSERT_EQ(rec["artifacts"].size(), 1u);
    EXPECT_EQ(rec["artifacts"][0]["original_path"], "dist/notes.txt");
    EXPECT_EQ(rec["parameters"], (json{{"greeting", "hi"}, {"release_token", "****"}}));
  }
}

}  // namespace
}  // namespace vrk::e2e
