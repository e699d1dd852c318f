// The build store: the data folder in which build records live beside run logs, artifact copies,
// snapshots and caches. It makes build ids and saves, loads and lists records so that a record
// file is never seen half written.
//
// Layout below Root: builds/<id>.json, logs/<id>.log (and logs/nodes/<id>/...), artifacts/<id>/,
// snapshots/, cache/.
//
// Every Store value, whatever its root, shares two process-wide locks: one save lock per record
// path (saves of the same record run one at a time) and a read/write lock taken for writing around
// the final replacement of any record file and for reading around every record read. Lock order:
// the per-path save lock first, then the read/write lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "store/build.h"

namespace vrk::store {

inline constexpr char kDefaultRoot[] = ".mirvek-ci";

class EncodeCache;

struct Store {
  std::string Root;  // the data folder

  std::string BuildsDir() const;     // Root/builds
  std::string LogsDir() const;       // Root/logs
  std::string ArtifactsDir() const;  // Root/artifacts
  std::string SnapshotsDir() const;  // Root/snapshots
  std::string CacheDir() const;      // Root/cache
  std::string TmpDir() const;        // Root/tmp: the steps' outputs files
  // BuildsDir/<id>.json (no check of the id; see CheckBuildID).
  std::string BuildPath(std::string_view id) const;

  // Creates the root, then builds, logs, artifacts, snapshots and cache (0755, with missing
  // parents); the first failure is returned.
  Status Ensure() const;

  // Writes the record's file, replacing any earlier version atomically: the file on disk is
  // always either the previous version or the new one, even when the process dies mid-save. The
  // record is normalised (NormalizeBuild) on a copy first. A build id that could name anything
  // other than one file in the builds folder is refused before anything is touched.
  Status SaveBuild(const Build& build) const;
  // SaveBuild in two halves, for a caller that encodes under its own lock and writes without it:
  // the text SaveBuild would write for `build` (with `cache`, see EncodeCache), and the write of
  // such a text as the record `id`.
  static std::string EncodeForSave(const Build& build, EncodeCache* cache = nullptr);
  Status SaveEncoded(std::string_view id, std::string_view data) const;

  // Reads one record. A missing file gives "build %q does not exist" (kind NotExist); another
  // read failure "load build %q: <cause>"; a bad record the decoding error of DecodeBuild.
  // Records from earlier versions that carry "id"/"log_path" instead of "build_id"/"log_file_path"
  // are read through those keys; a record without any id takes `id`. An id that is not a plain
  // file name is refused with "invalid build id %q" (kind NotExist) without touching the disk.
  //
  // A record that says "queued" or "running" while no process holds its run lock is settled as
  // interrupted on the way (see SettleIfOrphaned in store/run_owner.h), so no reader ever shows a
  // dead run as live.
  Result<Build> LoadBuild(std::string_view id) const;
  // LoadBuild without settling: the record exactly as saved.
  Result<Build> LoadBuildAsSaved(std::string_view id) const;

  // Every record in the builds folder (files named exactly *.json, not folders), newest
  // "started_at" first, equal start times by greater build id first. A missing builds folder is an
  // empty list; one unreadable or undecodable record fails the whole listing with its error.
  // Orphaned unfinished records are settled as LoadBuild does unless `settle` is false.
  Result<std::vector<Build>> ListBuilds(bool settle = true) const;

 private:
  // Ensure, then the atomic replacement of the record file at `path`. Called with the path's save
  // lock held.
  Status writeRecord(const std::string& path, std::string_view data) const;
};

// A store for `root`; an empty root means ".mirvek-ci" (relative to the current directory).
Store New(std::string root);

// A build id from the clock in UTC: YYYYMMDD-HHMMSS.nnnnnnnnn, nine fraction digits with zeros
// kept, so ids sort by time as plain text.
std::string NewBuildID();
// The same form for a given time.
std::string FormatBuildID(Time t);

// True when `id` can name a record file inside the builds folder and nothing else: not empty, no
// "/" or "\", no "..", no control characters (NUL included).
bool IsValidBuildID(std::string_view id);
// The error for an id that fails IsValidBuildID, or success.
Status CheckBuildID(std::string_view id);

}  // namespace vrk::store
