// Build reports. Both formats are built in memory as one text so that the command and the server
// write a report in one piece.
#include "inspect/report.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "inspect/references.h"

namespace vrk::inspect {

namespace {

// Collects report lines.
struct Report {
  // Both methods end what they append with a newline, so the next call starts at the beginning of
  // a line.
  std::string text;

  void line(std::string_view s = {}) {
    text += s;
    text += '\n';
  }
  // A label, one space and the value (the space stays even for an empty value).
  void labeled(std::string_view label, std::string_view value) {
    text += label;
    text += ' ';
    text += value;
    text += '\n';
  }
};

bool isBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Picks one error text by priority: the failed step's own, then the build's, then a dash.
// Blankness is judged on the trimmed text but the original is returned, so a step error of two
// spaces with the build error "disk full" gives "disk full", while " exit 1" keeps its leading
// space.
std::string failureError(const failedStepInfo& f, const store::Build& b) {
  if (!isBlank(f.Error)) return f.Error;
  if (!isBlank(b.Error)) return b.Error;
  return "-";
}

// Either the flag or the status marks a job as skipped, so a record carrying just one of them
// still shows its reason. A reason on a job that was not skipped stays hidden.
bool jobSkipReasonShown(const store::BuildJob& j) {
  return (j.Skipped || j.Status == store::StatusSkipped) && !j.SkipReason.empty();
}

// Both formats share this line and differ in the prefix. A step "test" with status "failed",
// duration "3s" and empty suffixes gives "test: failed (3s)" after the prefix. The placeholders
// stand side by side, so a suffix has to bring its own leading space.
std::string stepLine(const char* prefix, const store::BuildStep& s) {
  return fmt::format("{}{}: {}{} ({}){}{}{}{}", prefix, s.Name, s.Status, reportStepStatusSuffix(s),
                     valueOrDash(s.Duration), stepDownloadSuffix(s), stepCacheSuffix(s),
                     stepAttemptSuffix(s), stepWorkShellSuffix(s));
}

// The matrix, working directory and shell of the failed step; `bullet` is "" or "- ".
void writeFailedWorkShell(Report& r, const failedStepInfo& f, std::string_view bullet) {
  if (!f.Matrix.empty()) {
    r.line("Matrix:");
    for (const auto& [k, v] : f.Matrix) r.line(fmt::format("  {}={}", k, maskMatrixValue(k, v)));
  }
  // An empty directory and "." both count as nothing special and get no line; the shell below
  // treats empty and "default" the same way.
  if (!f.WorkingDir.empty() && f.WorkingDir != ".") {
    r.labeled(fmt::format("{}Working directory:", bullet), f.WorkingDir);
  }
  if (!f.Shell.empty() && f.Shell != "default") r.labeled(fmt::format("{}Shell:", bullet), f.Shell);
}

void writeAttemptLines(Report& r, const failedStepInfo& f, std::string_view bullet) {
  // A time limit or a timeout brings out the counter even with zero attempts. The maximum is
  // raised to at least the attempts made: 2 attempts with a stored maximum of 0 print 2/2, while 1
  // attempt with a maximum of 3 prints 1/3.
  if (f.Attempts > 0 || f.TimedOut || !f.Timeout.empty()) {
    r.line(fmt::format("{}Attempts: {}/{}", bullet, f.Attempts, std::max(f.Attempts, f.MaxAttempts)));
  }
  if (f.TimedOut) r.line(fmt::format("{}Timed out: yes", bullet));
  if (!f.Timeout.empty()) r.labeled(fmt::format("{}Timeout:", bullet), f.Timeout);
}

// The id of the previous successful build worth comparing with; a failed build without a snapshot
// has nothing to compare, and a listing that fails reads as none.
std::string previousSuccessID(const store::Store& st, const store::Build& b) {
  if (b.SnapshotID.empty()) return "";
  auto prev = previousSuccessfulBuild(st, b);
  // Two layers are tested: the outer one fails when the lookup failed, the inner one when it
  // worked but found no build. Both give the empty string that the callers take as no comparison.
  if (!prev || !prev->has_value()) return "";
  return (*prev)->BuildID;
}

// Values are printed as stored, with no masking call as for matrix and output values, so they rely
// on having been masked before the build was saved.
void writeReportParameters(Report& r, const store::StringMap& params, std::string_view indent) {
  if (params.empty()) return;
  r.line(fmt::format("{}Parameters:", indent));
  for (const auto& [k, v] : params) r.line(fmt::format("{}  {}={}", indent, k, v));
}

void writeTextJobOutputs(Report& r, std::string_view indent, const store::BuildJob& job) {
  if (job.Outputs.empty()) return;
  r.line(fmt::format("{}Outputs:", indent));
  for (const auto& [k, v] : job.Outputs) {
    r.line(fmt::format("{}  {}={}", indent, k, maskOutputValue(k, v)));
  }
}

// A bare pipe would end a table cell early and shift the columns, so "a|b" becomes "a\|b".
std::string markdownEscape(std::string_view s) { return ReplaceAll(s, "|", "\\|"); }

void writeMarkdownJobOutputs(Report& r, const store::BuildJob& job) {
  if (job.Outputs.empty()) return;
  r.line("- Outputs:");
  for (const auto& [k, v] : job.Outputs) {
    r.line(fmt::format("  - `{}={}`", k, markdownEscape(maskOutputValue(k, v))));
  }
}

// Comes last in both formats, for failed builds. A log that cannot be read turns into a warning
// line instead of an error, so the rest of the report still comes out; an empty log gets its own
// note to tell the two apart.
void writeLogExcerpt(Report& r, const store::Build& b) {
  r.line();
  r.line("Log excerpt (last 40 lines):");
  Result<LogTail> tail = tailFile(b.LogFilePath, 40);
  if (!tail) {
    r.labeled("Warning:", tail.error().message());
  } else if (tail->lines.empty()) {
    r.line("(log file is empty)");
  } else {
    for (const std::string& l : tail->lines) r.line(l);
  }
}

std::string writeTextReport(const store::Store& st, const store::Build& b) {
  Report r;
  // Looked up whatever the status, but its fields are read only where `failed` is true.
  const failedStepInfo f = findFailedStep(b);
  const bool failed = b.Status == store::StatusFailed;
  r.line("Build report");
  r.line("============");
  r.line();
  r.labeled("Build ID:", b.BuildID);
  r.labeled("Pipeline:", valueOrDash(b.PipelineName));
  r.labeled("Status:", b.Status);
  r.labeled("Result:", b.Status);
  r.labeled("Started:", formatTime(b.StartedAt));
  r.labeled("Finished:", formatTimePtr(b.FinishedAt));
  r.labeled("Duration:", displayDuration(b));
  r.labeled("OS:", valueOrDash(b.OS));
  r.labeled("Architecture:", valueOrDash(b.Architecture));
  r.labeled("Pipeline file:", valueOrDash(b.PipelineFilePath));
  writeReportParameters(r, b.Parameters, "");
  r.labeled("Snapshot ID:", valueOrDash(b.SnapshotID));
  r.labeled("Log file:", valueOrDash(b.LogFilePath));
  r.line(fmt::format("Artifact count: {}", b.Artifacts.size()));
  // This summary folds the two possible errors into one line through failureError. The diagnosis
  // further down lists the step error and the build error separately, so a dash there shows which
  // of them is missing.
  if (failed) {
    r.labeled("Failed stage:", valueOrDash(f.StageName));
    r.labeled("Failed job:", valueOrDash(f.JobName));
    r.labeled("Failed step:", valueOrDash(f.StepName));
    writeFailedWorkShell(r, f, "");
    r.labeled("Error:", failureError(f, b));
  }

  r.line();
  r.line("Stages:");
  if (b.Stages.empty()) r.line("- none");
  for (const store::BuildStage& stage : b.Stages) {
    // Limits of 0 and 1 print the name alone; from 2 upwards the limit is shown as well.
    if (stage.MaxParallel < 2) {
      r.labeled("-", stage.Name);
    } else {
      r.line(fmt::format("- {} maxParallel={}", stage.Name, stage.MaxParallel));
    }
    for (const store::BuildJob& job : stage.Jobs) {
      if (job.Needs.empty()) {
        r.labeled("  -", job.Name);
      } else {
        r.line(fmt::format("  - {} needs={}", job.Name, Join(job.Needs, ",")));
      }
      if (jobSkipReasonShown(job)) r.labeled("    Skip reason:", job.SkipReason);
      if (!job.Matrix.empty()) {
        r.line("    Matrix:");
        for (const auto& [k, v] : job.Matrix) {
          r.line(fmt::format("      {}={}", k, maskMatrixValue(k, v)));
        }
      }
      writeTextJobOutputs(r, "    ", job);
      for (const store::BuildStep& step : job.Steps) {
        r.line(stepLine("    - ", step));
        if (!step.Error.empty()) r.labeled("      Error:", step.Error);
      }
    }
  }

  r.line();
  r.line("Artifacts:");
  if (b.Artifacts.empty()) r.line("- none");
  for (const store::Artifact& a : b.Artifacts) {
    r.line(fmt::format("- {} -> {}", a.OriginalPath, a.StoredPath));
  }

  if (failed) {
    r.line();
    r.line("Diagnosis:");
    r.labeled("Failed stage:", valueOrDash(f.StageName));
    r.labeled("Failed job:", valueOrDash(f.JobName));
    r.labeled("Failed step:", valueOrDash(f.StepName));
    writeFailedWorkShell(r, f, "");
    r.labeled("Step error:", valueOrDash(f.Error));
    writeAttemptLines(r, f, "");
    std::vector<std::string> impacted = impactedSkippedJobs(b);
    if (!impacted.empty()) {
      r.line("Impacted jobs skipped due to dependency failure:");
      for (const std::string& j : impacted) r.labeled("  -", j);
    }
    r.labeled("Build-level error:", valueOrDash(b.Error));
    r.line("Comparison with previous successful build:");
    // The store is consulted only for this comparison, so a report on a build that did not fail
    // never searches it.
    std::string prev = previousSuccessID(st, b);
    if (!prev.empty()) {
      r.labeled("Previous successful build:", prev);
    } else {
      r.line("No previous successful build with snapshot was found for comparison.");
    }
    writeLogExcerpt(r, b);
  }
  return r.text;
}

std::string writeMarkdownReport(const store::Store& st, const store::Build& b) {
  Report r;
  const failedStepInfo f = findFailedStep(b);
  const bool failed = b.Status == store::StatusFailed;
  // Escapes the value but not the label, which is a fixed text in each call. Parameter names come
  // from the build, so their rows are written separately with both cells escaped.
  auto row = [&r](std::string_view label, std::string_view value) {
    r.line(fmt::format("| {} | {} |", label, markdownEscape(value)));
  };
  r.line("# Build report");
  r.line();
  r.line("| Field | Value |");
  r.line("|---|---|");
  row("Build ID", b.BuildID);
  row("Pipeline", valueOrDash(b.PipelineName));
  row("Status", b.Status);
  row("Result", b.Status);
  row("Started", formatTime(b.StartedAt));
  row("Finished", formatTimePtr(b.FinishedAt));
  row("Duration", displayDuration(b));
  row("OS", valueOrDash(b.OS));
  row("Architecture", valueOrDash(b.Architecture));
  row("Pipeline file", valueOrDash(b.PipelineFilePath));
  row("Snapshot ID", valueOrDash(b.SnapshotID));
  row("Log file", valueOrDash(b.LogFilePath));
  row("Artifact count", std::to_string(b.Artifacts.size()));
  for (const auto& [k, v] : b.Parameters) {
    r.line(fmt::format("| Parameter {} | {} |", markdownEscape(k), markdownEscape(v)));
  }
  if (failed) {
    row("Failed stage", valueOrDash(f.StageName));
    row("Failed job", valueOrDash(f.JobName));
    row("Failed step", valueOrDash(f.StepName));
    row("Error", failureError(f, b));
  }

  r.line();
  r.line("## Stages");
  if (b.Stages.empty()) {
    r.line();
    r.line("- none");
  }
  for (const store::BuildStage& stage : b.Stages) {
    // Built once per stage and repeated in the heading of each of its jobs: stage "build" with
    // limit 4 and job "lint" that needs "fetch" give "### build maxParallel=4 / lint needs=fetch".
    std::string stageName = stage.MaxParallel > 1
                                ? fmt::format("{} maxParallel={}", stage.Name, stage.MaxParallel)
                                : stage.Name;
    for (const store::BuildJob& job : stage.Jobs) {
      std::string jobName =
          job.Needs.empty() ? job.Name : fmt::format("{} needs={}", job.Name, Join(job.Needs, ","));
      r.line();
      r.line(fmt::format("### {} / {}", stageName, jobName));
      r.line();
      if (jobSkipReasonShown(job)) r.labeled("- Skip reason:", job.SkipReason);
      writeMarkdownJobOutputs(r, job);
      for (const store::BuildStep& step : job.Steps) {
        r.line(stepLine("- ", step));
        if (!step.Error.empty()) r.labeled("  - Error:", step.Error);
      }
    }
  }

  r.line();
  r.line("## Artifacts");
  r.line();
  if (b.Artifacts.empty()) r.line("- none");
  for (const store::Artifact& a : b.Artifacts) {
    r.line(fmt::format("- `{}` \u2192 `{}`", a.OriginalPath, a.StoredPath));
  }

  if (failed) {
    r.line();
    r.line("## Diagnosis");
    r.line();
    r.labeled("- Failed stage:", valueOrDash(f.StageName));
    r.labeled("- Failed job:", valueOrDash(f.JobName));
    r.labeled("- Failed step:", valueOrDash(f.StepName));
    writeFailedWorkShell(r, f, "- ");
    r.labeled("- Step error:", valueOrDash(f.Error));
    writeAttemptLines(r, f, "- ");
    std::vector<std::string> impacted = impactedSkippedJobs(b);
    if (!impacted.empty()) {
      r.line("- Impacted jobs skipped due to dependency failure:");
      for (const std::string& j : impacted) r.labeled("  -", j);
    }
    r.labeled("- Build-level error:", valueOrDash(b.Error));
    std::string prev = previousSuccessID(st, b);
    if (!prev.empty()) {
      r.labeled("- Previous successful build:", prev);
    } else {
      r.line("- Comparison with previous successful build: none available");
    }
    writeLogExcerpt(r, b);
  }
  return r.text;
}

}  // namespace

// The comparison is exact, so "Markdown" or an empty format also gives plain text. Trouble with
// reading the log or finding an earlier build ends up as wording in the report, because the return
// type has no room for an error.
std::string formatBuildReport(const store::Store& st, std::string_view format,
                              const store::Build& b) {
  return format == "markdown" ? writeMarkdownReport(st, b) : writeTextReport(st, b);
}

}  // namespace vrk::inspect
