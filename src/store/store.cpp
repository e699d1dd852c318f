#include "store/store.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "store/build_json.h"
#include "store/run_owner.h"

namespace vrk::store {

namespace {

// Held for writing around the replacement of any record file and for reading around every record
// read, in every Store of the process.
std::shared_mutex buildFileMu;

// One save lock per record path, made on first use and kept for the life of the process (there is
// one per build ever saved by this process, which stays small).
std::mutex& saveLockFor(const std::string& path) {
  static std::mutex mapMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  std::string key = ec ? path : abs.lexically_normal().string();
  std::lock_guard guard(mapMu);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Reads and decodes one record file; `id` is the id the file is known by (its name less ".json").
Result<Build> loadBuildFile(const std::string& path, std::string_view id) {
  Result<std::string> text;
  {
    std::shared_lock readLock(buildFileMu);
    text = ReadFile(path);
  }
  if (!text) {
    if (text.error().kind() == ErrorKind::NotExist) {
      return Fail(Error::Wrap(fmt::format("build {} does not exist", Quote(id)), text.error(),
                              ErrorKind::NotExist));
    }
    return Fail(Error::Wrap(fmt::format("load build {}: {}", Quote(id), text.error().message()),
                            text.error()));
  }
  Result<Build> build = DecodeBuild(*text, id);
  if (!build) return build;
  if (build->BuildID.empty()) {
    if (auto legacy = ReadLegacyBuildKeys(*text)) {
      build->BuildID = legacy->ID;
      if (build->LogFilePath.empty()) build->LogFilePath = legacy->LogPath;
    }
    if (build->BuildID.empty()) build->BuildID = std::string(id);
  }
  NormalizeBuild(*build);
  return build;
}

}  // namespace

Store New(std::string root) {
  if (root.empty()) root = kDefaultRoot;
  return Store{std::move(root)};
}

std::string Store::BuildsDir() const { return JoinPath(Root, "builds"); }
std::string Store::LogsDir() const { return JoinPath(Root, "logs"); }
std::string Store::ArtifactsDir() const { return JoinPath(Root, "artifacts"); }
std::string Store::SnapshotsDir() const { return JoinPath(Root, "snapshots"); }
std::string Store::CacheDir() const { return JoinPath(Root, "cache"); }
std::string Store::TmpDir() const { return JoinPath(Root, "tmp"); }

std::string Store::BuildPath(std::string_view id) const {
  return JoinPath(BuildsDir(), std::string(id) + ".json");
}

Status Store::Ensure() const {
  // The root first, so that a root that cannot be made is the error reported.
  for (const std::string& dir :
       {Root, BuildsDir(), LogsDir(), ArtifactsDir(), SnapshotsDir(), CacheDir()}) {
    if (auto st = MakeDirs(dir); !st) return st;
  }
  return Ok();
}

Status Store::SaveBuild(const Build& build) const {
  if (auto st = CheckBuildID(build.BuildID); !st) return st;
  const std::string path = BuildPath(build.BuildID);
  // Encoding under the save lock keeps concurrent saves of one record in the order they began.
  std::lock_guard saveLock(saveLockFor(path));
  return writeRecord(path, EncodeForSave(build));
}

std::string Store::EncodeForSave(const Build& build, EncodeCache* cache) {
  // The recorder saves after every event; copying a long record each time only to find its
  // artifacts already in order is avoided.
  auto encode = [&](const Build& b) { return cache ? EncodeBuild(b, *cache) : EncodeBuild(b); };
  if (IsNormalized(build)) return encode(build);
  Build copy = build;
  NormalizeBuild(copy);
  return encode(copy);
}

Status Store::SaveEncoded(std::string_view id, std::string_view data) const {
  if (auto st = CheckBuildID(id); !st) return st;
  const std::string path = BuildPath(id);
  std::lock_guard saveLock(saveLockFor(path));
  return writeRecord(path, data);
}

Status Store::writeRecord(const std::string& path, std::string_view data) const {
  if (auto st = Ensure(); !st) return st;
  // The replacement is a rename over the old file, so a reader (or a crash) sees the old record
  // or the new one and never a missing or partial file. The data is flushed to disk before the
  // rename so that a power loss cannot leave an empty file under the record's name.
  std::unique_lock writeLock(buildFileMu);
  return WriteFileAtomic(path, data);
}

Result<Build> Store::LoadBuildAsSaved(std::string_view id) const {
  if (auto st = CheckBuildID(id); !st) return Fail(st.error());
  return loadBuildFile(BuildPath(id), id);
}

Result<Build> Store::LoadBuild(std::string_view id) const {
  Result<Build> b = LoadBuildAsSaved(id);
  if (b) (void)SettleIfOrphaned(*this, *b);
  return b;
}

Result<std::vector<Build>> Store::ListBuilds(bool settle) const {
  namespace fs = std::filesystem;
  const std::string dir = BuildsDir();
  std::vector<Build> builds;

  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return builds;
  if (ec) return Fail(fmt::format("open {}: {}", dir, ErrnoText(ec.value())));

  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Exactly ".json" after the last dot: "x.JSON", "x.json.bak" and the hidden temporary files
    // of an unfinished save are not records.
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.compare(dot, std::string::npos, ".json") != 0) continue;
    // The entry's own type, not its target's: a link is not a folder.
    std::error_code typeErr;
    fs::file_status st = it->symlink_status(typeErr);
    if (typeErr == std::errc::no_such_file_or_directory) continue;  // removed since it was listed
    if (typeErr) {
      return Fail(fmt::format("lstat {}: {}", it->path().string(), ErrnoText(typeErr.value())));
    }
    if (st.type() == fs::file_type::directory) continue;
    names.push_back(std::move(name));
  }
  if (ec) return Fail(fmt::format("read {}: {}", dir, ErrnoText(ec.value())));
  std::sort(names.begin(), names.end());

  builds.reserve(names.size());
  for (const std::string& name : names) {
    // Names come from the folder itself, so they need no id check; each file takes the read lock
    // on its own so that a long listing does not hold up saves.
    std::string id = name.substr(0, name.size() - 5);
    Result<Build> b = loadBuildFile(JoinPath(dir, name), id);
    // A record deleted since the folder was read (cleanup, a deleted run) is simply gone.
    if (!b && b.error().kind() == ErrorKind::NotExist) continue;
    if (!b) return Fail(b.error());
    if (settle) (void)SettleIfOrphaned(*this, *b);
    builds.push_back(std::move(*b));
  }
  std::stable_sort(builds.begin(), builds.end(), [](const Build& a, const Build& b) {
    if (a.StartedAt != b.StartedAt) return a.StartedAt > b.StartedAt;
    return a.BuildID > b.BuildID;
  });
  return builds;
}

std::string FormatBuildID(Time t) {
  int64_t ns = t.time_since_epoch().count() % 1'000'000'000;
  if (ns < 0) ns += 1'000'000'000;
  return fmt::format("{}.{:09d}", FormatCompactUTC(t), ns);
}

std::string NewBuildID() { return FormatBuildID(Now()); }

bool IsValidBuildID(std::string_view id) {
  if (id.empty() || id.find("..") != std::string_view::npos) return false;
  return std::none_of(id.begin(), id.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return c == '/' || c == '\\' || u < 0x20 || u == 0x7f;
  });
}

Status CheckBuildID(std::string_view id) {
  if (IsValidBuildID(id)) return Ok();
  return Fail(fmt::format("invalid build id {}", Quote(id)), ErrorKind::NotExist);
}

}  // namespace vrk::store
