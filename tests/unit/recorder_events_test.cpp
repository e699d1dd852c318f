// Stage, job and step events: what each one changes in the record, and that the record on disk
// follows every change.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "recorder/recorder.h"
#include "recorder_fixture.h"

namespace vrk::recorder {
namespace {

using namespace std::chrono_literals;
using testing::job;
using testing::Recording;
using testing::runStep;
using testing::stage;
using testing::TempProject;

// Builds a time a given number of milliseconds after one fixed instant, so expected times and
// durations are exact and never depend on the clock. Tests add microseconds to the result when
// they need a finer step.
Time at(int64_t ms) { return Time(std::chrono::milliseconds(1'741'943'702'000 + ms)); }

// The saved record must be exactly the one in memory (after the store's normalising).
void expectSaved(const Recording& r) {
  // Normalising changes its argument in place, so it works on a copy and the record shared with
  // the recorder stays as the events left it.
  store::Build expected = *r.build;
  store::NormalizeBuild(expected);
  // onDisk() flushes the recorder before it reads. Without that, a step change still waiting for
  // the background save would look like a mismatch.
  EXPECT_EQ(r.onDisk(), expected);
}

// The indexes used throughout these tests refer to this layout. Stage 0 holds job 0 with steps 0
// compile, 1 lint and 2 package, and job 1 with the single step 0 render. Adding or reordering
// entries shifts the meaning of every index below, including the ones meant to be out of range.
pipeline::Pipeline twoJobPipeline() {
  pipeline::Pipeline p;
  p.Name = "demo";
  auto tolerant = runStep("lint");
  tolerant.ContinueOnError = true;
  p.Stages = {stage("build", {job("build", {runStep("compile"), tolerant, runStep("package")}),
                              job("docs", {runStep("render")})})};
  return p;
}

// Drives one stage, one job and one step from start to finish and compares memory with disk after
// each event, so a change that is made but not saved shows up at the event that caused it.
TEST(RecorderEvents, LifecycleTimesDurationsAndStatusesOnDiskAfterEveryEvent) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  auto& rec = *r.rec;

  ASSERT_TRUE(rec.StageStarted(0, at(0)).has_value());
  expectSaved(r);
  // This is a copy taken at this moment. Later events do not alter it, so the step and the final
  // build are read from disk again below.
  auto s = r.onDisk().Stages[0];
  EXPECT_EQ(s.Status, "running");
  EXPECT_EQ(s.StartedAt, at(0));
  EXPECT_EQ(s.Duration, "0s");

  ASSERT_TRUE(rec.JobStarted(0, 0, at(10)).has_value());
  expectSaved(r);
  ASSERT_TRUE(rec.StepStarted(0, 0, 0, at(20)).has_value());
  expectSaved(r);
  auto step = r.onDisk().Stages[0].Jobs[0].Steps[0];
  EXPECT_EQ(step.Status, "running");
  EXPECT_EQ(step.StartedAt, at(20));
  EXPECT_EQ(step.Duration, "0s");

  // Details arrive as text. The map must come back whole, and "conditionResult" must also be
  // turned into the optional boolean checked below.
  engine::Details d{{"attempts", "1"}, {"maxAttempts", "1"}, {"condition", "success()"},
                    {"conditionResult", "true"}, {"continueOnError", "false"},
                    {"continued", "false"}, {"workingDir", "."}, {"shell", "default"}};
  // The step started at 20 ms and ends 1,500,400 microseconds later. That is 1500.4 ms, which the
  // duration text rounds to 1500 ms and shows as "1.5s".
  ASSERT_TRUE(rec.StepFinished(0, 0, 0, at(20) + 1500400us, std::nullopt, d).has_value());
  expectSaved(r);
  step = r.onDisk().Stages[0].Jobs[0].Steps[0];
  EXPECT_EQ(step.Status, "success");
  EXPECT_EQ(step.Duration, "1.5s");  // 1.5004s to the nearest millisecond
  EXPECT_EQ(step.DurationMs, 0);     // steps carry no durationMs
  EXPECT_EQ(step.Details, d);
  EXPECT_EQ(step.ConditionResult, std::optional<bool>(true));
  EXPECT_TRUE(step.Error.empty());

  ASSERT_TRUE(rec.JobFinished(0, 0, at(2010), std::nullopt).has_value());
  expectSaved(r);
  // 2,345,678 microseconds tells rounding and truncation apart: the duration text rounds up to
  // 2.346s, while DurationMs keeps only 2345.
  ASSERT_TRUE(rec.StageFinished(0, at(0) + 2345678us, Error("job failed")).has_value());
  expectSaved(r);

  auto b = r.onDisk();
  EXPECT_EQ(b.Stages[0].Jobs[0].Status, "success");
  // The job ran from 10 ms to 2010 ms, so 2000 ms is written as "2s" without decimals. DurationMs
  // stays 0 for jobs as it does for steps; only the stage carries it here.
  EXPECT_EQ(b.Stages[0].Jobs[0].Duration, "2s");
  EXPECT_EQ(b.Stages[0].Jobs[0].DurationMs, 0);
  // The only job succeeded, yet the stage is failed: its status follows the error passed to
  // StageFinished and is not worked out from the jobs.
  EXPECT_EQ(b.Stages[0].Status, "failed");
  EXPECT_EQ(b.Stages[0].Duration, "2.346s");
  EXPECT_EQ(b.Stages[0].DurationMs, 2345);  // whole milliseconds, fraction dropped
  EXPECT_EQ(b.Stages[0].FinishedAt, at(0) + 2345678us);
  EXPECT_EQ(b.Stages[0].Jobs[1].Status, "queued");  // untouched
}

// A start event must leave no trace of an earlier finish, otherwise a running entry would carry a
// finish time or an old error.
TEST(RecorderEvents, RestartClearsFinishTimeAndError) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  auto& rec = *r.rec;
  // The leftovers are written straight into the shared record, before the first event gives the
  // recorder anything to save.
  auto& st = r.build->Stages[0];
  st.FinishedAt = at(5);
  st.Jobs[0].FinishedAt = at(5);
  st.Jobs[0].Steps[0].FinishedAt = at(5);
  st.Jobs[0].Steps[0].Error = "old";
  ASSERT_TRUE(rec.StageStarted(0, at(10)).has_value());
  ASSERT_TRUE(rec.JobStarted(0, 0, at(10)).has_value());
  ASSERT_TRUE(rec.StepStarted(0, 0, 0, at(10)).has_value());
  auto b = r.onDisk();
  EXPECT_FALSE(b.Stages[0].FinishedAt.has_value());
  EXPECT_FALSE(b.Stages[0].Jobs[0].FinishedAt.has_value());
  EXPECT_FALSE(b.Stages[0].Jobs[0].Steps[0].FinishedAt.has_value());
  EXPECT_TRUE(b.Stages[0].Jobs[0].Steps[0].Error.empty());
}

// A duration needs a start time. When there is none, the finish event still sets the status and
// the finish time, but the duration text stays empty and DurationMs stays 0.
TEST(RecorderEvents, FinishWithoutStartLeavesDurationAlone) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  ASSERT_TRUE(r.rec->StageFinished(0, at(100), std::nullopt).has_value());
  ASSERT_TRUE(r.rec->JobFinished(0, 1, at(100), std::nullopt).has_value());
  auto b = r.onDisk();
  EXPECT_EQ(b.Stages[0].Status, "success");
  EXPECT_EQ(b.Stages[0].Duration, "");
  EXPECT_EQ(b.Stages[0].DurationMs, 0);
  EXPECT_EQ(b.Stages[0].Jobs[1].Duration, "");
  EXPECT_EQ(b.Stages[0].Jobs[1].FinishedAt, at(100));
}

// Without an error the end status is success, with a cancellation it is cancelled, and with the
// other errors tried here it is failed. An exceeded deadline counts as a failure, not as a
// cancellation.
TEST(RecorderEvents, EndStatusFromError) {
  struct Case {
    const char* name;
    // An empty value means that the job and the stage ended without an error.
    engine::MaybeError err;
    const char* status;
  };
  const Case cases[] = {
      {"none", std::nullopt, "success"},
      {"plain", Error("boom"), "failed"},
      {"deadline", Error::DeadlineExceeded(), "failed"},
      {"cancel", Error::Canceled(), "cancelled"},
      {"wrapped cancel", Error::Wrap("step \"x\" failed: context canceled", Error::Canceled()),
       "cancelled"},
  };
  // Each case gets its own project and record, so a status left by one case cannot satisfy the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempProject project;
    Recording r(project, twoJobPipeline());
    ASSERT_TRUE(r.rec->StageStarted(0, at(0)).has_value());
    ASSERT_TRUE(r.rec->JobStarted(0, 1, at(0)).has_value());
    // The same error goes to the job and then to its stage, which shows that both levels map
    // errors to statuses alike. The wrapped case passes only if the cancellation is found beneath
    // the outer message.
    ASSERT_TRUE(r.rec->JobFinished(0, 1, at(1), c.err).has_value());
    ASSERT_TRUE(r.rec->StageFinished(0, at(2), c.err).has_value());
    auto b = r.onDisk();
    EXPECT_EQ(b.Stages[0].Jobs[1].Status, c.status);
    EXPECT_EQ(b.Stages[0].Status, c.status);
  }
}

// A retried step has one start and one finish event however many attempts it took. The counts come
// from the details as text, so "2" and "3" must arrive as the numbers 2 and 3 in the step's own
// fields.
TEST(RecorderEvents, RetriedStepThatSucceedsKeepsAttemptCounts) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  ASSERT_TRUE(r.rec->StepStarted(0, 0, 0, at(0)).has_value());
  ASSERT_TRUE(r.rec
                  ->StepFinished(0, 0, 0, at(3000), std::nullopt,
                                 {{"attempts", "2"}, {"maxAttempts", "3"}, {"retryDelay", "1s"},
                                  {"conditionResult", "true"}, {"continued", "false"}})
                  .has_value());
  auto s = r.onDisk().Stages[0].Jobs[0].Steps[0];
  EXPECT_EQ(s.Status, "success");
  EXPECT_EQ(s.Attempts, 2);
  EXPECT_EQ(s.MaxAttempts, 3);
  EXPECT_EQ(s.RetryDelay, "1s");
  EXPECT_TRUE(s.Error.empty());
}

// Covers which error text a step keeps and which outputs reach its job. Outputs are collected on
// the job, not on the step, so the order in which steps finish matters.
TEST(RecorderEvents, FailedStepsErrorsAndOutputs) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  auto& rec = *r.rec;
  // Step 1 tolerates failure: its outputs count and its error is the last attempt's cause.
  ASSERT_TRUE(rec.StepStarted(0, 0, 1, at(0)).has_value());
  ASSERT_TRUE(rec.StepFinished(0, 0, 1, at(10), Error("step \"lint\" failed after 2 attempts"),
                               {{"attempts", "2"},
                                {"maxAttempts", "2"},
                                {"continueOnError", "true"},
                                {"continued", "true"},
                                {"error", "exit status 3"},
                                {"outputs", "a=1\nurl=http://x/?q=1\n\nb=2"}})
                  .has_value());
  // Step 2 fails without continueOnError: outputs are dropped, the summary's prefix goes.
  ASSERT_TRUE(rec.StepStarted(0, 0, 2, at(20)).has_value());
  // Key a is used again on purpose: if this step's outputs counted, a would change from 1 to 9 and
  // c would appear. The "error" detail is present but not used, because only a continued step
  // takes its cause from there.
  ASSERT_TRUE(rec.StepFinished(0, 0, 2, at(30), Error("Build failed: step \"package\" failed: boom"),
                               {{"continued", "false"}, {"error", "boom"}, {"outputs", "a=9\nc=3"}})
                  .has_value());
  // A later output of the same key replaces an earlier one.
  ASSERT_TRUE(rec.StepStarted(0, 1, 0, at(40)).has_value());
  ASSERT_TRUE(rec.StepFinished(0, 1, 0, at(50), std::nullopt, {{"outputs", "x=1\nx=2"}}).has_value());

  auto b = r.onDisk();
  const auto& lint = b.Stages[0].Jobs[0].Steps[1];
  EXPECT_EQ(lint.Status, "failed");
  EXPECT_TRUE(lint.Continued);
  EXPECT_EQ(lint.Error, "exit status 3");
  const auto& package = b.Stages[0].Jobs[0].Steps[2];
  EXPECT_EQ(package.Status, "failed");
  EXPECT_FALSE(package.Continued);
  EXPECT_EQ(package.Error, "step \"package\" failed: boom");
  // Exactly the three outputs of lint remain, so neither a=9 nor c=3 came through from the failed
  // package step.
  EXPECT_EQ(b.Stages[0].Jobs[0].Outputs,
            (store::StringMap{{"a", "1"}, {"b", "2"}, {"url", "http://x/?q=1"}}));
  EXPECT_EQ(b.Stages[0].Jobs[1].Outputs, (store::StringMap{{"x", "2"}}));
}

// The step is continued, but its details hold no "error" entry, so the error passed to
// StepFinished is the fallback. Its "Build failed: " prefix is removed there too, leaving "it
// broke".
TEST(RecorderEvents, ContinuedStepWithoutCauseKeepsSummary) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  ASSERT_TRUE(r.rec->StepFinished(0, 0, 1, at(10), Error("Build failed: it broke"),
                                  {{"continueOnError", "true"}, {"continued", "true"}})
                  .has_value());
  EXPECT_EQ(r.onDisk().Stages[0].Jobs[0].Steps[1].Error, "it broke");
}

// Both steps end in a status that needs more than a check for an error: one has no error but did
// not run, the other has an error but did not fail.
TEST(RecorderEvents, SkippedAndCancelledSteps) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  // StepFinished receives no error for this step, which alone would mean success. The "skipped"
  // entry is what turns the status into skipped.
  engine::Details skipped{{"conditionResult", "false"}, {"skipped", "true"},
                          {"continued", "false"},       {"condition", "success()"},
                          {"continueOnError", "false"}, {"workingDir", "."},
                          {"shell", "default"}};
  ASSERT_TRUE(r.rec->StepStarted(0, 0, 2, at(0)).has_value());
  ASSERT_TRUE(r.rec->StepFinished(0, 0, 2, at(1), std::nullopt, skipped).has_value());
  ASSERT_TRUE(r.rec->StepStarted(0, 1, 0, at(0)).has_value());
  // For a cancelled step a fixed sentence replaces both the wrapped message and the "error"
  // detail, so neither of those texts appears in the record.
  ASSERT_TRUE(r.rec
                  ->StepFinished(0, 1, 0, at(5),
                                 Error::Wrap("step \"render\" failed: context canceled",
                                             Error::Canceled()),
                                 {{"error", "context canceled"}, {"continued", "false"}})
                  .has_value());
  auto b = r.onDisk();
  const auto& s = b.Stages[0].Jobs[0].Steps[2];
  EXPECT_EQ(s.Status, "skipped");
  EXPECT_EQ(s.ConditionResult, std::optional<bool>(false));
  EXPECT_EQ(s.Details.at("skipped"), "true");
  EXPECT_TRUE(s.Error.empty());
  const auto& c = b.Stages[0].Jobs[1].Steps[0];
  EXPECT_EQ(c.Status, "cancelled");
  EXPECT_EQ(c.Error, "Step cancelled.");
}

// JobSkipped stands in for the whole life of the job: no start event comes before it, so the start
// time stays empty while the finish time is set. The steps get no events of their own and must be
// marked along with the job.
TEST(RecorderEvents, SkippedJobMarksEveryStep) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  ASSERT_TRUE(r.rec->JobSkipped(0, 0, at(7), "dependency \"setup\" failed").has_value());
  auto j = r.onDisk().Stages[0].Jobs[0];
  EXPECT_EQ(j.Status, "skipped");
  EXPECT_TRUE(j.Skipped);
  EXPECT_EQ(j.SkipReason, "dependency \"setup\" failed");
  EXPECT_EQ(j.FinishedAt, at(7));
  EXPECT_FALSE(j.StartedAt.has_value());
  // The count is asserted first because the loop below would pass without checking anything if the
  // list were empty.
  ASSERT_EQ(j.Steps.size(), 3u);
  for (const auto& s : j.Steps) EXPECT_EQ(s.Status, "skipped") << s.Name;
}

// Most indexes sit just past the end: stage 1 of one, job 2 of two, step 1 of one and step 3 of
// three. The stage index -1 covers the other side, which matters because indexes are signed and
// become huge if cast to size_t unchecked.
TEST(RecorderEvents, IndexesOutsideTheRecordAreErrors) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  auto& rec = *r.rec;
  EXPECT_FALSE(rec.StageStarted(1, at(0)).has_value());
  EXPECT_FALSE(rec.StageFinished(-1, at(0), std::nullopt).has_value());
  EXPECT_FALSE(rec.JobStarted(0, 2, at(0)).has_value());
  EXPECT_FALSE(rec.JobSkipped(0, 5, at(0), "x").has_value());
  EXPECT_FALSE(rec.StepStarted(0, 1, 1, at(0)).has_value());
  EXPECT_FALSE(rec.StepFinished(0, 0, 3, at(0), std::nullopt, {}).has_value());
  EXPECT_FALSE(rec.StepOutputWriter(0, 0, 9).has_value());
  pipeline::DownloadArtifacts d{"build", "", {}, false, ""};
  // Only the stage index is wrong here; the job and step indexes would be valid in stage 0.
  EXPECT_FALSE(rec.DownloadArtifacts(4, 0, 0, d, project.root()).has_value());
  expectSaved(r);  // nothing changed
}

// Stage and job events return the result of their own save, while step events return before
// theirs. The calls below depend on their order, since each reported failure is used up by the
// call that returns it.
TEST(RecorderEvents, SaveErrorIsReturned) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  // A file where the builds folder should be makes every save fail.
  std::filesystem::remove_all(r.st.BuildsDir());
  // The folder has to be removed first, because a file cannot take a name that a directory still
  // holds.
  project.write(".mirvek-ci/builds", "not a folder");
  // Stage and job events wait for their save.
  EXPECT_FALSE(r.rec->StageStarted(0, at(0)).has_value());
  EXPECT_FALSE(r.rec->JobFinished(0, 0, at(0), std::nullopt).has_value());

  // Step events do not: their failure comes back from the next operation that waits, or from
  // the flush, once.
  EXPECT_TRUE(r.rec->StepStarted(0, 0, 1, at(0)).has_value());
  // This call waits for the disk, so it also settles the save that the step start left open.
  // Nothing is pending afterwards, which is why the next step event can succeed.
  EXPECT_FALSE(r.rec->JobStarted(0, 1, at(2)).has_value());
  EXPECT_TRUE(r.rec->StepFinished(0, 0, 1, at(3), std::nullopt, {}).has_value());
  // The first flush returns the failure of the step finish. The second has no unsaved change and
  // no unreported failure left, so it succeeds although the folder is still blocked.
  EXPECT_FALSE(r.rec->Flush().has_value());
  EXPECT_TRUE(r.rec->Flush().has_value());
}

// Proves that a step start is saved even when no further event follows, as with a long step that a
// reader wants to see running.
TEST(RecorderEvents, StepStartReachesTheDiskWithoutWaitingForTheNextEvent) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  ASSERT_TRUE(r.rec->StepStarted(0, 0, 0, at(5)).has_value());
  // No flush: the writer thread saves it by itself.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // onDiskNow() is used because onDisk() would flush and so cause the very save this test waits
  // for. The deadline ends the loop if the save never comes, and the check after it then fails the
  // test.
  while (r.onDiskNow().Stages[0].Jobs[0].Steps[0].Status != "running" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(r.onDiskNow().Stages[0].Jobs[0].Steps[0].Status, "running");
}

// A step event does not wait for its save, so a failed save can only be reported by a later call.
// Here that later call is another step start.
TEST(RecorderEvents, WriterSaveErrorStopsTheNextStepStart) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  std::filesystem::remove_all(r.st.BuildsDir());
  project.write(".mirvek-ci/builds", "not a folder");
  // This start succeeds because the failure of its own save is not known yet.
  ASSERT_TRUE(r.rec->StepStarted(0, 0, 0, at(0)).has_value());
  // Once the writer has tried, the next start returns its failure instead of letting a step run
  // whose start cannot be recorded.
  bool stopped = false;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The moment of the writer's attempt is not known, so the start is repeated until it is refused,
  // for at most ten seconds.
  while (!stopped && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
    stopped = !r.rec->StepStarted(0, 0, 1, at(1)).has_value();
  }
  EXPECT_TRUE(stopped);
}

// Four threads each drive one job of eight steps through the same recorder, so 32 steps change one
// shared record at the same time. A lost or mixed update shows up in the statuses or outputs at
// the end.
TEST(RecorderEvents, ConcurrentJobsNeverInterleave) {
  TempProject project;
  pipeline::Pipeline p;
  p.Name = "wide";
  std::vector<pipeline::Job> jobs;
  for (int j = 0; j < 4; ++j) {
    std::vector<pipeline::Step> steps;
    for (int k = 0; k < 8; ++k) steps.push_back(runStep("s" + std::to_string(k)));
    jobs.push_back(job("j" + std::to_string(j), steps));
  }
  p.Stages = {stage("all", jobs)};
  Recording r(project, p);
  std::vector<std::thread> threads;
  // The threads only count failures and the main thread checks the total, because a fatal
  // assertion inside a thread would leave just that thread's function.
  std::atomic<int> failures{0};
  for (int j = 0; j < 4; ++j) {
    // The job index is captured by value: the loop goes on changing it while the threads run, and
    // a reference would let two threads drive the same job.
    threads.emplace_back([&, j] {
      if (!r.rec->JobStarted(0, j, at(0))) ++failures;
      for (int k = 0; k < 8; ++k) {
        if (!r.rec->StepStarted(0, j, k, at(k))) ++failures;
        // The keys are the same in all jobs but the value is the job number, so step 7 of job 2
        // writes k7=2. An output stored on the wrong job would therefore show a wrong number.
        engine::Details d{{"outputs", "k" + std::to_string(k) + "=" + std::to_string(j)}};
        if (!r.rec->StepFinished(0, j, k, at(k + 1), std::nullopt, d)) ++failures;
        if (!r.st.LoadBuild(r.build->BuildID)) ++failures;  // readable at any moment
      }
      if (!r.rec->JobFinished(0, j, at(9), std::nullopt)) ++failures;
    });
  }
  // All threads must have ended before the count and the record are read, and before the locals
  // they refer to go away.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto b = r.onDisk();
  for (int j = 0; j < 4; ++j) {
    const auto& bj = b.Stages[0].Jobs[static_cast<size_t>(j)];
    EXPECT_EQ(bj.Status, "success");
    // Eight distinct keys, k0 to k7, must all be there; fewer would mean that one step's outputs
    // overwrote another's.
    EXPECT_EQ(bj.Outputs.size(), 8u);
    EXPECT_EQ(bj.Outputs.at("k7"), std::to_string(j));
    for (const auto& s : bj.Steps) EXPECT_EQ(s.Status, "success");
  }
}

// A node log sink that records what it was told and can be made to fail.
class FakeSink : public NodeLogSink {
 public:
  // The status is read from the build that is passed in, so the noted text shows whether the
  // record had already changed when the sink was told.
  Status StageChanged(const store::Build& b, int stage) override {
    return note("stage " + std::to_string(stage) + " " + b.Stages[static_cast<size_t>(stage)].Status);
  }
  Status JobChanged(const store::Build& b, int stage, int job) override {
    return note("job " + std::to_string(job) + " " +
                b.Stages[static_cast<size_t>(stage)].Jobs[static_cast<size_t>(job)].Status);
  }
  Status StepStarted(const store::Build& b, int stage, int job, int step) override {
    const auto& s =
        b.Stages[static_cast<size_t>(stage)].Jobs[static_cast<size_t>(job)].Steps[static_cast<size_t>(step)];
    return note("step " + s.Name + " " + s.Status);
  }
  // Hands out a real object over descriptor -1, because the test only checks that the stream is
  // not null and never writes to it. The call is noted before the failure check, so refused
  // attempts are listed too.
  Result<std::unique_ptr<logs::WriteCloser>> OpenStepOutput(const store::BuildStep& step) override {
    calls.push_back("open " + step.Name + " " + step.Status);
    if (fail) return std::unexpected(Error("open failed"));
    return std::unique_ptr<logs::WriteCloser>(std::make_unique<logs::FdWriter>(-1, "x", false, false));
  }
  // Shared by the three change callbacks, so one flag makes all of them fail after the call has
  // been noted.
  Status note(std::string call) {
    calls.push_back(std::move(call));
    if (fail) return std::unexpected(Error("node log write failed"));
    return Ok();
  }
  std::vector<std::string> calls;
  bool fail = false;
};

// The sink is told first and the save comes second. The first half checks the order and content of
// the calls, the second half that a refusal by the sink keeps the change from being saved.
TEST(RecorderEvents, NodeLogSinkSeesEachChangeBeforeTheSave) {
  TempProject project;
  // Ownership is shared, so the test can read the calls and switch on failures while the recorder
  // is using the sink.
  auto sink = std::make_shared<FakeSink>();
  Recording r(project, twoJobPipeline(), sink);
  auto& rec = *r.rec;
  ASSERT_TRUE(rec.StageStarted(0, at(0)).has_value());
  ASSERT_TRUE(rec.JobStarted(0, 0, at(0)).has_value());
  ASSERT_TRUE(rec.StepStarted(0, 0, 0, at(0)).has_value());
  auto stream = rec.StepOutputWriter(0, 0, 0);
  ASSERT_TRUE(stream.has_value());
  EXPECT_NE(stream->get(), nullptr);
  ASSERT_TRUE(rec.StepFinished(0, 0, 0, at(1), std::nullopt, {}).has_value());  // no node write
  ASSERT_TRUE(rec.JobSkipped(0, 1, at(1), "r").has_value());
  ASSERT_TRUE(rec.JobFinished(0, 0, at(2), std::nullopt).has_value());
  ASSERT_TRUE(rec.StageFinished(0, at(3), std::nullopt).has_value());
  // Eight recorder calls lead to seven entries, since finishing a step adds none. A skipped job is
  // reported through the same callback as a started or finished one.
  EXPECT_EQ(sink->calls, (std::vector<std::string>{
                             "stage 0 running", "job 0 running", "step compile running",
                             "open compile running", "job 1 skipped", "job 0 success",
                             "stage 0 success"}));

  // A failing node write is returned and that change does not reach the disk.
  sink->fail = true;
  // The flush inside onDisk() settles the earlier events, so any difference found later must come
  // from the refused calls.
  auto before = r.onDisk();
  EXPECT_FALSE(rec.StageStarted(0, at(10)).has_value());
  EXPECT_FALSE(rec.JobStarted(0, 0, at(10)).has_value());
  EXPECT_FALSE(rec.StepStarted(0, 0, 1, at(10)).has_value());
  EXPECT_FALSE(rec.StepOutputWriter(0, 0, 1).has_value());
  // onDisk() also fails the test when its flush returns an error, so this shows too that the
  // sink's failures were returned at once and not kept for later.
  EXPECT_EQ(r.onDisk(), before);
}

// Without a sink, asking for a step's stream succeeds but yields a null pointer. Callers must
// check the pointer as well as the result before they write.
TEST(RecorderEvents, CommandLineRunsHaveNoStepStream) {
  TempProject project;
  Recording r(project, twoJobPipeline());
  auto stream = r.rec->StepOutputWriter(0, 0, 0);
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->get(), nullptr);
}

}  // namespace
}  // namespace vrk::recorder
