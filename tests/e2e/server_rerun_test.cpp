// Reruns and single jobs over the API: a managed pipeline's failed jobs run again with what the
// earlier build made, a rerun without its secret is refused, a run can be limited to one job with
// what it needs, and the current project reruns its builds in the foreground.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/server_harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets its own sandbox folder and a server process on it, starts a pipeline, waits for a
// terminal record and reads the result as JSON. Two tests create a managed pipeline over HTTP and
// address it through the run paths below; the third fails a build from the command line first and
// lets the server rerun it. The file READY switches the outcome: it is missing where a build must
// fail and written where it must pass.
const std::string kRuns = "/api/projects/demo/pipelines/ship/runs/";

TEST(ServeRerun, FailedJobsRunAgainWithWhatTheEarlierBuildMade) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  const fs::path dir = createPipeline(srv, sb, "Ship", kMakeCheckPipeline);
  const std::string first = startRun(srv, "ship", R"({"params":{"deployToken":"tok-1"}})");
  ASSERT_EQ(waitTerminal(srv, "ship", first)["status"], "failed");

  // The body asks for the failed jobs but gives no parameters, so the reply has to name the build
  // and the secret.
  HttpReply refused = srv.Post(kRuns + first + "/rerun", R"({"failedOnly":true})");
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(refused.json()["error"]["message"],
            "build " + first + " had the secret parameter \"deployToken\", which is never stored; "
            "give it again to rerun it");
  // The id belongs to no run, and this is reported before any question of a secret.
  HttpReply missing = srv.Post(kRuns + "20250101-000000.000000001/rerun", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json()["error"]["message"], "build \"20250101-000000.000000001\" does not exist");
  EXPECT_EQ(srv.Get(kRuns + first + "/rerun").status, 405);

  // With the out folder gone, files left by the first build cannot help the rerun; what it uses
  // has to come from what that build stored.
  fs::remove_all(dir / "out");
  std::ofstream(dir / "READY") << "";
  // Rerun values go under "parameters", while the start request above used "params".
  HttpReply started =
      srv.Post(kRuns + first + "/rerun", R"({"failedOnly":true,"parameters":{"deployToken":"tok-2"}})");
  ASSERT_EQ(started.status, 202) << started.body;
  const json data = started.json()["data"];
  EXPECT_EQ(data["rerunOf"], first);
  EXPECT_EQ(data["runNumber"], 2);
  const std::string rerun = data["buildId"];
  const json rec = waitTerminal(srv, "ship", rerun);
  ASSERT_EQ(rec["status"], "success") << rec.dump(2);
  EXPECT_EQ(rec["rerun_of"], first);
  const json& make = rec["stages"][0]["jobs"][0];
  // The job is skipped, yet its record still carries the output "version", so a job that needs it
  // can read the value.
  EXPECT_EQ(make["skipReason"], "Succeeded in build " + first + ".");
  EXPECT_EQ(make["outputs"]["version"], "7");
  ASSERT_EQ(rec["artifacts"].size(), 1u);
  EXPECT_EQ(ReadText(rec["artifacts"][0]["stored_path"].get<std::string>()), "built-dev\n");
  // Ids count from zero: this is the second step of the second job, which prints both the reused
  // artifact's text and the output.
  HttpReply log = srv.Get(kRuns + rerun + "/logs?nodeId=stage-000-job-001-step-001");
  EXPECT_NE(log.json()["data"]["content"].get<std::string>().find("got built-dev v=7"), std::string::npos)
      << log.body;

  // The list gives every run its number.
  const json runs = srv.Get(kRuns.substr(0, kRuns.size() - 1)).json()["data"]["runs"];
  // The path is kRuns without its trailing slash. The newest run comes first, so the rerun with
  // number 2 is at index 0.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]["run_number"], 2);
  EXPECT_EQ(runs[1]["run_number"], 1);
}

TEST(ServeRerun, ARunOfOneJobRunsWhatItNeedsAndNothingElse) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  const fs::path dir = createPipeline(srv, sb, "Ship", kMakeCheckPipeline);
  std::ofstream(dir / "READY") << "";
  const json pipeline = srv.Get("/api/projects/demo/pipelines/ship").json()["data"];
  EXPECT_EQ(pipeline["jobs"], json::parse(R"([{"name":"make","needs":[],"stage":"build"},
      {"name":"check","needs":["make"],"stage":"build"},{"name":"docs","needs":[],"stage":"build"}])"));

  // Only "check" is named. Its need "make" is pulled in, while "docs", which neither was named nor
  // is needed, is skipped.
  const std::string build = startRun(srv, "ship", R"({"jobs":["check"]})");
  const json rec = waitTerminal(srv, "ship", build);
  ASSERT_EQ(rec["status"], "success") << rec.dump(2);
  std::vector<std::string> jobs;
  for (const json& j : rec["stages"][0]["jobs"]) jobs.push_back(j["name"].get<std::string>() + " " + j["status"].get<std::string>());
  EXPECT_EQ(jobs, (std::vector<std::string>{"make success", "check success", "docs skipped"}));
  EXPECT_EQ(rec["stages"][0]["jobs"][2]["skipReason"], "Not selected for this run.");

  HttpReply unknown = srv.Post("/api/projects/demo/pipelines/ship/run", R"({"jobs":["nope"]})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"]["message"],
            "unknown job \"nope\" (known jobs: make, check, docs)");
}

TEST(ServeRerun, TheCurrentProjectRerunsInTheForeground) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kMakeCheckPipeline);
  const RunResult first = sb.run({"run", "--param", "deployToken=tok-1"});
  ASSERT_EQ(first.status, 1) << Describe(first);
  sb.write("READY", "");
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  // "latest" is the failed command-line build. The reply is 200 with the final status and output,
  // not 202, because the request lasts until the build is over.
  HttpReply r = srv.Post("/api/runs/latest/rerun",
                         R"({"failedOnly":true,"parameters":{"deployToken":"tok-2"}})");
  ASSERT_EQ(r.status, 200) << r.body;
  const json d = r.json()["data"];
  EXPECT_EQ(d["status"], "success");
  EXPECT_NE(d["output"].get<std::string>().find("Job skipped: Succeeded in build "), std::string::npos);
  const json rec = BuildRecord(sb, d["buildID"].get<std::string>());
  EXPECT_EQ(rec["rerun_of"], LineValue(first.out, "Build ID"));
  EXPECT_EQ(rec["run_number"], 2);

  // "latest" is now the successful rerun. Its job skipped as already succeeded does not count as
  // skipped here, so nothing is left to rerun.
  HttpReply refused = srv.Post("/api/runs/latest/rerun",
                               R"({"failedOnly":true,"parameters":{"deployToken":"tok-3"}})");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.json()["error"]["message"].get<std::string>().find("has no failed, cancelled or skipped jobs"),
            std::string::npos)
      << refused.body;
}

}  // namespace
}  // namespace vrk::e2e
