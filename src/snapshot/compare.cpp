// Whole-file comparison of two snapshots and its text form.
#include "snapshot/compare.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace vrk::snapshot {

namespace {

// The map holds pointers into s.Files, so the snapshot must outlive the index and its file list
// must not change meanwhile. Keying by path collapses duplicates, which means the counts in a Diff
// are of distinct paths.
std::map<std::string, const File*> indexByPath(const Snapshot& s) {
  std::map<std::string, const File*> idx;
  for (const File& f : s.Files) idx[f.Path] = &f;  // a later duplicate replaces the earlier
  return idx;
}

void writePathList(JsonWriter& w, const std::vector<std::string>& paths) {
  // Readers of the JSON must accept null as well as an array for each of the three lists.
  if (paths.empty()) {
    w.Null();
    return;
  }
  w.StringList(paths);
}

}  // namespace

Diff DiffSnapshots(const Snapshot& oldSnap, const Snapshot& newSnap) {
  Diff d;
  d.OldSnapshotID = oldSnap.ID;
  d.NewSnapshotID = newSnap.ID;
  const auto oldIdx = indexByPath(oldSnap);
  const auto newIdx = indexByPath(newSnap);
  // One pass over the new side settles added, modified and unchanged; deleted paths need the
  // second pass over the old side. With old {a:1, b:2} and new {b:3, c:4}, c is added, b modified
  // and a deleted, and nothing is unchanged.
  for (const auto& [path, nf] : newIdx) {
    auto it = oldIdx.find(path);
    if (it == oldIdx.end()) {
      d.Added.push_back(path);
    } else if (it->second->SHA256 == nf->SHA256) {
      ++d.UnchangedCount;
    } else {
      d.Modified.push_back(path);
    }
  }
  for (const auto& [path, of] : oldIdx) {
    if (!newIdx.contains(path)) d.Deleted.push_back(path);
  }
  // The maps iterate in byte order already; sorting keeps that promise explicit.
  std::sort(d.Added.begin(), d.Added.end());
  std::sort(d.Modified.begin(), d.Modified.end());
  std::sort(d.Deleted.begin(), d.Deleted.end());
  // Taken from the finished lists, so these counts agree with them. Unchanged paths are not
  // listed, which is why that count is kept during the first pass.
  d.AddedCount = static_cast<int64_t>(d.Added.size());
  d.ModifiedCount = static_cast<int64_t>(d.Modified.size());
  d.DeletedCount = static_cast<int64_t>(d.Deleted.size());
  return d;
}

Result<Diff> DiffByID(const std::string& dataDir, const std::string& oldID,
                      const std::string& newID) {
  // The old side is loaded first, so when both ids fail the caller sees the old one's error and
  // the new one is not tried.
  auto oldSnap = Load(dataDir, oldID);
  if (!oldSnap) return Fail(oldSnap.error());
  auto newSnap = Load(dataDir, newID);
  if (!newSnap) return Fail(newSnap.error());
  return DiffSnapshots(*oldSnap, *newSnap);
}

void WriteDiffJson(JsonWriter& w, const Diff& d) {
  w.BeginObject();
  w.Key("old_snapshot_id").String(d.OldSnapshotID);
  w.Key("new_snapshot_id").String(d.NewSnapshotID);
  w.Key("added_files");
  writePathList(w, d.Added);
  w.Key("modified_files");
  writePathList(w, d.Modified);
  w.Key("deleted_files");
  writePathList(w, d.Deleted);
  w.Key("unchanged_count").Int(d.UnchangedCount);
  w.Key("added_count").Int(d.AddedCount);
  w.Key("modified_count").Int(d.ModifiedCount);
  w.Key("deleted_count").Int(d.DeletedCount);
  w.EndObject();
}

std::string MarshalDiff(const Diff& d) {
  JsonWriter w;
  WriteDiffJson(w, d);
  return w.Take();
}

void printDiffSection(std::ostream& out, std::string_view title, std::string_view marker,
                      const std::vector<std::string>& paths) {
  // The leading line break sets each section off from the text before it, so callers need not
  // write a separator.
  out << '\n' << title << ":\n";
  for (const std::string& p : paths) out << marker << ' ' << p << '\n';
}

void printSnapshotDiff(std::ostream& out, const Diff& d) {
  out << "Snapshot diff:\n"
      << "Old: " << d.OldSnapshotID << '\n'
      << "New: " << d.NewSnapshotID << "\n\n"
      << "Summary:\n"
      << fmt::format("Added:      {}\n", d.AddedCount)
      << fmt::format("Modified:   {}\n", d.ModifiedCount)
      << fmt::format("Deleted:    {}\n", d.DeletedCount)
      << fmt::format("Unchanged:  {}\n", d.UnchangedCount);
  printDiffSection(out, "Added", "*", d.Added);
  printDiffSection(out, "Modified", "~", d.Modified);
  printDiffSection(out, "Deleted", "*", d.Deleted);
}

}  // namespace vrk::snapshot
