// Step-line suffixes and the facts of a failed build.
#include <algorithm>

#include <fmt/format.h>

#include "base/fs.h"
#include "inspect/references.h"

namespace vrk::inspect {

namespace {

std::string joinParts(const std::vector<std::string>& parts) {
  // The leading space belongs to the suffix, so callers can append the result directly and an
  // empty list adds nothing.
  return parts.empty() ? std::string() : " " + Join(parts, " ");
}

}  // namespace

std::string stepAttemptSuffix(const store::BuildStep& s) {
  // A single attempt with no retries allowed is not worth showing. A second attempt of three gives
  // " attempts=2/3", and the timeout below is left out whenever attempts are shown.
  if (s.Attempts > 1 || s.MaxAttempts > 1) {
    return fmt::format(" attempts={}/{}", s.Attempts, std::max(s.Attempts, s.MaxAttempts));
  }
  if (s.TimedOut && !s.Timeout.empty()) return " timeout=" + s.Timeout;
  return "";
}

std::string stepInfoSuffix(const store::BuildStep& s) {
  std::vector<std::string> parts;
  // A condition is shown only where it may explain a skip; a step that ran does not mention it.
  if (s.Status == store::StatusSkipped && !s.Condition.empty()) {
    parts.push_back("condition=" + s.Condition);
  }
  if (s.Continued) parts.push_back("continued=true");
  return joinParts(parts);
}

std::string stepDownloadSuffix(const store::BuildStep& s) {
  // The type alone is not enough: the details are optional and are dereferenced just below, so a
  // record without them gives an empty suffix.
  if (s.Type != "downloadArtifacts" || !s.DownloadArtifacts) return "";
  const store::StepDownloadArtifacts& d = *s.DownloadArtifacts;
  return fmt::format(" downloadArtifacts from={} to={} files={}", d.From, d.To,
                     d.Files.empty() ? std::string("all") : Join(d.Files, ","));
}

std::string stepCacheSuffix(const store::BuildStep& s) {
  if (s.Type != "cache" || !s.Cache) return "";
  return fmt::format(" cache {} key={} hit={}", s.Cache->Action, s.Cache->Key, s.Cache->Hit);
}

std::string stepWorkShellSuffix(const store::BuildStep& s) {
  std::vector<std::string> parts;
  if (!s.WorkingDir.empty() && s.WorkingDir != ".") parts.push_back("workingDir=" + s.WorkingDir);
  if (!s.Shell.empty() && s.Shell != "default") parts.push_back("shell=" + s.Shell);
  return joinParts(parts);
}

std::string reportStepStatusSuffix(const store::BuildStep& s) {
  // Continued wins here, so at most one suffix appears, unlike stepInfoSuffix, which can show
  // both.
  if (s.Continued) return " (continued)";
  if (s.Status == store::StatusSkipped && !s.Condition.empty()) return " condition=" + s.Condition;
  return "";
}

failedStepInfo stepFacts(const store::BuildStage& stage, const store::BuildJob& job,
                         const store::BuildStep& step) {
  // The values are copied, so the result stays valid after the build is gone. The matrix comes
  // from the job, the one field here that steps share.
  failedStepInfo info;
  info.StageName = stage.Name;
  info.JobName = job.Name;
  info.StepName = step.Name;
  info.Duration = step.Duration;
  info.Error = step.Error;
  info.Timeout = step.Timeout;
  info.WorkingDir = step.WorkingDir;
  info.Shell = step.Shell;
  info.Attempts = step.Attempts;
  info.MaxAttempts = step.MaxAttempts;
  info.TimedOut = step.TimedOut;
  info.Matrix = job.Matrix;
  return info;
}

failedStepInfo findFailedStep(const store::Build& b) {
  for (const store::BuildStage& stage : b.Stages) {
    for (const store::BuildJob& job : stage.Jobs) {
      for (const store::BuildStep& step : job.Steps) {
        // Steps the job continued past count as well; decisiveFailedStep in the diagnosis filters
        // those out first and falls back to this search.
        if (step.Status == store::StatusFailed) return stepFacts(stage, job, step);
      }
    }
  }
  return {};
}

std::vector<std::string> impactedSkippedJobs(const store::Build& b) {
  std::vector<std::string> names;
  for (const store::BuildStage& stage : b.Stages) {
    for (const store::BuildJob& job : stage.Jobs) {
      // A skipped job without a reason is left out, so a skip with nothing recorded about its
      // cause is not reported as impact.
      if (job.Status == store::StatusSkipped && !job.SkipReason.empty()) names.push_back(job.Name);
    }
  }
  return names;
}

std::vector<std::string> continuedFailedSteps(const store::Build& b) {
  std::vector<std::string> lines;
  for (const store::BuildStage& stage : b.Stages) {
    for (const store::BuildJob& job : stage.Jobs) {
      for (const store::BuildStep& step : job.Steps) {
        if (step.Status != store::StatusFailed || !step.Continued) continue;
        lines.push_back(fmt::format("{} / {} / {}: {}", stage.Name, job.Name, step.Name,
                                    valueOrDash(step.Error)));
      }
    }
  }
  return lines;
}

Result<std::optional<store::Build>> previousSuccessfulBuild(const store::Store& st,
                                                            const store::Build& failed) {
  Result<std::vector<store::Build>> builds = st.ListBuilds();
  if (!builds) return Fail(builds.error());
  std::optional<store::Build> best;
  for (store::Build& b : *builds) {
    // A start time equal to that of the failed build does not qualify, and a success without a
    // snapshot is passed over because there would be nothing to compare.
    if (b.BuildID == failed.BuildID || b.PipelineName != failed.PipelineName ||
        b.Status != store::StatusSuccess || b.SnapshotID.empty() ||
        !(b.StartedAt < failed.StartedAt)) {
      continue;
    }
    // Strictly later only, so that of two equal start times the one listed first stays.
    if (!best || b.StartedAt > best->StartedAt) best = std::move(b);
  }
  return best;
}

Result<LogTail> tailFile(const std::string& path, size_t count) {
  if (path.empty()) return Fail("log file path is not recorded");
  Result<std::string> text = ReadFile(path);
  if (!text) {
    // The wrapped error keeps the NotExist kind, so callers can still tell a missing log from an
    // unreadable one.
    if (text.error().kind() == ErrorKind::NotExist) {
      return Fail(Error::Wrap(fmt::format("log file does not exist at {}", path), text.error(),
                              ErrorKind::NotExist));
    }
    return Fail(text.error());
  }
  LogTail tail;
  tail.text = std::move(*text);
  // Taken after the text has moved into the result, since the view points into it. Line breaks at
  // the end are cut off, so they use up none of the count, and a file of nothing but line breaks
  // yields no lines.
  std::string_view body = TrimRight(tail.text, "\r\n");
  if (!body.empty()) {
    // Walk back from the end so that a long log costs only its last lines.
    std::vector<std::string> reversed;
    size_t end = body.size();
    while (reversed.size() < count) {
      // For "a\nb\nc" and a count of 2, end starts at 5, the break at 3 gives "c", then the break
      // at 1 gives "b", and the reversal below returns b, c. When the text begins with a line
      // break, end reaches 0 and end - 1 would wrap around to search everything again, hence the
      // test.
      size_t nl = end == 0 ? std::string_view::npos : body.rfind('\n', end - 1);
      size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      reversed.emplace_back(body.substr(start, end - start));
      if (nl == std::string_view::npos) break;
      end = nl;
    }
    tail.lines.assign(reversed.rbegin(), reversed.rend());
  }
  return tail;
}

}  // namespace vrk::inspect
