// Removal of temporary files that runs ended from outside left in the data folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "store/retention.h"

namespace vrk::store {

namespace {

using FileID = std::pair<dev_t, ino_t>;

struct Candidate {
  int dirFd;
  std::string dir;
  std::string name;
  FileID id;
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
Status collect(const std::string& dir, bool (*wanted)(std::string_view), Time cutoff,
               std::vector<Candidate>& out, std::vector<int>& dirFds) {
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
    out.push_back({fd, dir, std::string(name), {st.st_dev, st.st_ino}});
  }
  return Ok();
}

// The atomic writer's temporary names: "." + the file's name + ".tmp-" + six characters.
bool isRecordTemp(std::string_view name) {
  return StartsWith(name, ".") && Contains(name, ".tmp-");
}
bool anyFile(std::string_view) { return true; }

}  // namespace

Result<int64_t> SweepTempFiles(const Store& store, Time now, Duration minAge) {
  const Time cutoff = now - minAge;
  std::vector<Candidate> candidates;
  std::vector<int> dirFds;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{dirFds};
  if (auto c = collect(store.BuildsDir(), isRecordTemp, cutoff, candidates, dirFds); !c) {
    return Fail(c.error());
  }
  if (auto c = collect(store.TmpDir(), anyFile, cutoff, candidates, dirFds); !c) {
    return Fail(c.error());
  }
  if (candidates.empty()) return int64_t{0};

  std::set<FileID> ids;
  for (const Candidate& c : candidates) ids.insert(c.id);
  const std::set<FileID> held = openAmong(ids);
  int64_t removed = 0;
  for (const Candidate& c : candidates) {
    if (held.contains(c.id)) continue;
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
  return removed;
}

}  // namespace vrk::store
