/*
 * Runs small pipelines and compares three views of each run: the returned status, the text output,
 * and the events and details that a recorder keeps by stage, job and step index. Each test wraps
 * its steps in one stage with one job, so the indexes start with 0 0 and only the step index
 * varies. The tests separate failures that belong to a step, which pass through attempts and
 * conditions, from errors that end the job before the step is finished. A recorder that also
 * implements the stream and download interfaces covers those optional features.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "engine_fixture.h"

namespace vrk::engine {
namespace {

using namespace testing;

// One stage, one job "j" with the given steps.
pipeline::Pipeline oneJob(std::vector<pipeline::Step> steps) {
  return MakePipeline({MakeStage("s", {MakeJob("j", std::move(steps))})});
}

// The job's block, from its first step on.
std::string jobText(const Outcome& o) {
  // The header line is 13 characters long with its newline, so the result starts right after it.
  // If the header is absent, the whole output comes back and a failed comparison shows everything.
  size_t at = o.output.find("-- Job: j --\n");
  return at == std::string::npos ? o.output : o.output.substr(at + 13);
}

// Retries come on top of the first run: 2 retries allow 3 attempts. An empty delay is reported as
// "0s".
pipeline::Step withRetries(pipeline::Step s, int64_t retries, std::string delay = "") {
  s.Retries = retries;
  s.RetryDelay = std::move(delay);
  return s;
}

TEST(StepsTest, FailingStepWithoutRetries) {
  Recorder rec;
  Outcome o = RunPipeline(oneJob({RunStep("s", "echo before; exit 1")}), &rec);
  ASSERT_FALSE(o.status.has_value());
  const Error& err = o.status.error();
  EXPECT_EQ(err.message(), "step \"s\" failed: exit status 1");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "exit status 1");
  EXPECT_EQ(jobText(o),
            "> Step: s\nWorking directory: .\nShell: sh\nbefore\nAttempt 1/1 failed: exit status 1\n");
  // The details are compared as a whole, so this also checks that no retryDelay, timeout or
  // timedOut entry appears for a step that uses none of them.
  EXPECT_EQ(rec.DetailsOf(0, 0, 0), (Details{{"attempts", "1"},
                                             {"maxAttempts", "1"},
                                             {"workingDir", "."},
                                             {"shell", "sh"},
                                             {"error", "exit status 1"},
                                             {"condition", "success()"},
                                             {"conditionResult", "true"},
                                             {"continueOnError", "false"},
                                             {"continued", "false"}}));
}

TEST(StepsTest, RetriesThatAllFail) {
  Recorder rec;
  Outcome o = RunPipeline(oneJob({withRetries(RunStep("s", "echo try; exit 1"), 2, "10ms")}), &rec);
  ASSERT_FALSE(o.status.has_value());
  // With more than one attempt the message gives the count and carries no cause. The last exit
  // status is then found in the details and the text.
  EXPECT_EQ(o.status.error().message(), "step \"s\" failed after 3 attempts");
  EXPECT_EQ(o.status.error().cause(), nullptr);
  EXPECT_EQ(jobText(o),
            "> Step: s\nWorking directory: .\nShell: sh\n"
            "try\nAttempt 1/3 failed: exit status 1\nRetrying in 10ms...\n"
            "try\nAttempt 2/3 failed: exit status 1\nRetrying in 10ms...\n"
            "try\nAttempt 3/3 failed: exit status 1\n");
  Details d = rec.DetailsOf(0, 0, 0);
  EXPECT_EQ(d["attempts"], "3");
  EXPECT_EQ(d["maxAttempts"], "3");
  EXPECT_EQ(d["retryDelay"], "10ms");
  EXPECT_EQ(d["error"], "exit status 1");
  EXPECT_FALSE(d.contains("timedOut"));
  EXPECT_FALSE(d.contains("timeout"));
}

TEST(StepsTest, RetryThatSucceeds) {
  TempTree dir;
  std::string counter = dir.path("n");
  // Each attempt is a new shell, so the count is kept in a file. The first run finds no file,
  // writes 1 and fails the test 1 >= 2; the second writes 2 and succeeds. Two of the four allowed
  // attempts are used.
  std::string cmd = "n=$(cat '" + counter + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" +
                    counter + "'; [ $n -ge 2 ]";
  Recorder rec;
  Outcome o = RunPipeline(oneJob({withRetries(RunStep("s", cmd), 3)}), &rec);
  ASSERT_TRUE(o.status.has_value());
  std::string text = jobText(o);
  EXPECT_NE(text.find("Attempt 1/4 failed: exit status 1\nRetrying in 0s...\nAttempt 2/4 succeeded\n< Step completed in "),
            std::string::npos)
      << text;
  Details d = rec.DetailsOf(0, 0, 0);
  EXPECT_EQ(d["attempts"], "2");
  EXPECT_EQ(d["maxAttempts"], "4");
  EXPECT_FALSE(d.contains("error"));
}

// Values validation refuses still run without wrapping: the attempt count stays positive and a
// timeout too long for the clock does not expire at once.
TEST(StepsTest, ExtremeRetriesAndTimeoutDoNotOverflow) {
  // Adding the first run to the largest int64_t would overflow, so the expected maximum stays at
  // that value. The timeout is just below what int64_t can hold in nanoseconds, about 2562047.8
  // hours, so adding it to a clock reading could overflow as well.
  auto step = withRetries(RunStep("s", "echo ran"), std::numeric_limits<int64_t>::max());
  step.Timeout = "2562047h";
  Recorder rec;
  Outcome o = RunPipeline(oneJob({step}), &rec);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  std::string text = jobText(o);
  EXPECT_NE(text.find("ran\nAttempt 1/9223372036854775807 succeeded\n"), std::string::npos) << text;
  Details d = rec.DetailsOf(0, 0, 0);
  EXPECT_EQ(d["maxAttempts"], "9223372036854775807");
  EXPECT_FALSE(d.contains("timedOut"));
}

TEST(StepsTest, TimeoutEndsTheWholeTree) {
  std::string m = UniqueSleep();
  // setsid moves one sleep into its own session, where a signal to the shell's process group would
  // not reach it. Both sleeps carry the same argument, which is used at the end to count
  // survivors.
  auto step = RunStep("s", "setsid sleep " + m + " & sleep " + m);
  step.Timeout = "1s";
  Recorder rec;
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = RunPipeline(oneJob({step}), &rec);
  double took = SecondsSince(t0);
  // The lower bound shows that the step was given its time, the upper one that ending the tree did
  // not wait for the sleeps.
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(), "step \"s\" timed out after 1s");
  EXPECT_NE(jobText(o).find("Attempt 1/1 failed: context deadline exceeded\nStep timed out after 1s\n"),
            std::string::npos);
  Details d = rec.DetailsOf(0, 0, 0);
  EXPECT_EQ(d["timedOut"], "true");
  EXPECT_EQ(d["timeout"], "1s");
  EXPECT_EQ(d["error"], "context deadline exceeded");
  EXPECT_EQ(ProcessesWithArg(m), 0);
}

TEST(StepsTest, EveryAttemptGetsItsOwnDeadline) {
  std::string m = UniqueSleep();
  // An ignored TERM stays ignored in the child sleep, so ending the attempt takes a signal that
  // cannot be ignored. The retry must still happen after a timeout, and no sleep from either
  // attempt may remain.
  auto step = withRetries(RunStep("s", "trap '' TERM; sleep " + m), 1);
  step.Timeout = "200ms";
  Recorder rec;
  Outcome o = RunPipeline(oneJob({step}), &rec);
  ASSERT_FALSE(o.status.has_value());
  // The timeout message wins over the attempts message.
  EXPECT_EQ(o.status.error().message(), "step \"s\" timed out after 200ms");
  std::string text = jobText(o);
  EXPECT_NE(text.find("Attempt 1/2 failed: context deadline exceeded\nStep timed out after 200ms\n"
                      "Retrying in 0s...\nAttempt 2/2 failed: context deadline exceeded\n"
                      "Step timed out after 200ms\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(ProcessesWithArg(m), 0);
}

// continueOnError keeps the failure out of the job's result but not out of the conditions. After
// "bad", success() is false and failure() is true, so "next" is skipped while "cleanup" and
// "report" run, and the pipeline still succeeds.
TEST(StepsTest, ConditionsAfterAFailureWithContinueOnError) {
  auto failing = RunStep("bad", "exit 1");
  failing.ContinueOnError = true;
  auto always = RunStep("cleanup", "echo always-ran");
  always.If = " always() ";
  auto onFailure = RunStep("report", "echo failure-ran");
  onFailure.If = "failure()";
  Recorder rec;
  Outcome o = RunPipeline(oneJob({failing, RunStep("next", "echo never"), always, onFailure}), &rec);
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  std::string text = jobText(o);
  EXPECT_NE(text.find("Attempt 1/1 failed: exit status 1\nStep failed but continueOnError is true; continuing\n"
                      "> Step: next\nWorking directory: .\nShell: sh\nSkipped: condition success() was not met\n"
                      "> Step: cleanup\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("always-ran"), std::string::npos);
  EXPECT_NE(text.find("failure-ran"), std::string::npos);
  // The skipped step's header shows only its name, so the word would appear only if its command
  // ran.
  EXPECT_EQ(text.find("never"), std::string::npos);
  EXPECT_EQ(rec.DetailsOf(0, 0, 0)["continued"], "true");
  EXPECT_EQ(rec.DetailsOf(0, 0, 0)["continueOnError"], "true");
  // A skipped step has no attempts or maxAttempts entries, but it still records its condition,
  // directory and shell.
  EXPECT_EQ(rec.DetailsOf(0, 0, 1), (Details{{"conditionResult", "false"},
                                             {"skipped", "true"},
                                             {"continued", "false"},
                                             {"condition", "success()"},
                                             {"continueOnError", "false"},
                                             {"workingDir", "."},
                                             {"shell", "sh"}}));
  // The blanks around the condition are gone from the recorded value.
  EXPECT_EQ(rec.DetailsOf(0, 0, 2)["condition"], "always()");
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 0"));
}

TEST(StepsTest, FailureConditionAndFirstFailureWins) {
  // A condition is judged when the step's turn comes. "report" stands before "bad", so failure()
  // is still false and the step is skipped, although the job fails later.
  auto onFailure = RunStep("report", "echo failure-ran");
  onFailure.If = "failure()";
  auto always = RunStep("cleanup", "exit 4");
  always.If = "always()";
  Recorder rec;
  Outcome o = RunPipeline(oneJob({RunStep("ok", "true"), onFailure, RunStep("bad", "exit 3"), always,
                                  RunStep("later", "echo never")}),
                          &rec);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(), "step \"bad\" failed: exit status 3");
  std::string text = jobText(o);
  EXPECT_NE(text.find("Skipped: condition failure() was not met\n"), std::string::npos);
  EXPECT_EQ(text.find("failure-ran"), std::string::npos);
  EXPECT_EQ(text.find("never"), std::string::npos);
  // The second failure is recorded for its own step, with status 4, while the job and the pipeline
  // keep the first one, with status 3.
  EXPECT_TRUE(rec.HasEvent("StepFinished 0 0 3 error=step \"cleanup\" failed: exit status 4"));
  EXPECT_TRUE(rec.HasEvent("JobFinished 0 0 error=step \"bad\" failed: exit status 3"));
}

TEST(StepsTest, StepErrorsBeforeTheCommandRuns) {
  struct Case {
    std::string name;
    pipeline::Step step;
    std::string attemptError;
  };
  auto invalidShell = RunStep("s", "true");
  invalidShell.Shell = "zsh";
  // cmd is a valid shell name and selects cmd.exe without checking that it exists, so the error
  // comes from starting the program, not from choosing the shell.
  auto cmd = RunStep("s", "echo hi");
  cmd.Shell = "cmd";
  auto missingDir = RunStep("s", "true");
  missingDir.WorkingDir = "no/such/dir";
  auto cache = RunStep("s", "");
  cache.Cache = pipeline::Cache{};
  cache.Cache->Key = "${VRK_NO_SUCH_CACHE_KEY}";
  // This is the one case whose command does run: the image tag is substituted only afterwards, so
  // "ran-first" must be in the text although the step fails.
  auto docker = RunStep("s", "echo ran-first");
  docker.DockerBuild = pipeline::DockerBuild{};
  docker.DockerBuild->Tag = "${VRK_NO_SUCH_IMAGE_TAG}";
  // A plain Recorder does not implement ArtifactDownloader, so the step fails, yet its download
  // settings must still be in the details, with the file names joined by newlines.
  auto download = RunStep("s", "");
  download.DownloadArtifacts = pipeline::DownloadArtifacts{"build", "out", {"a", "b"}, true, ""};
  std::vector<Case> cases = {
      {"undefined variable", RunStep("s", "echo ${VRK_NOT_DEFINED_ANYWHERE}"),
       "undefined variable \"VRK_NOT_DEFINED_ANYWHERE\""},
      {"invalid shell", invalidShell, "invalid shell \"zsh\""},
      {"cmd does not exist here", cmd, "exec: \"cmd.exe\": executable file not found in $PATH"},
      {"missing directory", missingDir, "chdir no/such/dir: no such file or directory"},
      {"cache", cache, "undefined variable \"VRK_NO_SUCH_CACHE_KEY\""},
      {"image build", docker, "undefined variable \"VRK_NO_SUCH_IMAGE_TAG\""},
      {"download without downloader", download, "artifact downloader is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    Outcome o = RunPipeline(oneJob({c.step}), &rec);
    ASSERT_FALSE(o.status.has_value());
    EXPECT_EQ(o.status.error().message(), "step \"s\" failed: " + c.attemptError);
    EXPECT_NE(jobText(o).find("Attempt 1/1 failed: " + c.attemptError + "\n"), std::string::npos)
        << jobText(o);
    if (c.name == "image build") {
      EXPECT_NE(jobText(o).find("ran-first\n"), std::string::npos);
    }
    if (c.name == "cache") {
      EXPECT_EQ(rec.DetailsOf(0, 0, 0)["type"], "cache");
    }
    if (c.name == "download without downloader") {
      Details d = rec.DetailsOf(0, 0, 0);
      EXPECT_EQ(d["type"], "downloadArtifacts");
      EXPECT_EQ(d["downloadFrom"], "build");
      EXPECT_EQ(d["downloadTo"], "out");
      EXPECT_EQ(d["downloadFiles"], "a\nb");
      EXPECT_EQ(d["downloadOverwrite"], "true");
    }
  }
}

// A bad reference in the step's environment is an error of the job, not a failed attempt. The step
// has already been announced, so observers see StepStarted without a matching StepFinished or
// JobFinished, and the error next shows up in StageFinished.
TEST(StepsTest, EnvironmentSubstitutionErrorEndsTheJobAtOnce) {
  auto step = RunStep("s", "true");
  step.Env["X"] = "${needs.other.outputs.v}";
  Recorder rec;
  Outcome o = RunPipeline(oneJob({step, RunStep("t", "true")}), &rec);
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(),
            "job \"j\": cannot reference outputs from \"other\" because it is not listed in needs");
  EXPECT_TRUE(rec.HasEvent("StepStarted 0 0 0"));
  EXPECT_FALSE(rec.HasEvent("StepFinished 0 0 0"));
  EXPECT_FALSE(rec.HasEvent("StepStarted 0 0 1"));
  EXPECT_FALSE(rec.HasEvent("JobFinished 0 0"));
  EXPECT_TRUE(rec.HasEvent("StageFinished 0 error=" + o.status.error().message()));
}

// Offers a step stream for the first step only, and artifact downloads.
class StreamingRecorder : public Recorder, public StepOutputObserver, public ArtifactDownloader {
 public:
  // There are three answers: an error when failStream is set, a null writer meaning that the step
  // has no stream, and a handle for step 0. The handle feeds the stream member, so tests can read
  // the text after the run.
  Result<std::unique_ptr<logs::WriteCloser>> StepOutputWriter(int, int, int step) override {
    if (failStream) return Fail(*failStream);
    if (step != 0) return std::unique_ptr<logs::WriteCloser>();
    return std::unique_ptr<logs::WriteCloser>(std::make_unique<StreamHandle>(stream));
  }
  // Notes the target folder before it can fail, then returns fixed pairs without copying anything.
  // The name "broken" selects the failure.
  Result<std::vector<ArtifactDownload>> DownloadArtifacts(int, int, int, const pipeline::DownloadArtifacts& s,
                                                         const std::string& targetDir) override {
    downloadTarget = targetDir;
    if (s.From == "broken") return Fail("no artifacts recorded for \"broken\"");
    return std::vector<ArtifactDownload>{{"dist/app", "out/dist/app"}, {"dist/lib", "out/dist/lib"}};
  }
  RecordedStream stream;
  std::optional<std::string> failStream;
  std::string downloadTarget;
};

TEST(StepsTest, StepStreamGetsTheStepsOwnText) {
  StreamingRecorder rec;
  Outcome o = RunPipeline(oneJob({withRetries(RunStep("first", "echo hello"), 1), RunStep("second", "echo other")}),
                          &rec);
  ASSERT_TRUE(o.status.has_value());
  EXPECT_TRUE(rec.stream.closed);
  // The stream starts at the command's own output. The step header with its directory and shell
  // goes only to the main output, which also receives everything the stream gets.
  EXPECT_EQ(rec.stream.text.rfind("hello\nAttempt 1/2 succeeded\n< Step completed in ", 0), 0u)
      << rec.stream.text;
  EXPECT_EQ(rec.stream.text.find("> Step:"), std::string::npos);
  EXPECT_EQ(rec.stream.text.find("other"), std::string::npos);
  EXPECT_NE(o.output.find("hello\nAttempt 1/2 succeeded\n< Step completed in "), std::string::npos);

  StreamingRecorder failing;
  failing.failStream = "node log unavailable";
  o = RunPipeline(oneJob({RunStep("first", "echo hello")}), &failing);
  ASSERT_FALSE(o.status.has_value());
  // The stream's error comes back without the "step failed" wrapping, and neither the step nor the
  // job is reported as finished.
  EXPECT_EQ(o.status.error().message(), "node log unavailable");
  EXPECT_FALSE(failing.HasEvent("StepFinished 0 0 0"));
  EXPECT_FALSE(failing.HasEvent("JobFinished 0 0"));
}

TEST(StepsTest, DownloadSteps) {
  TempTree dir;
  std::filesystem::create_directory(dir.path("web"));
  auto step = RunStep("fetch", "");
  step.WorkingDir = "web";
  step.DownloadArtifacts = pipeline::DownloadArtifacts{"build", "out", {}, false, ""};
  StreamingRecorder rec;
  Outcome o = RunPipeline(oneJob({step}), &rec, dir.root());
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  // The downloader is given the step's working folder, not the "out" subfolder, which it can read
  // from the settings passed along.
  EXPECT_EQ(rec.downloadTarget, dir.path("web"));
  EXPECT_NE(jobText(o).find("Downloaded artifacts from build:\n  dist/app -> out/dist/app\n"
                            "  dist/lib -> out/dist/lib\n< Step completed in "),
            std::string::npos)
      << jobText(o);
  Details d = rec.DetailsOf(0, 0, 0);
  // The details join each pair with "=>" and the pairs with newlines, while the text output uses "
  // -> " on indented lines.
  EXPECT_EQ(d["downloaded"], "dist/app=>out/dist/app\ndist/lib=>out/dist/lib");
  EXPECT_EQ(d["downloadFiles"], "");
  EXPECT_EQ(d["downloadOverwrite"], "false");
  EXPECT_EQ(d["workingDir"], "web");

  step.DownloadArtifacts->From = "broken";
  StreamingRecorder rec2;
  o = RunPipeline(oneJob({step}), &rec2, dir.root());
  ASSERT_FALSE(o.status.has_value());
  EXPECT_EQ(o.status.error().message(), "step \"fetch\" failed: no artifacts recorded for \"broken\"");
  EXPECT_EQ(rec2.DetailsOf(0, 0, 0)["downloadFrom"], "broken");
}

TEST(StepsTest, WorkingDirectoryInHeaderAndDetails) {
  TempTree dir;
  std::filesystem::create_directory(dir.path("sub"));
  auto inSub = RunStep("in-sub", "pwd");
  inSub.WorkingDir = "sub\\";
  auto skipped = RunStep("skipped", "true");
  // Backslashes become slashes and a trailing separator is dropped, so this is recorded as a/b.
  // The folder does not exist, which does no harm because the step is skipped and never enters it.
  skipped.WorkingDir = "a\\b/";
  skipped.If = "failure()";
  Recorder rec;
  Outcome o = RunPipeline(oneJob({inSub, RunStep("at-root", "true"), skipped}), &rec, dir.root());
  ASSERT_TRUE(o.status.has_value()) << o.status.error().message();
  // The shell prints the folder's real path, so the expected text is made canonical in case the
  // temporary tree is reached through a link.
  EXPECT_NE(o.output.find("> Step: in-sub\nWorking directory: sub\nShell: sh\n" +
                          std::filesystem::canonical(dir.path("sub")).string() + "\n"),
            std::string::npos)
      << o.output;
  EXPECT_EQ(rec.DetailsOf(0, 0, 0)["workingDir"], "sub");
  // The work directory itself is shown in full when it is absolute.
  EXPECT_EQ(rec.DetailsOf(0, 0, 1)["workingDir"], dir.root());
  EXPECT_EQ(rec.DetailsOf(0, 0, 2)["workingDir"], "a/b");
}

TEST(StepsTest, DefaultShell) {
  // The default shell depends on COMSPEC, so with a value set the step would not run under sh and
  // the test is skipped. An empty value counts as unset.
  if (const char* c = std::getenv("COMSPEC"); c != nullptr && *c != '\0') GTEST_SKIP() << "COMSPEC is set";
  auto p = oneJob({RunStep("s", "echo via-default")});
  // With no shell named by the pipeline or the step, the header and the details show "default"
  // rather than the program it resolves to.
  p.Shell = "";
  Recorder rec;
  Outcome o = RunPipeline(p, &rec);
  ASSERT_TRUE(o.status.has_value());
  EXPECT_NE(jobText(o).find("Shell: default\nvia-default\n"), std::string::npos);
  EXPECT_EQ(rec.DetailsOf(0, 0, 0)["shell"], "default");
}

}  // namespace
}  // namespace vrk::engine
