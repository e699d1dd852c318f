// The failure diagnosis of one build and the hints picked from its log.
#include "inspect/diagnose.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "inspect/references.h"
#include "pipeline/params.h"
#include "snapshot/compare.h"

namespace vrk::inspect {

namespace {

// Sets both how many lines are read from the log and the number printed in the excerpt's heading.
constexpr size_t kExcerptLines = 40;
// This and the next constant are compared with lower-cased log lines, so they must stay in lower
// case themselves.
constexpr std::string_view kNotRecognized = "is not recognized as an internal or external command";
constexpr std::string_view kOperable = "operable program or batch file.";

// Collects the diagnosis; written to the output in one piece, also when an error ends it early.
struct Text {
  std::string s;
  void line(std::string_view t = {}) {
    s += t;
    s += '\n';
  }
  void labeled(std::string_view label, std::string_view value) {
    s += label;
    s += ' ';
    s += value;
    s += '\n';
  }
};

// A log line as the detection compares it: trailing carriage returns gone, trimmed.
std::string_view cleanLogLine(std::string_view line) {
  // The result is a view, so the line passed in has to outlive it.
  return TrimSpace(TrimRight(line, "\r"));
}

bool containsAnyOf(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return Contains(s, p); });
}

void writeSuccess(Text& t, const store::Build& b) {
  t.labeled("Build ID:", b.BuildID);
  t.labeled("Status:", b.Status);
  t.line("Build succeeded. No failure diagnosis is required.");
  t.line("This build succeeded. No failure diagnosis is required.");
  // A build can succeed although steps failed, when the job continued past them; the list appears
  // only if there are such steps.
  std::vector<std::string> continued = continuedFailedSteps(b);
  if (continued.empty()) return;
  t.line("Continued failed steps:");
  for (const std::string& c : continued) t.labeled("-", c);
}

void writeFailedStep(Text& t, const failedStepInfo& f) {
  t.labeled("Failed stage:", valueOrDash(f.StageName));
  t.labeled("Failed job:", valueOrDash(f.JobName));
  t.labeled("Failed step:", valueOrDash(f.StepName));
  if (!f.Matrix.empty()) {
    t.line("Matrix:");
    for (const auto& [k, v] : f.Matrix) t.line(fmt::format("  {}={}", k, maskMatrixValue(k, v)));
  }
  // "." and "default" say the same as an empty field here, so none of them gets a line.
  if (!f.WorkingDir.empty() && f.WorkingDir != ".") t.labeled("Working directory:", f.WorkingDir);
  if (!f.Shell.empty() && f.Shell != "default") t.labeled("Shell:", f.Shell);
  t.labeled("Failed step duration:", valueOrDash(f.Duration));
  t.labeled("Failed step error:", valueOrDash(f.Error));
  if (f.Attempts > 0 || f.TimedOut || !f.Timeout.empty()) {
    // The larger number is used as the limit, so a record with 1 attempt and no stored maximum
    // reads "1/1" and not "1/0".
    t.line(fmt::format("Attempts: {}/{}", f.Attempts, std::max(f.Attempts, f.MaxAttempts)));
  }
  if (f.TimedOut) t.line("Timed out: yes");
  if (!f.Timeout.empty()) t.labeled("Timeout:", f.Timeout);
}

// The step that failed the build: the first failed step the job did not continue past. A step
// allowed to fail comes first in record order but did not stop anything, so it is shown only when
// no other step failed.
failedStepInfo decisiveFailedStep(const store::Build& b) {
  for (const store::BuildStage& stage : b.Stages) {
    for (const store::BuildJob& job : stage.Jobs) {
      for (const store::BuildStep& step : job.Steps) {
        if (step.Status == store::StatusFailed && !step.Continued) return stepFacts(stage, job, step);
      }
    }
  }
  // Reached when each failed step was continued past, or when no step failed at all. In the second
  // case the facts are empty and writeFailedStep prints dashes for the names, duration and error.
  return findFailedStep(b);
}

// Reads the end of the build's log, refusing a recorded path outside the data folder.
Result<LogTail> readLogTail(const store::Build& b, const std::string& dataDir) {
  // The check comes before the read, so a refused path is not opened. An empty path passes it and
  // gets its own message from tailFile.
  if (auto inside = checkLogPathInDataFolder(b.LogFilePath, dataDir); !inside) {
    return Fail(inside.error());
  }
  return tailFile(b.LogFilePath, kExcerptLines);
}

// Everything after "Build diagnosis:"; returns the comparison's error, if any, after the lines
// before it.
Status writeFailure(Text& t, const store::Store& st, const store::Build& b) {
  const failedStepInfo f = decisiveFailedStep(b);
  // The error is kept and not returned: an unreadable log becomes a warning in the excerpt, and
  // the rest of the diagnosis still follows, with hints taken from the step error alone.
  Result<LogTail> tail = readLogTail(b, st.Root);

  t.line("Build diagnosis:");
  t.labeled("Build ID:", b.BuildID);
  t.labeled("Pipeline:", valueOrDash(b.PipelineName));
  t.labeled("Status:", b.Status);
  t.labeled("Started:", formatTime(b.StartedAt));
  t.labeled("Duration:", displayDuration(b));
  writeFailedStep(t, f);
  t.labeled("Build-level error:", valueOrDash(b.Error));
  t.labeled("Log file:", valueOrDash(b.LogFilePath));
  t.labeled("Snapshot ID:", valueOrDash(b.SnapshotID));
  std::vector<std::string> impacted = impactedSkippedJobs(b);
  if (!impacted.empty()) {
    t.line("Impacted jobs skipped due to dependency failure:");
    for (const std::string& name : impacted) t.labeled("  -", name);
  }

  t.line();
  t.line(fmt::format("Log excerpt (last {} lines):", kExcerptLines));
  if (!tail) {
    t.labeled("Warning:", tail.error().message());
  } else if (tail->lines.empty()) {
    t.line("(log file is empty)");
  } else {
    for (const std::string& l : tail->lines) t.line(l);
  }

  t.line();
  t.line("Comparison with previous successful build:");
  Result<std::optional<store::Build>> prev = previousSuccessfulBuild(st, b);
  // Leaving here skips the hints, but the lines gathered so far stay in the text and
  // WriteDiagnosis still writes them.
  if (!prev) return Fail(prev.error());
  // Both sides need a snapshot. previousSuccessfulBuild guarantees one for the earlier build, so
  // only this build's own id is tested, and a build without one gets the "No previous" line too.
  if (prev->has_value() && !b.SnapshotID.empty()) {
    t.labeled("Previous successful build:", (*prev)->BuildID);
    Result<snapshot::Diff> diff = snapshot::DiffByID(st.Root, (*prev)->SnapshotID, b.SnapshotID);
    if (!diff) return Fail(diff.error());
    // The diff printer wants a stream, so its output goes through a string to keep its place among
    // the collected lines.
    std::ostringstream printed;
    snapshot::printSnapshotDiff(printed, *diff);
    t.s += printed.str();
  } else {
    t.line("No previous successful build with snapshot was found for comparison.");
  }

  t.line();
  t.line("Possible hints:");
  // The hints search the whole log, not just the excerpt, so an error 500 lines before the end can
  // still be named.
  for (const std::string& hint : diagnoseHints(f.Error, tail ? tail->text : std::string())) {
    t.labeled("-", hint);
  }
  return Ok();
}

}  // namespace

Status WriteDiagnosis(const store::Store& st, std::string_view ref, std::ostream& out) {
  Result<store::Build> b = resolveBuildReference(st, ref);
  if (!b) return Fail(b.error());
  Text t;
  Status result = Ok();
  if (b->Status == store::StatusSuccess) {
    writeSuccess(t, *b);
  } else if (b->Status != store::StatusFailed) {
    t.labeled("Build ID:", b->BuildID);
    t.labeled("Status:", b->Status);
    t.line("This build has not failed. No failure diagnosis is available.");
  } else {
    // The status is held back until the text is written, so a failed comparison still delivers the
    // lines before it.
    result = writeFailure(t, st, *b);
  }
  out << t.s;
  return result;
}

Status checkLogPathInDataFolder(const std::string& logPath, const std::string& dataDir) {
  if (logPath.empty()) return Ok();  // the tail reader says it is not recorded
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path path = fs::absolute(logPath, ec);
  // Skipped after a first failure, because a second call that succeeds would clear the error code
  // and hide it.
  const fs::path root = ec ? fs::path() : fs::absolute(dataDir, ec);
  const std::string cleanRoot = CleanPath(root.string());
  // The closing slash makes the match end at a folder name: with "/data" as the root, "/data/"
  // does not match "/data2/run.log". The root "/" already ends in one, and adding another would
  // give "//", which matches no ordinary path.
  const std::string prefix = cleanRoot == "/" ? cleanRoot : cleanRoot + "/";
  if (ec || !StartsWith(CleanPath(path.string()), prefix)) {
    return Fail(fmt::format("log file path {} is outside the data folder {}", Quote(logPath),
                            Quote(dataDir)));
  }
  return Ok();
}

std::string normalizeHintText(std::string_view s) { return Join(Fields(s), " "); }

std::vector<std::string> uniqueNormalizedStrings(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    std::string key = normalizeHintText(text);
    // The empty test runs first because the insert moves the key away. Texts that differ only in
    // white space share a key, and the first one is kept with its inner spacing.
    if (key.empty() || !seen.insert(std::move(key)).second) continue;
    kept.emplace_back(TrimSpace(text));
  }
  return kept;
}

bool isSpecificErrorLine(std::string_view lower) {
  if (containsAnyOf(lower, {"command not found", "no such file or directory", "permission denied"})) {
    return true;
  }
  // Only at the start of the line: "error: no rule" counts, while "last error: none" does not by
  // this test.
  if (StartsWith(lower, "error:")) return true;
  if (containsAnyOf(lower, {"failed to solve", "failed to build"})) return true;
  // Loose words such as "error" or "not found" are too common to count alone, so they count only
  // on a line that also mentions docker.
  return Contains(lower, "docker") &&
         containsAnyOf(lower, {"not found", "not installed", "cannot connect", "permission denied",
                               "error"});
}

std::vector<std::string> detectedErrorLines(std::string_view logText) {
  const std::vector<std::string> lines = Split(ReplaceAll(logText, "\r\n", "\n"), "\n");
  std::vector<std::string> kept;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = cleanLogLine(lines[i]);
    if (line.empty()) continue;
    const std::string lower = ToLower(line);
    // Tested before the general rules so that the two-line message is joined first. The extra step
    // of the index then keeps its second half from being looked at again.
    if (Contains(lower, kNotRecognized)) {
      // The interpreter splits this message over two lines; one hint should hold both.
      if (i + 1 < lines.size() && ToLower(cleanLogLine(lines[i + 1])) == kOperable) {
        kept.push_back(fmt::format("{} {}", line, cleanLogLine(lines[i + 1])));
        ++i;
      } else {
        kept.emplace_back(line);
      }
      continue;
    }
    if (isSpecificErrorLine(lower)) kept.emplace_back(line);
  }
  return uniqueNormalizedStrings(kept);
}

std::vector<std::string> diagnoseHints(std::string_view stepError, std::string_view logText) {
  std::vector<std::string> hints;
  std::set<std::string> seen;
  const std::string stepKey = normalizeHintText(stepError);
  if (!TrimSpace(stepError).empty()) {
    hints.push_back(fmt::format("Step error: {}", TrimSpace(stepError)));
    // Stored in normalized form, so a log line with the same words but other spacing is recognized
    // as a repeat.
    seen.insert(stepKey);
  }
  for (const std::string& line : detectedErrorLines(logText)) {
    std::string key = normalizeHintText(line);
    if (key.empty() || seen.contains(key)) continue;
    // A log line that only repeats the step's error adds nothing.
    if (!stepKey.empty() && Contains(key, stepKey)) continue;
    seen.insert(std::move(key));
    hints.push_back("Detected error: " + line);
  }
  if (hints.empty()) hints.emplace_back("No specific error line was detected. Review the log excerpt above.");
  return hints;
}

}  // namespace vrk::inspect
