// The snapshot commands: capture the current folder, list and show snapshots, and compare two
// snapshots directly or through the builds that took them. "latest" stands for the newest
// snapshot wherever a snapshot id is asked for.
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "cli/commands.h"
#include "inspect/references.h"
#include "pipeline/load.h"
#include "pipeline/model.h"
#include "snapshot/compare.h"
#include "snapshot/snapshot.h"
#include "store/store.h"

namespace vrk::cli {

namespace {

// Files listed by `snapshot show` before the rest is summarised.
constexpr size_t kShownFiles = 20;

// Columns as `vrk history` lays out its rows, so the two lists read alike.
void writeListRow(std::string& buf, std::string_view id, std::string_view created,
                  std::string_view build, std::string_view files) {
  fmt::format_to(std::back_inserter(buf), "{:<30} {:<24} {:<30} {}\n", id, created, build, files);
}

}  // namespace

Status snapshotListCommand(std::ostream& out) {
  auto all = snapshot::List(snapshot::kDefaultDataDir);
  if (!all) return Fail(all.error());
  if (all->empty()) {
    out << "No snapshots found.\n";
    return checkWritten(out);
  }
  std::string buf;
  buf.reserve(100 * (all->size() + 1));
  writeListRow(buf, "SNAPSHOT ID", "CREATED", "BUILD ID", "FILES");
  for (const snapshot::Snapshot& s : *all) {
    writeListRow(buf, s.ID, FormatRFC3339(s.CreatedAt), inspect::valueOrDash(s.BuildID),
                 std::to_string(s.FileCount));
  }
  out << buf;
  return checkWritten(out);
}

Status snapshotCommand(std::ostream& out) {
  // The pipeline only contributes its environment files, which must never be captured. A folder
  // without a loadable pipeline is still worth a snapshot, so a load failure is not reported.
  std::vector<std::string> envFiles;
  pipeline::ParseOptions popts;
  popts.FileName = pipeline::kPipelineFileName;
  if (auto p = pipeline::LoadWithOptions(pipeline::kPipelineFileName, popts)) {
    envFiles = p->EnvFiles;
  }
  snapshot::Options opts;
  opts.RootDir = ".";
  opts.StoreDir = snapshot::kDefaultDataDir;
  opts.EnvFiles = std::move(envFiles);
  auto s = snapshot::Create(opts);
  if (!s) return Fail(s.error());
  out << "Snapshot ID: " << s->ID << '\n'
      << "File count: " << s->FileCount << '\n'
      << "Total size: " << s->TotalSize << '\n'
      << "Metadata file: " << s->MetadataPath << '\n';
  return checkWritten(out);
}

Status snapshotShowCommand(const std::string& ref, std::ostream& out) {
  auto id = snapshot::ResolveID(snapshot::kDefaultDataDir, ref);
  if (!id) return Fail(id.error());
  auto s = snapshot::Load(snapshot::kDefaultDataDir, *id);
  if (!s) return Fail(s.error());
  out << "Snapshot ID: " << s->ID << '\n'
      << "Created: " << FormatRFC3339(s->CreatedAt) << '\n'
      << "File count: " << s->FileCount << '\n'
      << "Total size: " << s->TotalSize << '\n'
      << "Files:\n";
  const size_t shown = std::min(s->Files.size(), kShownFiles);
  for (size_t i = 0; i < shown; ++i) {
    out << "  " << s->Files[i].SHA256 << "  " << s->Files[i].Path << '\n';
  }
  if (s->Files.size() > kShownFiles) {
    out << fmt::format("  ... {} more files\n", s->Files.size() - kShownFiles);
  }
  return checkWritten(out);
}

Status snapshotDiffCommand(const std::string& oldRef, const std::string& newRef,
                           std::ostream& out) {
  auto oldId = snapshot::ResolveID(snapshot::kDefaultDataDir, oldRef);
  if (!oldId) return Fail(oldId.error());
  auto newId = snapshot::ResolveID(snapshot::kDefaultDataDir, newRef);
  if (!newId) return Fail(newId.error());
  auto d = snapshot::DiffByID(snapshot::kDefaultDataDir, *oldId, *newId);
  if (!d) return Fail(d.error());
  snapshot::printSnapshotDiff(out, *d);
  return checkWritten(out);
}

Status buildDiffCommand(const std::string& oldId, const std::string& newId, std::ostream& out) {
  // Only build ids are accepted here; "latest" and friends are looked up as plain ids and fail.
  const store::Store st = store::New(store::kDefaultRoot);
  auto oldBuild = st.LoadBuild(oldId);
  if (!oldBuild) return Fail(oldBuild.error());
  auto newBuild = st.LoadBuild(newId);
  if (!newBuild) return Fail(newBuild.error());
  if (oldBuild->SnapshotID.empty()) {
    return Fail("build " + Quote(oldId) + " does not have a snapshot ID");
  }
  if (newBuild->SnapshotID.empty()) {
    return Fail("build " + Quote(newId) + " does not have a snapshot ID");
  }
  auto d = snapshot::DiffByID(snapshot::kDefaultDataDir, oldBuild->SnapshotID,
                              newBuild->SnapshotID);
  if (!d) return Fail(d.error());
  snapshot::printSnapshotDiff(out, *d);
  return checkWritten(out);
}

}  // namespace vrk::cli
