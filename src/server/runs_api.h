// The run routes below one managed pipeline: starting a run, one run's record, cancelling it and
// reading the log of one of its nodes.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "server/env.h"
#include "server/frame.h"
#include "server/registry.h"
#include "store/build.h"

namespace vrk::server {

// Installs the handler for "run", "runs/{build}", "runs/{build}/cancel", "runs/{build}/logs" and
// the artifact downloads "runs/{build}/artifacts/download" and ".../artifacts/archive" below a
// pipeline. Any other shape goes to the handler that env.PipelineSubroutes held before
// (so the other pipeline routes can be installed first), else gets the plain 404.
void AddRunSubroutes(ServerEnv& env);

// The handler itself: true when it answered the request.
bool HandleRunSubroute(ServerEnv& env, const std::string& project, const std::string& pipeline,
                       const std::vector<std::string>& rest, const Request& req, Reply& reply);

// One run of a managed pipeline by id ("latest" is the newest run): "pipeline not found in this
// project", "no builds found", "invalid build id", "build %q does not exist", or the record's
// decoding error. The record comes normalised, its pipeline id defaulting to `pipelineID`.
Result<store::Build> LoadPipelineBuild(std::string_view pipelineID, std::string_view buildID,
                                       const Project& project);

// POST .../runs/{build}/cancel.
Result<Json> CancelProjectRun(ServerEnv& env, const Project& project, std::string_view pipelineID,
                              std::string_view buildID);

// GET .../runs/{build}/logs: the log of the node named by the query ("nodeId", else "node"; none
// for the whole run). The reply's data without its text, and the log file opened for reading.
struct NodeLogReply {
  Json head;                // "buildId" ... "fallbackUsed"
  std::string note;         // put before the file's text (an older run's fallback)
  bool fallbackUsed = false;
  std::shared_ptr<FileReader> file;
  bool complete = false;    // the run has ended
  bool colour = false;      // "ansi=1": colour and style sequences are kept
  // "times=1": when each line began to arrive, as (byte offset in the file, Unix milliseconds)
  // for the lines the reply holds; the reply then ends with "times": [[line, ms], ...], line
  // counted from 0 at the start of "content".
  bool withTimes = false;
  uint64_t start = 0;  // the file position the reply starts at
  std::vector<std::pair<uint64_t, int64_t>> times;
  // "download=1": the cleaned text alone, offered for saving as `fileName`.
  bool download = false;
  std::string fileName;
};
Result<NodeLogReply> OpenProjectRunNodeLog(ServerEnv& env, const Project& project,
                                           std::string_view pipelineID, std::string_view buildID,
                                           const Request& req);
// The reply {"ok": true, "data": {..., "content": the cleaned log, "complete"}}, streamed from
// the file in bounded memory; for a download, the cleaned text as a plain text attachment.
void WriteNodeLogReply(Reply& r, NodeLogReply log);

}  // namespace vrk::server
