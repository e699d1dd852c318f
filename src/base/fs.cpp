/*
 * Wraps POSIX file calls so that failures come back as errors of the form "<op> <path>: <reason>",
 * with a missing file recognisable by kind. It covers whole-file and positioned reads, plain and
 * atomic writes, folder creation and removal, and a sorted tree walk. FileReader owns one
 * descriptor and keeps its position at or below its size. Walk visits the root, then walkDir
 * recurses depth first, with the visitor's answer steering the descent.
 */
#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <span>
#include <vector>

#include "base/paths.h"

namespace vrk {

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  // Only ASCII capitals are lowered, so "No such file or directory" reads as "no such file or
  // directory" in the middle of a message.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

namespace {

// "<op> <path>: <reason>", of kind NotExist when the reason is a missing file.
Error pathError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
}

// Writes all of `data`, retrying short writes and interrupted calls.
bool writeAll(int fd, std::string_view data) {
  const char* p = data.data();
  size_t left = data.size();
  // On false, errno is still the one from the failed write, and callers read it at once. Empty
  // data makes no call and succeeds.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory. The loop below reads until end of file, so a
  // file that grows, or one that reports size 0, is still read in full.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<FileReader> FileReader::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(pathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail(pathError("read", path, err));
  }
  // Opening a folder read-only succeeds, so it is refused here instead of at the first read.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Fail(pathError("read", path, EISDIR));
  }
  // The size is fixed at opening; bytes appended to the file later are not read.
  return FileReader(fd, path, st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0);
}

// The source is left with descriptor -1, so only one of the two readers closes the file.
FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      done_(other.done_) {}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
    done_ = other.done_;
  }
  return *this;
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FileReader::Read(char* buf, size_t n) {
  // done_ never exceeds size_, which keeps this unsigned subtraction from wrapping. Seek and Limit
  // clamp to preserve that.
  const uint64_t left = size_ - done_;
  if (left == 0 || n == 0) return size_t{0};
  if (n > left) n = static_cast<size_t>(left);
  auto got = ReadAt(done_, buf, n);
  if (!got) return got;
  // A file cut short while it is read simply ends early.
  if (*got == 0) size_ = done_;
  done_ += *got;
  return got;
}

Result<size_t> FileReader::ReadAt(uint64_t pos, char* buf, size_t n) {
  if (pos >= size_ || n == 0) return size_t{0};
  // Comparing with the difference avoids the overflow that pos + n could have.
  if (n > size_ - pos) n = static_cast<size_t>(size_ - pos);
  while (true) {
    // pread leaves the descriptor's own offset alone, and done_ is not touched either, so
    // positioned reads can be mixed with Read. The result may be shorter than n, and callers that
    // need all the bytes must loop.
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(pos));
    if (got < 0) {
      if (errno == EINTR) continue;
      return Fail(pathError("read", path_, errno));
    }
    return static_cast<size_t>(got);
  }
}

// A position past the end lands on the end, where Read returns 0.
void FileReader::Seek(uint64_t pos) { done_ = pos < size_ ? pos : size_; }

void FileReader::Limit(uint64_t end) {
  // The limit can only shrink the view. With size 100 and position 80, Limit(50) sets both to 50
  // and the next Read returns 0; a later Limit(90) changes nothing.
  if (end < size_) size_ = end;
  if (done_ > size_) done_ = size_;
}

Status WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(pathError("open", path, errno));
  if (!writeAll(fd, data)) {
    int err = errno;
    ::close(fd);
    return Fail(pathError("write", path, err));
  }
  // Some file systems report a delayed write failure only at close, so its result counts as part
  // of the write.
  if (::close(fd) != 0) return Fail(pathError("close", path, errno));
  return Ok();
}

// Writes a temporary file completely, then renames it over the target, so a reader opening the
// path sees either the old content or the new. The mode and data are set before the rename, and
// with sync the data is flushed before it too, so the new name does not become durable ahead of
// its content. A failure after the rename leaves the new file in place.
Status WriteFileAtomic(const std::string& path, std::string_view data, bool sync, unsigned mode) {
  std::string dir = DirName(path);
  // The temporary file lives in the target's folder so the rename stays on one file system.
  std::string tmp = JoinPath(dir, "." + BaseName(path) + ".tmp-XXXXXX");
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(pathError("create temp file in", dir, errno));
  // Callers pass errno as an argument, so it is captured before close and unlink can change it.
  auto fail = [&](const std::string& op, const std::string& what, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(pathError(op, what, err));
  };
  // mkostemp creates the file 0600; records and registries are shared files.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("chmod", tmp, errno);
  if (!writeAll(fd, data)) return fail("write", tmp, errno);
  if (sync && ::fsync(fd) != 0) return fail("sync", tmp, errno);
  int closeRc = ::close(fd);
  // The descriptor is gone even if close failed; -1 stops the fail helper from closing it a second
  // time.
  fd = -1;
  if (closeRc != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error("rename " + tmp + " " + path + ": " + ErrnoText(err)));
  }
  if (sync) {
    // Make the rename itself durable.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return Fail(pathError("open", dir, errno));
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    // EINVAL is accepted because some file systems do not support fsync on a folder.
    if (rc != 0 && err != EINVAL) return Fail(pathError("sync", dir, err));
  }
  return Ok();
}

Status MakeDirs(const std::string& path) {
  struct stat st {};
  // stat follows links, so a symbolic link to a folder counts as an existing folder.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // Parents are made first: for a/b/c with only a present, the call recurses to a/b, which finds a
  // and creates b, and then c is created. The recursion stops at "." and "/", and a path that is
  // its own parent cannot loop.
  if (parent != path && parent != "." && parent != "/") {
    if (auto st2 = MakeDirs(parent); !st2) return st2;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(pathError("mkdir", path, err));
  }
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symbolic link still exists here. In the same way
  // IsDir and IsRegularFile are false for a link, whatever it points to.
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // A path that is already gone counts as removed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Fail(Error("remove " + path + ": " + ErrnoText(ec.value())));
  }
  return Ok();
}

namespace {

WalkEntry makeEntry(std::string path, std::string rel, const struct stat& st) {
  WalkEntry e;
  e.path = std::move(path);
  e.rel = std::move(rel);
  e.isDir = S_ISDIR(st.st_mode);
  e.isSymlink = S_ISLNK(st.st_mode);
  e.isRegular = S_ISREG(st.st_mode);
  e.size = e.isDir ? 0 : static_cast<int64_t>(st.st_size);
  return e;
}

using Visitor = std::function<Result<WalkAction>(const WalkEntry&)>;

struct DirEntryName {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

// The entry for a name whose kind the folder listing reported, without an lstat.
WalkEntry entryFromListing(std::string path, std::string rel, unsigned char type) {
  // The size is not filled in, since the listing does not carry it.
  WalkEntry e;
  e.path = std::move(path);
  e.rel = std::move(rel);
  e.isDir = type == DT_DIR;
  e.isSymlink = type == DT_LNK;
  e.isRegular = type == DT_REG;
  return e;
}

// Reads the names of a folder with the kinds the listing reports. The folder is read with
// getdents64 into the walk's one buffer: opendir would allocate a 32 KiB buffer and make an extra
// fstat for every folder, which adds up when small trees are walked many times.
Status listDir(const std::string& path, std::span<char> buf, std::vector<DirEntryName>& names) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return Fail(pathError("open", path, errno));
  while (true) {
    ssize_t n = ::getdents64(fd, buf.data(), buf.size());
    if (n < 0) {
      int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return Fail(pathError("readdir", path, err));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ent = reinterpret_cast<const struct dirent64*>(buf.data() + off);
      // Records vary in length, so each one gives the distance to the next. The step comes before
      // the "." and ".." test, because its continue would otherwise return to the same record
      // forever.
      off += ent->d_reclen;
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the next read, or a subfolder's listing, overwrites the buffer.
      names.push_back({std::string(name), ent->d_type});
    }
  }
  ::close(fd);
  return Ok();
}

// Walks the contents of the folder `dir` (already visited). Returns Stop when the walk must end.
Result<WalkAction> walkDir(const WalkEntry& dir, const Visitor& visit, const WalkOptions& opts,
                           std::span<char> buf) {
  std::vector<DirEntryName> names;
  if (Status listed = listDir(dir.path, buf, names); !listed) return Fail(listed.error());
  // Names in byte order.
  std::sort(names.begin(), names.end(),
            [](const DirEntryName& a, const DirEntryName& b) { return a.name < b.name; });
  const bool rootLevel = dir.rel == ".";
  // Avoids a doubled slash when the root is given with one: "/" and "etc" join to "/etc".
  const bool slashEnd = !dir.path.empty() && dir.path.back() == '/';
  for (const auto& [name, type] : names) {
    std::string path = dir.path + (slashEnd ? "" : "/") + name;
    std::string rel = rootLevel ? name : dir.rel + "/" + name;
    WalkEntry e;
    // The listing's kind is enough unless sizes are wanted or the file system reported none; only
    // then is an lstat paid for each entry. Both ways describe a link itself, so links are not
    // descended into.
    if (!opts.sizes && type != DT_UNKNOWN) {
      e = entryFromListing(std::move(path), std::move(rel), type);
    } else {
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed since the folder was read
        return Fail(pathError("lstat", path, errno));
      }
      e = makeEntry(std::move(path), std::move(rel), st);
    }
    auto action = visit(e);
    if (!action) return action;
    if (*action == WalkAction::Stop) return WalkAction::Stop;
    // For a folder this skips only its contents. For any other entry, the rest of its siblings are
    // skipped while the walk goes on in the parent: after SkipDir on file b of a, b, c, the entry
    // c is not visited.
    if (*action == WalkAction::SkipDir) {
      if (e.isDir) continue;
      return WalkAction::Continue;  // on a file: skip the rest of this folder
    }
    if (e.isDir) {
      auto sub = walkDir(e, visit, opts, buf);
      if (!sub) return sub;
      if (*sub == WalkAction::Stop) return WalkAction::Stop;
    }
  }
  return WalkAction::Continue;
}

}  // namespace

Status Walk(const std::string& root, const Visitor& visit) { return Walk(root, visit, WalkOptions{}); }

Status Walk(const std::string& root, const Visitor& visit, WalkOptions opts) {
  struct stat st {};
  // A root that is a symbolic link is visited as a link and not entered.
  if (::lstat(root.c_str(), &st) != 0) return Fail(pathError("lstat", root, errno));
  WalkEntry e = makeEntry(root, ".", st);
  auto action = visit(e);
  if (!action) return Fail(action.error());
  // Stop and SkipDir on the root both end the walk successfully.
  if (*action != WalkAction::Continue || !e.isDir) return Ok();
  // One listing buffer serves every folder of the walk: names are copied out before descending.
  constexpr size_t kListingBuffer = 32 * 1024;
  auto buf = std::make_unique_for_overwrite<char[]>(kListingBuffer);
  auto r = walkDir(e, visit, opts, std::span<char>(buf.get(), kListingBuffer));
  if (!r) return Fail(r.error());
  return Ok();
}

}  // namespace vrk
