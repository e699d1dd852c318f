// Per-node logs of managed runs: besides the full run log, every stage, job and step of a managed
// run has a small log file of its own under <data folder>/logs/nodes/<build id>/<node id>.log, so
// the browser can show one node at a time. Stages and jobs get a summary, steps their own output.
// The record names each node's file by a reference relative to the data folder.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "recorder/recorder.h"
#include "server/pipeline_registry.h"
#include "store/build.h"

namespace vrk::server {

// The reference of a node's file: "logs/nodes/<build id>/<node id>.log".
std::string NodeLogReference(std::string_view buildID, std::string_view nodeID);

// Beside a step's log, "<log>.times" notes when each line of its output began to arrive: one
// line "<byte offset of the line in the log> <Unix time in milliseconds>" per output line.
inline constexpr char kTimesSuffix[] = ".times";

// Fills every node's id (when empty), parent id, type and log reference; makes "fullLogFile"
// default to "logFile" and the node logs version default to 1. A step skipped before the run
// without a reason takes its recorded condition as the reason.
void AssignNodeLogs(store::Build& build);

// Creates every node's file, empty, stage by stage (the stage, then each job followed by its
// steps). A reference that is empty, names the full run log or repeats an earlier one fails with
// "invalid duplicate node log path %q" before anything is written.
Status InitializeNodeLogFiles(const PipelineRuntimePaths& paths, const store::Build& build);

// After the run has ended and its statuses are settled: the final stage and job summaries, and
// for every step whose file is still empty (or for records without node files) a text of its own
// taken from the run log. The first write error is returned; later files are still written.
Status WriteNodeLogFiles(const PipelineRuntimePaths& paths, const store::Build& build);

// The summary texts of a stage and of a job.
std::string StageNodeLog(const store::BuildStage& stage);
std::string JobNodeLog(const store::BuildJob& job);

// "3/7/2025, 9:05:02 PM" for a time seen at `utcOffset` east of UTC; "" for no time.
std::string FormatNodeTimeIn(std::optional<Time> t, std::chrono::seconds utcOffset);
// The same in the machine's local time zone (with the offset in force at that moment).
std::string FormatNodeTime(std::optional<Time> t);

// A step's excerpt of the run log made readable on its own: trimmed, the first stage, job and step
// headers of `name` turned into "Starting ..." lines, ending with one line feed. `kind`,
// `workingDir` and `reason` do not change the text.
std::string NormalizeNodeLog(std::string_view excerpt, std::string_view kind,
                             std::string_view name, std::string_view workingDir,
                             std::string_view reason);

// The part of `text` from the first `start` up to the nearest of `ends` found after it (or the
// end), trimmed; "" when `start` does not occur.
std::string ExtractBetween(std::string_view text, std::string_view start,
                           const std::vector<std::string>& ends);

// The first text that is not blank, else "not recorded".
std::string FirstNonEmptyString(const std::vector<std::string>& texts);

struct NodeLogLookup {
  std::string LogFile;  // the reference
  std::string Type;     // "run", "stage", "job", "step"
  std::string Name;
  std::string Status;
  int64_t DurationMs = 0;
  bool Found = false;
};

// The log of a node id: "" and "full-run" name the whole run's log. An id without the shape of a
// node id (stage-000-job-001-step-002) is never found, nor is a node without a log reference.
NodeLogLookup LogReferenceForNode(const store::Build& build, std::string_view nodeID);

// Replaces the referenced file at once with `text` cleaned of terminal control sequences: a
// temporary ".node-log-*" file in the same folder, renamed over the target, so a reader sees the
// old text or the new one. With `sync` the text is on disk before the rename. The writes made
// while a run goes on skip that: a node log holds a part of what the run log holds, and a disk
// flush for every step's header would cost more than the step itself. The final summaries sync.
Status WriteManagedLog(std::string_view ref, std::string_view text,
                       const PipelineRuntimePaths& paths, bool sync = true);

// The node log writer handed to the build recorder of a managed run: summaries on every stage
// and job change, the header of a step when it starts, and an appending stream for the step's
// output, which reaches the file as it comes (the engine masks it before it gets here).
std::shared_ptr<recorder::NodeLogSink> NewNodeLogWriter(PipelineRuntimePaths paths);

}  // namespace vrk::server
