/*
 * Summarises a project for the console: its pipeline file, its latest build and the commands to
 * try next. The checks run in order, and each early exit has its own hint: a missing pipeline file
 * ends the command before the store is read, and an empty build list ends it before any build is
 * looked at. Both count as success.
 */
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "inspect/commands.h"
#include "inspect/references.h"
#include "pipeline/load.h"

namespace vrk::inspect {

namespace {

constexpr const char* kPipelineFile = "mirvek-ci.yaml";

}  // namespace

Status WriteStatus(const store::Store& st, const std::string& projectDir, std::ostream& out) {
  namespace fs = std::filesystem;
  const std::string file = JoinPath(projectDir, kPipelineFile);
  std::error_code ec;
  (void)fs::status(file, ec);
  // Tested before the general error check, since a missing file is a normal answer here, while
  // something like a denied permission must fail the command.
  if (ec == std::errc::no_such_file_or_directory) {
    out << "Pipeline file: not found\nSuggested command:\n  vrk scan\n  vrk init --auto\n";
    return Ok();
  }
  if (ec) return Fail(fmt::format("stat {}: {}", kPipelineFile, ErrnoText(ec.value())));

  // A pipeline that does not load only loses its name here; `vrk validate` is the place to see why.
  std::string name = "-";
  pipeline::ParseOptions opts;
  opts.FileName = kPipelineFile;
  if (Result<pipeline::Pipeline> p = pipeline::LoadWithOptions(file, opts)) name = p->Name;

  Result<std::vector<store::Build>> builds = st.ListBuilds();
  if (!builds) return Fail(builds.error());

  if (builds->empty()) {
    out << "Pipeline file: " << kPipelineFile << '\n'
        << "Pipeline: " << name << '\n'
        << "Builds: none\n\nSuggested command:\n  vrk validate\n  vrk run\n";
    return Ok();
  }
  // The first entry is reported as the latest, so this relies on ListBuilds returning the newest
  // build first.
  const store::Build& b = builds->front();
  // A dash means the file gave no name, so the one recorded with the build stands in.
  if (name == "-") name = b.PipelineName;
  std::string text;
  auto line = [&](std::string_view label, std::string_view value) {
    text += fmt::format("{} {}\n", label, value);
  };
  text += "Project status:\n";
  line("Pipeline file:", kPipelineFile);
  line("Pipeline:", valueOrDash(name));
  line("Latest build:", b.BuildID);
  line("Latest status:", b.Status);
  line("Started:", formatTime(b.StartedAt));
  line("Duration:", displayDuration(b));
  line("Snapshot ID:", valueOrDash(b.SnapshotID));
  text += fmt::format("Artifacts: {}\n", b.Artifacts.size());
  line("Log file:", valueOrDash(b.LogFilePath));
  if (b.Status == store::StatusFailed) {
    text += "\nSuggested diagnosis:\n  vrk diagnose latest-failed\n";
  }
  text +=
      "\nQuick commands:\n  vrk build show latest\n  vrk logs latest\n  vrk artifacts latest\n";
  out << text;
  return Ok();
}

}  // namespace vrk::inspect
