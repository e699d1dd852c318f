// What a data folder holds: build counts by status, logs, snapshot records, artifact folders and
// the bytes below the root.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "store/retention.h"

namespace vrk::store {

namespace {

namespace fs = std::filesystem;

// Entries directly in `dir` that are (or are not) folders; a folder that cannot be listed counts 0.
int64_t countEntries(const std::string& dir, bool folders) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  int64_t n = 0;
  // A failed increment sets ec and ends the loop, so the check after it turns a partial count into
  // 0.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    std::error_code sec;
    // The entry's own type is asked for, so a link to a folder counts as a non-folder, as does an
    // entry whose type cannot be read.
    const bool isDir = fs::is_directory(it->symlink_status(sec));
    if (isDir == folders) ++n;
  }
  if (ec) return 0;
  return n;
}

}  // namespace

Status SummarizeRetention(const Store& store, RetentionSummary& out) {
  out = RetentionSummary{};
  Result<std::vector<Build>> builds = store.ListBuilds();
  if (!builds) return Fail(builds.error());

  out.Builds = static_cast<int64_t>(builds->size());
  for (const Build& b : *builds) {
    // Builds in other states, such as running or cancelled, count only in the total.
    if (b.Status == StatusSuccess) ++out.Success;
    if (b.Status == StatusFailed) ++out.Failed;
  }
  if (!builds->empty()) {
    const auto [oldest, newest] = std::minmax_element(
        builds->begin(), builds->end(),
        [](const Build& a, const Build& b) { return a.StartedAt < b.StartedAt; });
    out.OldestBuild = oldest->BuildID;
    out.NewestBuild = newest->BuildID;
  }

  out.Logs = countEntries(store.LogsDir(), false);
  out.Snapshots = countEntries(store.SnapshotsDir(), false);
  out.ArtifactFolders = countEntries(store.ArtifactsDir(), true);

  int64_t total = 0;
  Status walked = Walk(store.Root, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (!e.isDir) total += e.size;
    return WalkAction::Continue;
  });
  // Stored before the error check, so a failed walk still reports the bytes summed up to that
  // point.
  out.TotalSize = total;
  // A root that does not exist is an empty store, not an error; a NotExist while the root is still
  // there is returned.
  if (!walked && !(walked.error().Is(ErrorKind::NotExist) && !Exists(store.Root))) {
    return walked;
  }
  return Ok();
}

std::string formatBytes(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // 1536 bytes give "1.5 KB"; division stops at the last unit, so 2048 GB stays "2048.0 GB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

}  // namespace vrk::store
