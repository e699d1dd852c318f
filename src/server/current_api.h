// The server's own working folder as the current project: its definition "mirvek-ci.yaml" and its
// data folder ".mirvek-ci", the same files `vrk` commands use there. The routes below /api/project,
// /api/pipeline(s), /api/plan, /api/run, /api/status, /api/build, /api/logs, /api/artifacts,
// /api/report and /api/diagnose mirror those commands; "/api/runs" and "/api/builds" read and
// delete the data folder's builds.
//
// The server never changes its working folder, so these routes name the files relative to it,
// exactly as the records of command-line runs do. Every printing operation is handed a stream of
// the request's own; nothing reaches the process's output.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/env.h"
#include "server/frame.h"

namespace vrk::server {

// Adds every current-project route, "/api/runs" and "/api/builds" with their subtrees.
void AddCurrentProjectRoutes(Router& router, ServerEnv& env);

// Hides secret values in a text, line by line: a line whose part before the first "=" is a
// sensitive name, or whose lower-cased text mentions "token" or "secret", keeps only that part and
// "=****". Lines without "=" stay as they are.
std::string MaskSecrets(std::string_view text);

// The deletion behind DELETE /api/runs/{build} and POST /api/runs/{build}/delete: the record, the
// run log, the snapshot record and the artifacts folder of one build of the working folder's data
// folder. An id without the shape of a build id is "invalid build id"; a record that does not
// load is its error (status 404 when there is no such record), and nothing is touched then. Data
// {"buildID", "removed": the removed paths}.
Result<Json> DeleteCurrentRun(std::string_view buildID);

}  // namespace vrk::server
