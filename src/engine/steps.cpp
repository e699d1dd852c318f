// The step sequence of one job: conditions, header lines, environment, the step's own log stream,
// attempts with retries, and the details handed to the observer.
#include <fmt/format.h>

#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "base/time.h"
#include "engine/job.h"
#include "logs/writer.h"
#include "pipeline/matrix.h"
#include "pipeline/params.h"
#include "pipeline/substitute.h"

namespace vrk::engine {

namespace {

void writeLine(logs::Writer& w, const std::string& text) { (void)w.Write(text + "\n"); }

// Sleeps for `d`, or less when the run is cancelled meanwhile.
void waitOrCancel(const vrk::Context* ctx, Duration d) {
  if (ctx == nullptr) {
    std::this_thread::sleep_for(d);
    return;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, ctx->token(), d, [] { return false; });
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// The step directory as the details show it: relative to the work directory when it lies below
// it, forward slashes throughout.
std::string workingDirDetail(const std::string& stepDir, const std::string& workDir) {
  std::string d = stepDir;
  std::string prefix = workDir + "/";
  if (StartsWith(d, prefix)) d.erase(0, prefix.size());
  return ReplaceAll(d, "\\", "/");
}

}  // namespace

void JobRunner::line(const std::string& text) { writeLine(*writer, secrets->Clean(text)); }

bool JobRunner::jobTimedOut() const {
  return jobDeadline && vrk::Context::Clock::now() >= *jobDeadline;
}

namespace {

// What a step stopped by its job's time limit reports, and what the job then fails with.
std::string jobTimeoutLine(const std::string& timeout) { return "Job timed out after " + timeout + "."; }

Error jobTimeoutError(const std::string& jobName, const std::string& timeout) {
  return Error("job " + Quote(jobName) + " timed out after " + timeout);
}

}  // namespace

// Every source of a step's secrets feeds the run's list before the step's command starts: secret
// parameters from the start, the step's sensitive variables when its environment is resolved, and
// sensitive outputs when they are read.
std::vector<std::string> JobRunner::sensitiveValues() const { return secrets->Values(); }

JobEnd JobRunner::runSteps() {
  MaybeError jobErr;
  bool previousFailed = false;
  const int stepCount = static_cast<int>(job->Steps.size());
  // Once the job's time runs out no further step starts, whatever its condition; the job's
  // error stays the first failure when a step had already failed it.
  auto timedOut = [&] {
    writer = jobWriter;
    line(jobTimeoutLine(jobTimeout));
    return JobEnd{jobErr ? jobErr : MaybeError(jobTimeoutError(jobName, jobTimeout)), true};
  };
  for (int i = 0; i < stepCount; ++i) {
    const pipeline::Step& step = job->Steps[static_cast<size_t>(i)];
    if (jobTimedOut()) return timedOut();
    if (ctx != nullptr) {
      if (auto err = ctx->Err()) return JobEnd{*err, true};
    }
    writer = jobWriter;
    std::string condition = step.Condition();
    bool runIt = pipeline::ConditionHolds(condition, previousFailed);
    std::string resolvedDir = pipeline::ResolveStepWorkingDir(*pipeline, stageIndex, jobIndex, i);
    std::string resolvedShell = pipeline::ResolveStepShell(*pipeline, stageIndex, jobIndex, i);

    Time start = Now();
    line("> Step: " + step.Name);
    line("Working directory: " + resolvedDir);
    line("Shell: " + resolvedShell);
    if (observer != nullptr) {
      if (auto r = observer->StepStarted(stageIndex, jobIndex, i, start); !r) {
        return JobEnd{r.error(), false};
      }
    }

    if (!runIt) {
      Details d{{"conditionResult", "false"},
                {"skipped", "true"},
                {"continued", "false"},
                {"condition", condition},
                {"continueOnError", boolText(step.ContinueOnError)},
                {"workingDir", resolvedDir},
                {"shell", resolvedShell}};
      line("Skipped: condition " + condition + " was not met");
      if (observer != nullptr) {
        if (auto r = observer->StepFinished(stageIndex, jobIndex, i, Now(), std::nullopt, d); !r) {
          return JobEnd{r.error(), false};
        }
      }
      continue;
    }

    // The step's environment: layered, then job outputs, matrix and parameters substituted into
    // each value (variables and functions are left for the shell and later passes).
    env = pipeline::ResolveStepEnv(*pipeline, stageIndex, jobIndex, i);
    for (auto& [name, value] : env) {
      auto v = pipeline::SubstituteNeedsOutputs(value, jobName, needs, outputs);
      if (v) v = pipeline::SubstituteMatrix(*v, *job);
      if (v) v = pipeline::SubstituteParameters(*pipeline, *v);
      if (!v) return JobEnd{v.error(), false};
      value = std::move(*v);
    }
    // Sensitive variables are secrets of the run from here on: an error or a later line that
    // quotes one is masked as well.
    {
      std::vector<std::string> sensitive;
      for (const auto& [name, value] : env) {
        if (pipeline::IsSensitiveName(name)) sensitive.push_back(value);
      }
      secrets->Add(sensitive);
    }
    addRunVariables(step, i);
    stepDir = JoinPath(workDir, resolvedDir);
    shell = resolvedShell;
    stepIndex = i;

    std::unique_ptr<logs::WriteCloser> stream;
    std::unique_ptr<logs::FanOutWriter> fan;
    if (auto* so = dynamic_cast<StepOutputObserver*>(observer)) {
      auto s = so->StepOutputWriter(stageIndex, jobIndex, i);
      if (!s) return JobEnd{s.error(), false};
      stream = std::move(*s);
      if (stream) {
        fan = std::make_unique<logs::FanOutWriter>(*jobWriter, *stream);
        writer = fan.get();
      }
    }

    endedByJobTimeout = false;
    auto [details, err] = runStepWithRetries(step);
    Time end = Now();
    if (err && err->Is(ErrorKind::Canceled)) {
      line("Step cancelled by user.");
    } else if (!err) {
      line("< Step completed in " + FormatDuration(RoundToMillisecond(end - start)));
    }
    if (stream) {
      auto closed = stream->Close();
      if (!closed && !err) err = closed.error();
    }
    writer = jobWriter;
    fan.reset();
    stream.reset();

    bool continued = err.has_value() && step.ContinueOnError;
    details["condition"] = condition;
    details["conditionResult"] = "true";
    details["continueOnError"] = boolText(step.ContinueOnError);
    details["continued"] = boolText(continued);
    if (observer != nullptr) {
      auto r = observer->StepFinished(stageIndex, jobIndex, i, end, err, details);
      if (!r && !err) err = r.error();
    }

    auto outs = details.find("outputs");
    if (outs != details.end() && !outs->second.empty() && (!err || step.ContinueOnError)) {
      for (const std::string& entry : Split(outs->second, "\n")) {
        size_t eq = entry.find('=');
        if (entry.empty() || eq == std::string::npos) continue;
        jobOutputs[entry.substr(0, eq)] = entry.substr(eq + 1);
      }
    }

    if (err) {
      if (step.ContinueOnError) line("Step failed but continueOnError is true; continuing");
      previousFailed = true;
      if (!step.ContinueOnError && !jobErr) {
        jobErr = endedByJobTimeout ? MaybeError(jobTimeoutError(jobName, jobTimeout)) : err;
      }
    }
    // A last step that finished just as the time ran out has still finished the job.
    if (endedByJobTimeout || (i + 1 < stepCount && jobTimedOut())) return timedOut();
  }
  return JobEnd{jobErr, true};
}

std::pair<Details, MaybeError> JobRunner::runStepWithRetries(const pipeline::Step& step) {
  // Validation keeps retries small; a pipeline that skipped it must still not wrap the count.
  const int64_t retries = std::max<int64_t>(step.Retries, 0);
  const int64_t maxAttempts =
      retries == std::numeric_limits<int64_t>::max() ? retries : retries + 1;
  Details details{{"attempts", "0"},
                  {"maxAttempts", std::to_string(maxAttempts)},
                  {"workingDir", workingDirDetail(stepDir, workDir)},
                  {"shell", shell}};
  if (!step.Timeout.empty()) details["timeout"] = step.Timeout;
  if (!step.RetryDelay.empty()) details["retryDelay"] = step.RetryDelay;
  Duration delay{0};
  if (!step.RetryDelay.empty()) {
    if (auto d = ParseDuration(step.RetryDelay)) delay = *d;
  }

  MaybeError last;
  for (int64_t n = 1; n <= maxAttempts; ++n) {
    details["attempts"] = std::to_string(n);
    AttemptResult r = runStep(step);
    if (r.details) {
      for (const auto& [k, v] : *r.details) details[k] = v;
    }
    if (r.err && jobTimedOut()) {
      // The job's time limit, not the step's, ended the attempt: say so in words, and spend no
      // further attempt on a job that has no time left.
      const std::string said = jobTimeoutLine(jobTimeout);
      line(fmt::format("Attempt {}/{} failed: {}", n, maxAttempts, said));
      details["timedOut"] = "true";
      details["error"] = said;
      endedByJobTimeout = true;
      return {details, Error(said)};
    }
    if (!r.err) {
      if (maxAttempts > 1) line(fmt::format("Attempt {}/{} succeeded", n, maxAttempts));
      return {details, std::nullopt};
    }
    last = r.err;
    line(fmt::format("Attempt {}/{} failed: {}", n, maxAttempts, last->message()));
    if (last->Is(ErrorKind::DeadlineExceeded)) {
      details["timedOut"] = "true";
      if (!step.Timeout.empty()) line("Step timed out after " + step.Timeout);
    }
    if (n < maxAttempts) {
      line("Retrying in " + FormatDuration(delay) + "...");
      // A cancellation ends the wait at once; the next attempt then sees the cancelled context
      // and fails fast.
      if (jobDeadline) {
        delay = std::min(delay, std::chrono::duration_cast<Duration>(
                                    *jobDeadline - vrk::Context::Clock::now()));
      }
      if (delay > Duration::zero()) waitOrCancel(ctx, delay);
    }
  }

  details["error"] = last->message();
  if (last->Is(ErrorKind::DeadlineExceeded) && !step.Timeout.empty()) {
    return {details, Error("step " + Quote(step.Name) + " timed out after " + step.Timeout)};
  }
  if (maxAttempts > 1) {
    return {details, Error(fmt::format("step {} failed after {} attempts", Quote(step.Name),
                                       maxAttempts))};
  }
  return {details,
          Error::Wrap("step " + Quote(step.Name) + " failed: " + last->message(), *last)};
}

void JobRunner::addRunVariables(const pipeline::Step& step, int i) {
  // Defined by the pipeline or an environment file: the pipeline's value stays. A value that only
  // the process environment has gives way.
  const pipeline::Stage& stage = pipeline->Stages[static_cast<size_t>(stageIndex)];
  auto setByPipeline = [&](const std::string& name) {
    return pipeline->EnvFileValues.contains(name) || pipeline->Env.contains(name) ||
           stage.Env.contains(name) || job->Env.contains(name) ||
           job->Steps[static_cast<size_t>(i)].Env.contains(name);
  };
  auto projectDir = AbsolutePath(workDir);
  std::vector<std::pair<std::string, std::string>> vars{
      {"CI", "true"}, {"VRK_STAGE", stageName}, {"VRK_JOB", jobName}, {"VRK_STEP", step.Name}};
  if (!buildID.empty()) vars.emplace_back("VRK_BUILD_ID", buildID);
  if (projectDir) vars.emplace_back("VRK_PROJECT_DIR", *projectDir);
  for (auto& [name, value] : vars) {
    if (!setByPipeline(name)) env[name] = std::move(value);
  }
}

MaybeError JobRunner::checkStepDir() const {
  auto rel = RealRelativePath(workDir, stepDir);
  // A folder that cannot be resolved is left to the command start, which names the problem.
  if (!rel || *rel) return std::nullopt;
  return Error("working directory " + Quote(workingDirDetail(stepDir, workDir)) +
               " leads outside the project through a symbolic link");
}

AttemptResult JobRunner::runStep(const pipeline::Step& step) {
  if (MaybeError outside = checkStepDir()) return AttemptResult{std::nullopt, outside};
  if (step.Cache) return runCacheStep(step);
  if (step.DownloadArtifacts) return runDownloadStep(step);
  std::optional<Details> details;
  if (!step.Run.empty()) {
    AttemptResult r = runCommandStep(step);
    if (r.err) return r;
    details = std::move(r.details);
  }
  if (step.Docker || step.DockerBuild) {
    AttemptResult r = runImageBuild(step);
    if (r.details) {
      if (!details) details.emplace();
      for (const auto& [k, v] : *r.details) (*details)[k] = v;
    }
    if (r.err) return AttemptResult{details, r.err};
  }
  if (!details) details.emplace();
  return AttemptResult{details, std::nullopt};
}

AttemptResult JobRunner::runDownloadStep(const pipeline::Step& step) {
  const pipeline::DownloadArtifacts& settings = *step.DownloadArtifacts;
  Details d{{"type", "downloadArtifacts"},
            {"downloadFrom", settings.From},
            {"downloadTo", settings.To},
            {"downloadFiles", Join(settings.Files, "\n")},
            {"downloadOverwrite", boolText(settings.Overwrite)}};
  if (downloader == nullptr) return AttemptResult{d, Error("artifact downloader is not available")};
  auto got = downloader->DownloadArtifacts(stageIndex, jobIndex, stepIndex, settings, stepDir);
  if (!got) return AttemptResult{d, got.error()};
  line("Downloaded artifacts from " + settings.From + ":");
  std::vector<std::string> entries;
  for (const ArtifactDownload& a : *got) {
    line("  " + a.Artifact + " -> " + a.Target);
    entries.push_back(a.Artifact + "=>" + a.Target);
  }
  d["downloaded"] = Join(entries, "\n");
  return AttemptResult{d, std::nullopt};
}

}  // namespace vrk::engine
