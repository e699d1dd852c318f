// The content-addressed blob store: write-once blobs named by their SHA-256 digest, and the lock
// that keeps deletions from removing blobs a running capture relies on.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <utility>

#include "base/fs.h"
#include "snapshot/snapshot.h"
#include "snapshot/store_internal.h"

namespace vrk::snapshot {

// Writes blobs so that a digest name appears only once its bytes are complete, and provides the
// file lock that orders captures against deletions. storeBlob fills a temporary file from
// createTemp through writeAll, then renames it to the digest. ContentLock owns one descriptor, and
// the lock lasts as long as that descriptor stays open. System call failures go through sysError,
// which takes the error number as an argument so that callers can save it before further calls
// change errno.
Error sysError(std::string_view op, const std::string& path, int err) {
  std::string msg(op);
  msg.append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(msg), err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
}

namespace {

std::string randomSuffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  // One generator per thread, so concurrent captures need no mutex here.
  thread_local std::mt19937_64 rng{[] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }()};
  std::string s(12, 'x');
  uint64_t bits = rng();
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = kAlphabet[bits % 36];
    bits /= 36;
    // A small draw runs out early: 40 gives 'e' (40 % 36 = 4), then 'b' (1), then nothing. Without
    // a new draw the rest would all be 'a'.
    if (bits == 0) bits = rng();
  }
  return s;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", path, errno));
    }
    // A write may take only part of the data, so the loop goes on with what is left. Empty content
    // skips it and leaves an empty file.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Creates a fresh temporary file in `dir`; an existing name is never reused.
Result<std::pair<int, std::string>> createTemp(const std::string& dir) {
  for (int attempt = 0;; ++attempt) {
    std::string path = dir + "/" + kBlobTempPrefix + randomSuffix();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) return std::make_pair(fd, std::move(path));
    // Each retry picks a new name. Attempts 0 to 99 may go on after a clash; a clash at attempt
    // 100 is returned as an error.
    if (errno == EEXIST && attempt < 100) continue;
    if (errno == EINTR) continue;
    return Fail(sysError("create", path, errno));
  }
}

bool blobExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

Status storeBlob(std::string_view content, const std::string& contentDir, const std::string& digest) {
  // ValidID requires a leading letter or digit, so a digest can never name ".lock" or a ".blob-"
  // temporary file.
  if (!ValidID(digest)) return Fail("invalid content hash");
  std::string target = contentDir + "/" + digest;
  // Content-addressed: a blob with this name already holds these bytes.
  if (blobExists(target)) return Ok();

  auto temp = createTemp(contentDir);
  if (!temp) return Fail(temp.error());
  auto [fd, tempPath] = std::move(*temp);

  Status written = writeAll(fd, content, tempPath);
  // The descriptor is closed even after a failed write, but the earlier error is the one kept.
  if (::close(fd) != 0 && written) written = Fail(sysError("close", tempPath, errno));
  if (!written) {
    ::unlink(tempPath.c_str());
    return written;
  }
  // The temporary file lies in the same folder, so the rename stays on one file system and
  // replaces the name in one step.
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    // Saved first, as unlink and stat below may overwrite errno.
    int err = errno;
    ::unlink(tempPath.c_str());
    // Another writer may have stored the same content in the meantime.
    if (blobExists(target)) return Ok();
    return Fail(sysError("rename", tempPath, err));
  }
  return Ok();
}

ContentLock::~ContentLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases the flock
}

// The source is left with -1, so only one object closes the descriptor and releases the lock.
ContentLock::ContentLock(ContentLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ContentLock& ContentLock::operator=(ContentLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<ContentLock> ContentLock::Acquire(const std::string& contentDir, bool exclusive) {
  std::string path = contentDir + "/" + kLockFileName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(sysError("open", path, errno));
  // Owns the descriptor before the wait, so the error return below closes it.
  ContentLock lock(fd);
  // Blocks with no time limit. Each call opens its own description, so a thread that holds the
  // lock and asks again in a conflicting mode waits for itself.
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    return Fail(sysError("lock", path, errno));
  }
  return lock;
}

}  // namespace vrk::snapshot
