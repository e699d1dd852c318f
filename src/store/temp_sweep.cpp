// Removal of temporary files that runs ended from outside left in the data folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "store/retention.h"
#include "store/run_owner.h"

namespace vrk::store {

namespace {

using FileID = std::pair<dev_t, ino_t>;

struct Candidate {
  int dirFd;
  std::string dir;
  std::string name;
  FileID id;
  int64_t mtimeNs;
  bool recordTemp;  // an atomic writer's temporary file, named after its run
};

// The folders a sweep lists, kept open until it has judged their entries.
struct DirFds : std::vector<int> {
  DirFds() = default;
  DirFds(const DirFds&) = delete;
  DirFds& operator=(const DirFds&) = delete;
  ~DirFds() {
    for (int fd : *this) ::close(fd);
  }
};

struct Dir {
  DIR* d = nullptr;
  ~Dir() {
    if (d != nullptr) ::closedir(d);
  }
};

// The files of `ids` that some process has open. /proc/<pid>/fd/<n> is followed by stat to the
// open file itself, also when that file has been renamed or removed since.
std::set<FileID> openAmong(const std::set<FileID>& ids) {
  std::set<FileID> held;
  Dir proc{::opendir("/proc")};
  if (proc.d == nullptr) return held;
  while (dirent* p = ::readdir(proc.d)) {
    std::string_view pid = p->d_name;
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string fdDir = "/proc/" + std::string(pid) + "/fd";
    Dir fds{::opendir(fdDir.c_str())};
    if (fds.d == nullptr) continue;  // gone, or not ours to look into
    while (dirent* f = ::readdir(fds.d)) {
      if (f->d_name[0] == '.') continue;
      struct stat st {};
      if (::stat((fdDir + "/" + f->d_name).c_str(), &st) != 0) continue;
      FileID id{st.st_dev, st.st_ino};
      if (ids.contains(id)) held.insert(id);
    }
  }
  return held;
}

// Lists the entries of `dir` that `wanted` accepts and that were last changed before `cutoff`.
// The folder is opened without following a link, so a linked folder is never swept.
Status collect(const std::string& dir, const std::function<bool(std::string_view)>& wanted,
               Time cutoff,
               bool recordTemps, std::vector<Candidate>& out, DirFds& dirFds) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return Fail("open " + dir + ": " + ErrnoText(errno));
  }
  dirFds.push_back(fd);
  int listFd = ::dup(fd);
  if (listFd < 0) return Fail("open " + dir + ": " + ErrnoText(errno));
  Dir d{::fdopendir(listFd)};
  if (d.d == nullptr) {
    ::close(listFd);
    return Fail("open " + dir + ": " + ErrnoText(errno));
  }
  const auto cutoffNs = cutoff.time_since_epoch().count();
  while (dirent* e = ::readdir(d.d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == ".." || !wanted(name)) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    const auto mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (mtimeNs >= cutoffNs) continue;
    out.push_back({fd, dir, std::string(name), {st.st_dev, st.st_ino}, mtimeNs, recordTemps});
  }
  return Ok();
}

// The atomic writer's temporary names: "." + the file's name + ".tmp-" + six characters.
bool isRecordTemp(std::string_view name) {
  return StartsWith(name, ".") && Contains(name, ".tmp-");
}
bool anyFile(std::string_view) { return true; }
bool isLockFile(std::string_view name) { return EndsWith(name, ".lock") && name.size() > 5; }

// The run a record's or snapshot document's temporary file belongs to: ".<id>.json.tmp-XXXXXX".
std::string ownerOf(std::string_view name) {
  const size_t end = name.find(".json.tmp-");
  if (end == std::string_view::npos || end < 2) return "";
  return std::string(name.substr(1, end - 1));
}

enum class Owner { Alive, Gone, Unknown };

// Whether the run `id` still holds its lock. A lock file nobody holds means its run died (a run
// removes the file before it lets go); a missing one tells nothing (a finished run, a manual
// snapshot, a record written by an earlier version).
Owner ownerState(const Store& store, const std::string& id) {
  if (id.empty() || !IsValidBuildID(id)) return Owner::Unknown;
  const int fd = ::open(RunLockPath(store, id).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Owner::Unknown;
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free ? Owner::Gone : Owner::Alive;
}

// Removes the lock files of the builds folder that nobody holds. Each is taken before it goes, so
// a run that is just creating its lock either holds it already (and the file stays) or finds its
// file replaced and makes a new one (see RunLock::Acquire).
int64_t sweepLocks(const Store& store) {
  int64_t removed = 0;
  Dir d{::opendir(store.BuildsDir().c_str())};
  if (d.d == nullptr) return 0;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d.d)) {
    if (isLockFile(e->d_name)) names.emplace_back(e->d_name);
  }
  for (const std::string& name : names) {
    const std::string path = JoinPath(store.BuildsDir(), name);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

}  // namespace

Result<int64_t> SweepTempFiles(const Store& store, Time now, Duration minAge) {
  const int64_t cutoffNs = (now - minAge).time_since_epoch().count();
  std::vector<Candidate> candidates;
  DirFds dirFds;
  for (const std::string& dir : {store.BuildsDir(), store.SnapshotsDir()}) {
    if (auto c = collect(dir, isRecordTemp, now, true, candidates, dirFds); !c) {
      return Fail(c.error());
    }
  }
  if (auto c = collect(store.TmpDir(), anyFile, now, false, candidates, dirFds); !c) {
    return Fail(c.error());
  }
  int64_t removed = 0;
  if (!candidates.empty()) {
    std::set<FileID> ids;
    for (const Candidate& c : candidates) ids.insert(c.id);
    const std::set<FileID> held = openAmong(ids);
    std::map<std::string, Owner> owners;
    for (const Candidate& c : candidates) {
      if (held.contains(c.id)) continue;
      if (c.recordTemp) {
        // Between its close and its rename a temporary file is open nowhere; its run's lock
        // tells whether a writer may still be there, and without one only age does.
        const std::string owner = ownerOf(c.name);
        auto [it, added] = owners.try_emplace(owner, Owner::Unknown);
        if (added) it->second = ownerState(store, owner);
        if (it->second == Owner::Alive) continue;
        if (it->second == Owner::Unknown && c.mtimeNs >= cutoffNs) continue;
      }
      // An outputs file is open for as long as its step runs: one open nowhere is a leftover.
      // The entry may have been replaced since it was listed; only the file that was judged goes.
      struct stat st {};
      if (::fstatat(c.dirFd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (FileID{st.st_dev, st.st_ino} != c.id) continue;
      if (::unlinkat(c.dirFd, c.name.c_str(), 0) == 0) {
        ++removed;
      } else if (errno != ENOENT) {
        return Fail("remove " + JoinPath(c.dir, c.name) + ": " + ErrnoText(errno));
      }
    }
  }
  return removed + sweepLocks(store);
}

void RemoveRunTemps(const Store& store, std::string_view id) {
  const std::string prefix = "." + std::string(id) + ".json.tmp-";
  for (const std::string& dir : {store.BuildsDir(), store.SnapshotsDir()}) {
    Dir d{::opendir(dir.c_str())};
    if (d.d == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d.d)) {
      if (StartsWith(e->d_name, prefix)) names.emplace_back(e->d_name);
    }
    for (const std::string& name : names) (void)::unlink(JoinPath(dir, name).c_str());
  }
}

Result<int64_t> SweepWriterTemps(const std::string& dir, std::string_view fileName, Time before) {
  // mkostemp's six characters follow the prefix.
  const std::string prefix = "." + std::string(fileName) + ".tmp-";
  auto wanted = [&](std::string_view name) {
    if (fileName.empty()) return isRecordTemp(name);
    return StartsWith(name, prefix) && name.size() == prefix.size() + 6;
  };
  std::vector<Candidate> candidates;
  DirFds dirFds;
  if (auto c = collect(dir, wanted, before, true, candidates, dirFds); !c) return Fail(c.error());
  if (candidates.empty()) return int64_t{0};
  std::set<FileID> ids;
  for (const Candidate& c : candidates) ids.insert(c.id);
  const std::set<FileID> held = openAmong(ids);
  int64_t removed = 0;
  for (const Candidate& c : candidates) {
    if (held.contains(c.id)) continue;
    struct stat st {};
    if (::fstatat(c.dirFd, c.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (FileID{st.st_dev, st.st_ino} != c.id) continue;
    if (::unlinkat(c.dirFd, c.name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace vrk::store
