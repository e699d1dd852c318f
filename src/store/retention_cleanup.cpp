// Selection and guarded deletion of old builds' files.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "store/retention.h"

namespace vrk::store {

namespace {

namespace fs = std::filesystem;

constexpr char kDaysFormatMessage[] = "older-than must use Nd format, for example 30d";

// The absolute, cleaned form of a path; empty when the working folder cannot be found.
std::string absolutePath(std::string_view p) {
  if (!p.empty() && p.front() == '/') return CleanPath(p);
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return "";
  return CleanPath(JoinPath(cwd.string(), p));
}

// Whether the cleaned absolute `path` lies strictly below the cleaned absolute `root`.
bool strictlyBelow(const std::string& root, const std::string& path) {
  if (root.empty() || path.empty() || path == root) return false;
  const std::string prefix = root == "/" ? "/" : root + "/";
  return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

// The path with every link resolved, or nullopt with the errno when it cannot be resolved.
std::optional<std::string> resolved(const std::string& p, int* err) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) {
    *err = errno;
    return std::nullopt;
  }
  std::string out(r);
  std::free(r);
  return out;
}

CleanupItem makeItem(std::string folder, std::string_view name, bool isDir, bool required,
                     const std::string& buildID) {
  CleanupItem item;
  item.Path = CleanPath(JoinPath(folder, name));
  item.IsDir = isDir;
  item.Required = required;
  item.Exists = Exists(item.Path);
  item.BuildID = buildID;
  item.Folder = CleanPath(folder);
  return item;
}

// now - span without running below the earliest representable time.
Time cutoffBefore(Time now, Duration span) {
  int64_t at = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(), span.count(), &at)) return Time::min();
  return Time(Duration(at));
}

bool removeFailed(std::error_code ec) { return ec && ec != std::errc::no_such_file_or_directory; }

}  // namespace

Result<Duration> ParseDays(std::string_view text) {
  if (text.size() < 2 || text.back() != 'd') return Fail(kDaysFormatMessage);
  std::string_view body = text.substr(0, text.size() - 1);
  bool negative = false;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return Fail(kDaysFormatMessage);
  int64_t days = 0;
  for (char c : body) {
    if (c < '0' || c > '9') return Fail(kDaysFormatMessage);
    // A number too large for a whole number is as unreadable as one with letters in it.
    if (days > (INT64_MAX - (c - '0')) / 10) return Fail(kDaysFormatMessage);
    days = days * 10 + (c - '0');
  }
  if (negative && days != 0) return Fail(kDaysFormatMessage);
  constexpr int64_t kDayNanos = int64_t{24} * 3600 * 1000000000;
  if (days > Duration::max().count() / kDayNanos) return Duration::max();
  return Duration(days * kDayNanos);
}

bool insideRoot(const Store& store, std::string_view path) {
  return strictlyBelow(absolutePath(store.Root), absolutePath(path));
}

Result<CleanupPlan> PlanCleanup(const Store& store, const CleanupOptions& opts, Time now) {
  const std::string filter = opts.Status.empty() ? "all" : opts.Status;
  Result<std::vector<Build>> builds = store.ListBuilds();
  if (!builds) return Fail(builds.error());

  CleanupPlan plan;
  const size_t spared =
      opts.KeepLast ? static_cast<size_t>(std::max<int64_t>(*opts.KeepLast, 0)) : 0;
  const std::optional<Time> cutoff =
      opts.OlderThan ? std::optional<Time>(cutoffBefore(now, *opts.OlderThan)) : std::nullopt;
  for (size_t i = 0; i < builds->size(); ++i) {
    const Build& b = (*builds)[i];
    if (i < spared) continue;
    if (filter != "all" && b.Status != filter) continue;
    if (cutoff && !(b.StartedAt < *cutoff)) continue;
    plan.Builds.push_back(b);
  }
  for (const Build& b : plan.Builds) {
    const std::string& id = b.BuildID;
    const std::string snapshot = b.SnapshotID.empty() ? id : b.SnapshotID;
    plan.Items.push_back(makeItem(store.BuildsDir(), id + ".json", false, true, id));
    plan.Items.push_back(makeItem(store.LogsDir(), id + ".log", false, false, id));
    plan.Items.push_back(makeItem(store.SnapshotsDir(), snapshot + ".json", false, false, id));
    plan.Items.push_back(makeItem(store.ArtifactsDir(), id, true, false, id));
  }
  return plan;
}

Result<CleanupResult> ApplyCleanup(const Store& store, const CleanupPlan& plan) {
  CleanupResult result;
  std::set<std::string> deletedBuilds;
  const std::string root = CleanPath(store.Root);

  for (const CleanupItem& item : plan.Items) {
    const std::string path = CleanPath(item.Path);
    if (!insideRoot(store, path)) {
      return Fail(fmt::format("refusing to delete path outside {}: {}", store.Root, item.Path));
    }
    if (path == root) return Fail(fmt::format("refusing to delete {}", store.Root));
    // An id holding "/" or ".." can still land inside the root, on another build's files or on
    // a whole folder; every item must be exactly one entry of the folder it belongs to.
    if (DirName(path) != CleanPath(item.Folder)) {
      return Fail(
          fmt::format("refusing to delete {}: not an entry of {}", item.Path, item.Folder));
    }
    if (!item.Exists) {
      ++result.MissingSkipped;
      continue;
    }
    // A folder that is a link could lead the deletion elsewhere on the disk.
    int err = 0;
    const std::optional<std::string> realFolder = resolved(DirName(path), &err);
    if (!realFolder) {
      if (err == ENOENT) {
        ++result.MissingSkipped;
        continue;
      }
      return Fail(fmt::format("resolve {}: {}", item.Folder, ErrnoText(err)));
    }
    const std::optional<std::string> realRoot = resolved(root, &err);
    if (!realRoot || !strictlyBelow(*realRoot, *realFolder)) {
      return Fail(fmt::format("refusing to delete {}: {} leads outside {}", item.Path,
                              item.Folder, store.Root));
    }

    std::error_code ec;
    bool removed = false;
    if (item.IsDir) {
      removed = fs::remove_all(path, ec) > 0;
    } else {
      removed = fs::remove(path, ec);
    }
    if (removeFailed(ec)) {
      return Fail(fmt::format("remove {}: {}", item.Path, ErrnoText(ec.value())));
    }
    if (!removed) {
      ++result.MissingSkipped;
      continue;
    }
    ++(item.IsDir ? result.DeletedFolders : result.DeletedFiles);
    if (item.Required) deletedBuilds.insert(item.BuildID);
  }
  result.DeletedBuilds = static_cast<int64_t>(deletedBuilds.size());
  return result;
}

}  // namespace vrk::store
