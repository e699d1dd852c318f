// Copying cached paths in and out of entries, and clearing a restore target. A cached folder is
// often a dependency tree of thousands of files, so folders are listed and created first and the
// files of each batch are then copied by several threads, in the kernel where it can
// (a reflink, else copy_file_range), never through hard links that would tie the entry to the
// project's files.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "engine/cache.h"

namespace vrk::engine {

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
}

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct DirEntry {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// The names of a folder (without "." and ".."), sorted by bytes.
Result<std::vector<DirEntry>> listFolder(int fd, const std::string& path) {
  int dupFd = ::dup(fd);
  if (dupFd < 0) return Fail(sysError("open", path, errno));
  DIR* dir = ::fdopendir(dupFd);
  if (dir == nullptr) {
    int err = errno;
    ::close(dupFd);
    return Fail(sysError("open", path, err));
  }
  std::vector<DirEntry> out;
  errno = 0;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name != "." && name != "..") out.push_back(DirEntry{std::string(name), ent->d_type});
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail(sysError("read", path, err));
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Reflinks are tried until the file system turns one down, then not again in this copy.
struct CopyState {
  std::atomic<bool> tryClone{true};
};

Status readWriteCopy(int in, int out, const std::string& src, const std::string& dst) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", src, errno));
    }
    if (n == 0) return Ok();
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(sysError("write", dst, errno));
      }
      done += w;
    }
  }
}

Status copyBytes(int in, int out, off_t size, const std::string& src, const std::string& dst,
                 CopyState& state) {
  if (size == 0) return Ok();
  if (state.tryClone.load(std::memory_order_relaxed)) {
    if (::ioctl(out, FICLONE, in) == 0) return Ok();
    state.tryClone.store(false, std::memory_order_relaxed);
  }
  off_t copied = 0;
  while (copied < size) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - copied), 0);
    if (n > 0) {
      copied += n;
      continue;
    }
    if (n == 0) return Ok();  // the file shrank meanwhile
    if (errno == EINTR) continue;
    if (copied == 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                        errno == EOPNOTSUPP || errno == EBADF)) {
      return readWriteCopy(in, out, src, dst);  // e.g. special file systems
    }
    return Fail(Error("copy " + src + " to " + dst + ": " + ErrnoText(errno)));
  }
  return Ok();
}

// Copies one regular file's bytes into a new or emptied file. Only the executable bits of the
// source's mode are kept, so cached tools still run after a restore. Inside a folder the source
// is not followed when it has turned into a link since the folder was listed.
Status copyFile(const std::string& src, const std::string& dst, CopyState& state, bool follow) {
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW)));
  if (in.fd < 0) return Fail(sysError("open", src, errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return Fail(sysError("stat", src, errno));
  mode_t mode = (st.st_mode & 0111) != 0 ? 0755 : 0644;
  // O_NOFOLLOW: a link found at the destination must not redirect the write elsewhere.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (out.fd < 0) return Fail(sysError("open", dst, errno));
  if (auto c = copyBytes(in.fd, out.fd, st.st_size, src, dst, state); !c) return c;
  int fd = out.fd;
  out.fd = -1;
  if (::close(fd) != 0) return Fail(sysError("close", dst, errno));
  return Ok();
}

struct FileJob {
  std::string src;
  std::string dst;
};

class TreeCopier {
 public:
  TreeCopier(const LeaveOut& leaveOut, CopyState& state) : leaveOut_(leaveOut), state_(state) {}

  Status run(const std::string& src, const std::string& dst) {
    Fd srcFd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (srcFd.fd < 0) return Fail(sysError("open", src, errno));
    if (auto made = MakeDirs(dst); !made) return made;
    Fd dstFd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dstFd.fd < 0) return Fail(sysError("open", dst, errno));
    if (auto w = walk(srcFd.fd, dstFd.fd, src, dst, ""); !w) return w;
    return flush();
  }

 private:
  // Large enough to keep the copying threads busy, small enough to bound memory on huge trees.
  static constexpr size_t kBatch = 4096;

  Status walk(int srcFd, int dstFd, const std::string& src, const std::string& dst,
              const std::string& rel) {
    auto entries = listFolder(srcFd, src);
    if (!entries) return Fail(entries.error());
    for (DirEntry& e : *entries) {
      std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
      if (leaveOut_ && leaveOut_(childRel)) continue;
      std::string childSrc = src + "/" + e.name;
      std::string childDst = dst + "/" + e.name;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(srcFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail(sysError("lstat", childSrc, errno));
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG
                                            : S_ISLNK(st.st_mode) ? DT_LNK
                                                                  : DT_FIFO;
      }
      Status done = Ok();
      if (type == DT_DIR) {
        done = copyFolder(srcFd, dstFd, e.name, childSrc, childDst, childRel);
      } else if (type == DT_REG) {
        jobs_.push_back(FileJob{std::move(childSrc), std::move(childDst)});
        if (jobs_.size() >= kBatch) done = flush();
      } else if (type == DT_LNK) {
        done = copyLink(srcFd, dstFd, e.name, childSrc, childDst);
      }
      if (!done) return done;
    }
    return Ok();
  }

  Status copyFolder(int srcParent, int dstParent, const std::string& name, const std::string& src,
                    const std::string& dst, const std::string& rel) {
    Fd srcFd(::openat(srcParent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (srcFd.fd < 0) return Fail(sysError("open", src, errno));
    if (::mkdirat(dstParent, name.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(sysError("mkdir", dst, errno));
    }
    // An existing link or file of that name is not followed or written through.
    Fd dstFd(::openat(dstParent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dstFd.fd < 0) return Fail(sysError("mkdir", dst, errno == ELOOP ? ENOTDIR : errno));
    return walk(srcFd.fd, dstFd.fd, src, dst, rel);
  }

  // Links inside a cached folder are kept as links: following them could read files from
  // anywhere on the machine into the cache.
  static Status copyLink(int srcParent, int dstParent, const std::string& name,
                         const std::string& src, const std::string& dst) {
    std::vector<char> buf(4096);
    ssize_t n = ::readlinkat(srcParent, name.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(sysError("readlink", src, errno));
    if (static_cast<size_t>(n) >= buf.size()) return Fail(sysError("readlink", src, ENAMETOOLONG));
    std::string target(buf.data(), static_cast<size_t>(n));
    if (::symlinkat(target.c_str(), dstParent, name.c_str()) == 0) return Ok();
    if (errno != EEXIST) return Fail(sysError("symlink", dst, errno));
    struct stat st {};
    if (::fstatat(dstParent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return Fail(sysError("symlink", dst, EEXIST));
    }
    if (::unlinkat(dstParent, name.c_str(), 0) != 0) return Fail(sysError("remove", dst, errno));
    if (::symlinkat(target.c_str(), dstParent, name.c_str()) != 0) {
      return Fail(sysError("symlink", dst, errno));
    }
    return Ok();
  }

  // Copies the pending files, on several threads when there are enough of them. The first
  // failure stops every thread; the failure of the earliest file in the batch is returned.
  Status flush() {
    std::vector<FileJob> jobs;
    jobs.swap(jobs_);
    if (jobs.empty()) return Ok();
    unsigned threads = std::min<unsigned>(std::max(1u, std::thread::hardware_concurrency()), 4);
    if (jobs.size() < 16) threads = 1;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mu;
    size_t failedAt = jobs.size();
    std::optional<Error> firstErr;
    auto work = [&] {
      for (;;) {
        if (failed.load(std::memory_order_relaxed)) return;
        size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= jobs.size()) return;
        if (auto c = copyFile(jobs[i].src, jobs[i].dst, state_, false); !c) {
          std::lock_guard lock(mu);
          failed = true;
          if (i < failedAt) {
            failedAt = i;
            firstErr = c.error();
          }
        }
      }
    };
    std::vector<std::jthread> pool;
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
    work();
    pool.clear();  // joins
    if (firstErr) return Fail(*firstErr);
    return Ok();
  }

  const LeaveOut& leaveOut_;
  CopyState& state_;
  std::vector<FileJob> jobs_;
};

// Removes what a folder holds except the kept entries; true when something was kept.
Result<bool> clearFolder(int fd, const std::string& path, const std::string& rel,
                         const LeaveOut& keep) {
  auto entries = listFolder(fd, path);
  if (!entries) return Fail(entries.error());
  bool kept = false;
  for (const DirEntry& e : *entries) {
    std::string childRel = rel.empty() ? e.name : rel + "/" + e.name;
    std::string child = path + "/" + e.name;
    if (keep && keep(childRel)) {
      kept = true;
      continue;
    }
    bool isDir = e.type == DT_DIR;
    if (e.type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return Fail(sysError("lstat", child, errno));
      }
      isDir = S_ISDIR(st.st_mode);
    }
    if (!isDir) {
      if (::unlinkat(fd, e.name.c_str(), 0) != 0) return Fail(sysError("remove", child, errno));
      continue;
    }
    Fd sub(::openat(fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.fd < 0) return Fail(sysError("open", child, errno));
    auto subKept = clearFolder(sub.fd, child, childRel, keep);
    if (!subKept) return subKept;
    if (*subKept) {
      kept = true;
    } else if (::unlinkat(fd, e.name.c_str(), AT_REMOVEDIR) != 0) {
      return Fail(sysError("remove", child, errno));
    }
  }
  return kept;
}

}  // namespace

Status copyPath(const std::string& source, const std::string& destination,
                const LeaveOut& leaveOut) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Fail(sysError("stat", source, errno));
  CopyState state;
  if (S_ISREG(st.st_mode)) {
    if (auto made = MakeDirs(DirName(destination)); !made) return made;
    return copyFile(source, destination, state, true);
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(Error("copy " + source + ": not a regular file or folder"));
  }
  TreeCopier copier(leaveOut, state);
  return copier.run(source, destination);
}

Status removePathExcept(const std::string& path, const LeaveOut& keep) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Ok();
    return Fail(sysError("lstat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0) return Fail(sysError("remove", path, errno));
    return Ok();
  }
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return Fail(sysError("open", path, errno));
  auto kept = clearFolder(fd.fd, path, "", keep);
  if (!kept) return Fail(kept.error());
  if (!*kept && ::rmdir(path.c_str()) != 0) return Fail(sysError("remove", path, errno));
  return Ok();
}

}  // namespace vrk::engine
