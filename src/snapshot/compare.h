// Whole-file comparison of two snapshots: which files were added, modified (different digest),
// deleted or left unchanged. Also the text printer shared by the diff commands and the failure
// diagnosis.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"
#include "snapshot/snapshot.h"

namespace vrk::snapshot {

struct Diff {
  std::string OldSnapshotID;
  std::string NewSnapshotID;
  std::vector<std::string> Added;     // each sorted in byte order
  std::vector<std::string> Modified;
  std::vector<std::string> Deleted;
  int64_t UnchangedCount = 0;
  int64_t AddedCount = 0;
  int64_t ModifiedCount = 0;
  int64_t DeletedCount = 0;
};

// Compares by path and digest only; size and modification time play no part. When a path occurs
// twice in one snapshot the later entry wins.
Diff DiffSnapshots(const Snapshot& oldSnap, const Snapshot& newSnap);
// Loads both snapshots from `dataDir` (the first error is returned) and compares them.
Result<Diff> DiffByID(const std::string& dataDir, const std::string& oldID,
                      const std::string& newID);

// JSON with snake_case keys; an empty list is written as null.
void WriteDiffJson(JsonWriter& w, const Diff& d);
std::string MarshalDiff(const Diff& d);

// The text form: header, aligned summary, then the added, modified and deleted sections (always
// written, even when empty).
void printSnapshotDiff(std::ostream& out, const Diff& d);
void printDiffSection(std::ostream& out, std::string_view title, std::string_view marker,
                      const std::vector<std::string>& paths);

}  // namespace vrk::snapshot
