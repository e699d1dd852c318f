// The shapes the ids of runs and their nodes really have, and the files that belong to one run.
//
// Ids arrive from request paths and queries already decoded: a segment may hold a NUL, a ".", a
// backslash or ten thousand characters. Every id that a caller outside the store hands in is
// checked against the one shape the system makes before any path is built from it, so that an id
// can only ever name the files of one run. The store's own file-name check (CheckBuildID) stays
// as the last guard under this one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/store.h"

namespace vrk::store {

// What a caller may name.
enum class IDShape {
  Build,           // a build id as NewBuildID makes it: YYYYMMDD-HHMMSS.nnnnnnnnn
  BuildOrLatest,   // a build id or "latest"
  BuildReference,  // a build id, "latest", "latest-success" or "latest-failed"
  Node,            // a node id: stage-000, stage-000-job-001, stage-000-job-001-step-002
  Slug,            // a project or pipeline id: a-z and 0-9 in runs joined by single "-"
};

// True when `id` has exactly the shape. Build ids are compared with the form FormatBuildID
// writes (eight digits, "-", six digits, ".", nine digits); node ids with the forms of
// StageNodeID, JobNodeID and StepNodeID (three digits or more per position); slugs with what the
// registry's slug rule gives back (so a slug is its own slug).
bool HasIDShape(IDShape shape, std::string_view id);

// The files and folders of run `id` in the store, and nothing else.
struct RunFiles {
  std::string Record;     // builds/<id>.json
  std::string Log;        // logs/<id>.log
  std::string Snapshot;   // snapshots/<id>.json
  std::string Artifacts;  // artifacts/<id>/
  std::string NodeLogs;   // logs/nodes/<id>/
};

// The run's files; "invalid build id" for an id without the build id shape.
Result<RunFiles> RunFilesOf(const Store& st, std::string_view id);

// Removes `path` with everything below it (missing counts as removed), but only when it is one of
// run `id`'s own files as RunFilesOf names them; any other path is refused before anything is
// touched. This is the last guard of every run deletion: whatever a caller computed, a delete
// never reaches a folder shared by several runs or anything above them.
Status RemoveRunFile(const Store& st, std::string_view id, const std::string& path);

}  // namespace vrk::store
