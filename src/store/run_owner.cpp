#include "store/run_owner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "base/time.h"
#include "store/finalize.h"
#include "store/retention.h"

namespace vrk::store {

namespace {

std::optional<Time> modifiedAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// When the run was last seen alive: its record and its run log are written as it goes.
Time lastSignOfLife(const Store& st, const Build& b, Time now) {
  Time end = b.StartedAt;
  for (const std::string& path :
       {st.BuildPath(b.BuildID), JoinPath(st.LogsDir(), b.BuildID + ".log")}) {
    if (auto t = modifiedAt(path)) end = std::max(end, *t);
  }
  return std::min(end, std::max(now, b.StartedAt));
}

// Opens the lock file (creating it when missing, so that two readers settling the same record
// serialise on it); -1 when that is not possible.
int openLock(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  return fd;
}

}  // namespace

std::string RunLockPath(const Store& st, std::string_view buildID) {
  return JoinPath(st.BuildsDir(), std::string(buildID) + ".lock");
}

Status RunLock::Acquire(const std::string& path) {
  // A sweep removes lock files nobody holds; one may remove this file between its creation and
  // the lock. The lock only counts when the file locked is still the one at the path.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail("lock " + path + ": " + ErrnoText(err));
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      (void)!::ftruncate(fd, 0);
      (void)!::pwrite(fd, pid.data(), pid.size(), 0);
      Release();
      fd_ = fd;
      path_ = path;
      return Ok();
    }
    ::close(fd);
  }
  return Fail("lock " + path + ": the lock file keeps being replaced");
}

void RunLock::Release() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

Status PipelineLock::Acquire(const std::string& dataRoot, std::string_view buildID) {
  Release();
  const std::string path = JoinPath(dataRoot, kPipelineLockFile);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err != EWOULDBLOCK) {
      ::close(fd);
      return Fail("lock " + path + ": " + ErrnoText(err));
    }
    // The holder writes its id just after it locks; give it a moment to.
    std::string holder;
    for (int attempt = 0; attempt < 20 && holder.empty(); ++attempt) {
      if (attempt > 0) ::usleep(10 * 1000);
      char buf[160] = {};
      const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n > 0) holder = std::string(TrimSpace(std::string_view(buf, static_cast<size_t>(n))));
    }
    ::close(fd);
    if (!IsValidBuildID(holder)) return Fail(kPipelineBusyText);
    return Fail(std::string(kPipelineBusyText) + " (build " + holder + ")");
  }
  const std::string text = std::string(buildID) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) < 0) {
    const int err = errno;
    ::close(fd);
    return Fail("write " + path + ": " + ErrnoText(err));
  }
  fd_ = fd;
  return Ok();
}

void PipelineLock::Release() {
  if (fd_ < 0) return;
  (void)!::ftruncate(fd_, 0);
  ::close(fd_);
  fd_ = -1;
}

namespace {

std::string readLink(const std::string& path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string out(buf, static_cast<size_t>(n));
  if (out.ends_with(" (deleted)")) out.resize(out.size() - 10);
  return out;
}

// Whether process `pid` has `path` open with an exclusive flock on it, by its own descriptors.
bool holdsFlockOn(pid_t pid, const std::string& path) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(fdDir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    if (readLink(fdDir + "/" + e->d_name) != path) continue;
    auto info = ReadFile("/proc/" + std::to_string(pid) + "/fdinfo/" + e->d_name);
    if (!info) continue;
    for (const std::string& line : Split(*info, "\n")) {
      if (line.starts_with("lock:") && line.find("FLOCK") != std::string::npos &&
          line.find("WRITE") != std::string::npos &&
          line.find(" " + std::to_string(pid) + " ") != std::string::npos) {
        found = true;
      }
    }
  }
  ::closedir(d);
  return found;
}

// The same program: the same file, or (after a rebuild replaced it) the same name.
bool sameProgram(pid_t pid) {
  const std::string own = readLink("/proc/self/exe");
  const std::string theirs = readLink("/proc/" + std::to_string(pid) + "/exe");
  if (own.empty() || theirs.empty()) return false;
  struct stat a {}, b {};
  if (::stat("/proc/self/exe", &a) == 0 && ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &b) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino) {
    return true;
  }
  return BaseName(own) == BaseName(theirs);
}

}  // namespace

bool InterruptRunOwner(const Store& st, std::string_view buildID) {
  if (!IsValidBuildID(buildID)) return false;
  const std::string path = RunLockPath(st, buildID);
  auto text = ReadFile(path);
  if (!text) return false;
  const std::string digits(TrimSpace(*text));
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const pid_t pid = static_cast<pid_t>(std::stol(digits));
  if (pid <= 1 || pid == ::getpid()) return false;
  // Opened first: every check below is then about the process this descriptor names.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return false;
  auto real = RealPathOfExisting(path);
  const bool confirmed = real && holdsFlockOn(pid, *real) && sameProgram(pid);
  bool sent = false;
  if (confirmed) sent = ::syscall(SYS_pidfd_send_signal, pidfd, SIGINT, nullptr, 0) == 0;
  ::close(pidfd);
  return sent;
}

bool IsUnfinished(const Build& b) {
  return b.Status == StatusRunning || b.Status == StatusQueued;
}

bool SettleIfOrphaned(const Store& st, Build& b) {
  if (!IsUnfinished(b) || !IsValidBuildID(b.BuildID)) return false;
  const std::string lockPath = RunLockPath(st, b.BuildID);
  const int fd = openLock(lockPath);
  if (fd < 0) return false;
  // flock locks belong to the open file, so this fails also inside the owning process itself.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  // The owner saves its final record before it lets go of the lock: what is on disk now is final
  // unless the owner died.
  bool settled = false;
  if (Result<Build> fresh = st.LoadBuildAsSaved(b.BuildID)) {
    b = std::move(*fresh);
    if (IsUnfinished(b)) {
      FinishBuild(b, StatusCancelled, lastSignOfLife(st, b, Now()));
      b.Error = kRunInterruptedText;
      settled = static_cast<bool>(st.SaveBuild(b));
      RemoveRunTemps(st, b.BuildID);
    }
  }
  ::unlink(lockPath.c_str());
  ::close(fd);
  return settled;
}

Result<int> SettleOrphanedRuns(const Store& st) {
  // Record by record: one that cannot be read must not keep the others unsettled.
  const std::string dir = st.BuildsDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return 0;
    return Fail("open " + dir + ": " + ErrnoText(errno));
  }
  std::vector<std::string> ids;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.size() > 5 && name.ends_with(".json") && !name.starts_with(".")) {
      ids.emplace_back(name.substr(0, name.size() - 5));
    }
  }
  ::closedir(d);
  int count = 0;
  for (const std::string& id : ids) {
    Result<Build> b = st.LoadBuildAsSaved(id);
    if (b && SettleIfOrphaned(st, *b)) ++count;
  }
  return count;
}

}  // namespace vrk::store
