// Retention: how much a data folder holds, and the guarded removal of old builds' files.
//
// Cleanup works in two steps so that a preview and the real deletion select exactly the same
// files: PlanCleanup decides which builds go and lists their files, ApplyCleanup deletes the
// listed files. Deletion only ever touches paths that lie inside the store's root, never the root
// itself, and never a path that an odd id in a record (one holding "..", "/" or a link) turns into
// anything other than the entry it names in its own folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "store/build.h"
#include "store/store.h"

namespace vrk::store {

struct CleanupOptions {
  bool DryRun = false;
  bool Confirm = false;
  std::optional<int64_t> KeepLast;    // absent: keep nothing because of its position
  std::optional<Duration> OlderThan;  // absent: any age
  std::string Status;                 // "success", "failed" or "all"; empty means "all"
};

struct CleanupItem {
  std::string Path;     // cleaned
  bool IsDir = false;
  bool Required = false;  // the build's record file
  bool Exists = false;    // as found when the plan was made
  std::string BuildID;
  // The folder the item must lie directly in (builds, logs, snapshots or artifacts folder).
  std::string Folder;
};

struct CleanupPlan {
  std::vector<Build> Builds;  // in selection order
  std::vector<CleanupItem> Items;
};

struct CleanupResult {
  int64_t DeletedBuilds = 0;
  int64_t DeletedFiles = 0;
  int64_t DeletedFolders = 0;
  int64_t MissingSkipped = 0;
};

struct RetentionSummary {
  int64_t Builds = 0;
  int64_t Success = 0;
  int64_t Failed = 0;
  int64_t Logs = 0;
  int64_t Snapshots = 0;
  int64_t ArtifactFolders = 0;
  int64_t TotalSize = 0;    // bytes
  std::string OldestBuild;  // empty when there are no builds
  std::string NewestBuild;
};

// "30d" -> 30 days of 24 hours. Digits with an optional sign before a final "d"; negative values
// and anything else fail with "older-than must use Nd format, for example 30d". Spans beyond what a
// duration can hold are capped at the largest one (they select nothing but the oldest records).
Result<Duration> ParseDays(std::string_view text);

// Selects builds (newest first, as listed) and lists four items per build: record file, run log,
// snapshot record and artifact folder. A listing error is returned.
Result<CleanupPlan> PlanCleanup(const Store& store, const CleanupOptions& opts, Time now);

// Deletes the plan's items in order. The first refusal or deletion failure stops the run with its
// error; what was deleted before stays deleted.
Result<CleanupResult> ApplyCleanup(const Store& store, const CleanupPlan& plan);

// Whether `path` lies strictly inside the store's root (lexically, on absolute forms).
bool insideRoot(const Store& store, std::string_view path);

// Counts builds, logs, snapshot records and artifact folders and sums the sizes below the root.
// On an error `out` holds what was gathered so far (nothing after a listing error).
Status SummarizeRetention(const Store& store, RetentionSummary& out);

// How old a temporary file of no known owner must be before a sweep may remove it.
inline constexpr Duration kTempFileMinAge = std::chrono::hours(1);

// Removes what killed runs leave behind, never a live run's files, and never a file some process
// of this machine has open (found through the /proc/<pid>/fd links of every process this user may
// look into):
// - the atomic writer's ".<id>.json.tmp-XXXXXX" files in the builds and snapshots folders: when
//   the run <id> left a lock file nobody holds (it died), whatever their age; with no lock file
//   (no known owner) only when last modified before now - minAge;
// - the files of the tmp folder (steps' outputs files) last modified before now: the engine keeps
//   each open for as long as its step runs, so one open nowhere is a leftover;
// - run lock files nobody holds.
// Links are removed as links, never followed; folders are left alone. Returns how many files were
// removed; missing folders are not an error.
Result<int64_t> SweepTempFiles(const Store& store, Time now, Duration minAge = kTempFileMinAge);

// Removes the run's own temporary files in the builds and snapshots folders. Only for a caller
// holding the run's lock after its owner died (nobody else writes them then).
void RemoveRunTemps(const Store& store, std::string_view id);

// Removes the atomic writer's temporary files of `fileName` (".<fileName>.tmp-XXXXXX"; any file's
// when `fileName` is empty) in `dir`, not below it, that were last modified before `before` and
// that no process has open: the leftovers of a writer that was killed, for folders whose files
// belong to no run (registries, pipeline definitions). The number removed.
Result<int64_t> SweepWriterTemps(const std::string& dir, std::string_view fileName, Time before);

// "512 B", "1.5 KB", "3.0 MB", "1.0 GB" (GB is the largest unit).
std::string formatBytes(int64_t bytes);

}  // namespace vrk::store
