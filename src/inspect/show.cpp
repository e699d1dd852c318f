/*
 * Prints one stored build as indented plain text. The entry point resolves the reference first, so
 * an unknown build returns its error before anything is written. The details are then gathered in
 * a single string, header fields first, then artifacts, then the stages with their jobs and steps,
 * which a helper appends to the same string. The stream is touched once, at the end, after the
 * whole string has been cleaned.
 */
#include <fmt/format.h>

#include "inspect/commands.h"
#include "inspect/references.h"
#include "logs/sanitize.h"

namespace vrk::inspect {

namespace {

// Appends raw names and errors to `t`; cleaning is left to the caller, which must do it before the
// text is printed.
void writeStage(std::string& t, const store::BuildStage& stage) {
  auto add = [&t](std::string s) { t += s; };
  if (stage.MaxParallel < 2) {
    add(fmt::format("  Stage: {}\n", stage.Name));
  } else {
    add(fmt::format("  Stage: {} maxParallel={}\n", stage.Name, stage.MaxParallel));
  }
  for (const store::BuildJob& job : stage.Jobs) {
    if (job.Needs.empty()) {
      add(fmt::format("    Job: {}\n", job.Name));
    } else {
      add(fmt::format("    Job: {} needs={}\n", job.Name, Join(job.Needs, ",")));
    }
    if (!job.Matrix.empty()) {
      add("      Matrix:\n");
      for (const auto& [k, v] : job.Matrix) {
        add(fmt::format("        {}={}\n", k, maskMatrixValue(k, v)));
      }
    }
    if (!job.Outputs.empty()) {
      add("      Outputs:\n");
      for (const auto& [k, v] : job.Outputs) {
        add(fmt::format("        {}={}\n", k, maskOutputValue(k, v)));
      }
    }
    for (const store::BuildStep& step : job.Steps) {
      // The status stands in brackets and the duration follows, so "test", "failed" and "3s" with
      // empty suffixes give "Step: test [failed] 3s".
      add(fmt::format("      Step: {} [{}] {}{}{}{}{}{}\n", step.Name, step.Status,
                      valueOrDash(step.Duration), stepAttemptSuffix(step), stepInfoSuffix(step),
                      stepDownloadSuffix(step), stepCacheSuffix(step), stepWorkShellSuffix(step)));
      if (!step.Error.empty()) add(fmt::format("        Error: {}\n", step.Error));
      // Looked up with find because the step is const and indexing would need to insert a missing
      // key. An absent tag and an empty one both leave the line out.
      auto tag = step.Details.find("docker_image_tag");
      if (tag != step.Details.end() && !tag->second.empty()) {
        add(fmt::format("        Docker image tag: {}\n", tag->second));
      }
    }
  }
}

}  // namespace

void writeBuildDetails(const store::Build& b, std::ostream& out) {
  std::string t;
  auto line = [&t](std::string_view label, std::string_view value) {
    t += fmt::format("{} {}\n", label, value);
  };
  line("Build ID:", b.BuildID);
  line("Pipeline:", valueOrDash(b.PipelineName));
  line("Status:", b.Status);
  line("Started:", formatTime(b.StartedAt));
  line("Finished:", formatTimePtr(b.FinishedAt));
  line("Duration:", displayDuration(b));
  line("OS:", valueOrDash(b.OS));
  line("Architecture:", valueOrDash(b.Architecture));
  line("Pipeline file:", valueOrDash(b.PipelineFilePath));
  // Parameters are stored in their display form: secret values were masked before saving.
  if (!b.Parameters.empty()) {
    t += "Parameters:\n";
    for (const auto& [k, v] : b.Parameters) t += fmt::format("  {}={}\n", k, v);
    // The blank line closes the parameter block and is written only when there was one.
    t += '\n';
  }
  line("Snapshot ID:", valueOrDash(b.SnapshotID));
  line("Log file:", valueOrDash(b.LogFilePath));
  // Unlike the fields above, a missing error gets no line at all rather than a dash.
  if (!b.Error.empty()) line("Error:", b.Error);
  t += fmt::format("Artifact count: {}\n", b.Artifacts.size());
  t += "Artifacts:\n";
  if (b.Artifacts.empty()) t += "  - none\n";
  for (const store::Artifact& a : b.Artifacts) {
    t += fmt::format("  {} -> {}\n", a.OriginalPath, a.StoredPath);
  }
  t += "Stages:\n";
  if (b.Stages.empty()) t += "  - none\n";
  for (const store::BuildStage& stage : b.Stages) writeStage(t, stage);
  // Names come from the pipeline file; an escape sequence in one must not reach the terminal.
  out << logs::Sanitize(t);
}

Status WriteBuildShow(const store::Store& st, std::string_view ref, std::ostream& out) {
  Result<store::Build> b = resolveBuildReference(st, ref);
  if (!b) return Fail(b.error());
  writeBuildDetails(*b, out);
  return Ok();
}

}  // namespace vrk::inspect
