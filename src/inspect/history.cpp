#include <fmt/format.h>

#include "inspect/commands.h"
#include "inspect/references.h"
#include "store/run_numbers.h"

namespace vrk::inspect {

namespace {

void writeRow(std::string& buf, std::string_view run, std::string_view id, std::string_view status,
              std::string_view duration, std::string_view started, std::string_view snapshot,
              std::string_view pipeline) {
  fmt::format_to(std::back_inserter(buf), "{:<6} {:<30} {:<10} {:<12} {:<24} {:<30} {}\n", run, id,
                 status, duration, started, snapshot, pipeline);
}

}  // namespace

Status WriteHistory(const store::Store& st, std::ostream& out) {
  Result<std::vector<store::Build>> builds = st.ListBuilds();
  if (!builds) return Fail(builds.error());
  if (builds->empty()) {
    out << "No builds found.\n";
    return Ok();
  }
  // One buffer and one write: long histories are common and the stream is often a pipe.
  std::string buf;
  buf.reserve(160 * (builds->size() + 1));
  // Records from before run numbers get the number their place in the history gives them.
  store::AssignRunNumbers(*builds);
  writeRow(buf, "RUN", "BUILD ID", "STATUS", "DURATION", "STARTED", "SNAPSHOT ID", "PIPELINE");
  const Time now = Now();
  for (const store::Build& b : *builds) {
    writeRow(buf, "#" + std::to_string(b.RunNumber), b.BuildID, b.Status, displayDuration(b, now), FormatRFC3339(b.StartedAt),
             valueOrDash(b.SnapshotID), b.PipelineName);
  }
  out << buf;
  return Ok();
}

}  // namespace vrk::inspect
