// The snapshot commands: capture the current folder, show a snapshot, and compare two snapshots
// directly or through the builds that took them.
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "base/time.h"
#include "cli/commands.h"
#include "pipeline/load.h"
#include "pipeline/model.h"
#include "snapshot/compare.h"
#include "snapshot/snapshot.h"
#include "store/store.h"

namespace vrk::cli {

namespace {

// Files listed by `snapshot show` before the rest is summarised.
constexpr size_t kShownFiles = 20;

}  // namespace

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

Status snapshotShowCommand(const std::string& id, std::ostream& out) {
  auto s = snapshot::Load(snapshot::kDefaultDataDir, id);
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

Status snapshotDiffCommand(const std::string& oldId, const std::string& newId,
                           std::ostream& out) {
  auto d = snapshot::DiffByID(snapshot::kDefaultDataDir, oldId, newId);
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
