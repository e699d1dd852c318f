// Internals of the snapshot store shared by capture and the store operations: the blob writer,
// the content lock and system-error messages.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrk::snapshot {

// "<op> <path>: <reason>" for a failed system call; ENOENT gives kind NotExist.
Error sysError(std::string_view op, const std::string& path, int err);

// Stores `content` as the blob `digest` in `contentDir` (which the caller has created): a blob
// that already exists is kept as it is; otherwise the bytes go to a private temporary file
// ".blob-<random>" that is renamed to the digest. Another writer storing the same blob at the same
// moment is harmless. The temporary file never survives a failure.
Status storeBlob(std::string_view content, const std::string& contentDir, const std::string& digest);

// A lock on a data folder's blob store, held shared by captures (from the first blob they rely on
// until their document is visible) and exclusively by deletions (while they decide which blobs
// are unused and remove them). Without it a deletion could remove a blob that a concurrent capture
// has just found present, leaving the new document naming missing content. Works across processes
// and between threads of one process (flock on separate open file descriptions).
class ContentLock {
 public:
  ContentLock() = default;
  ~ContentLock();
  ContentLock(ContentLock&& other) noexcept;
  ContentLock& operator=(ContentLock&& other) noexcept;
  ContentLock(const ContentLock&) = delete;
  ContentLock& operator=(const ContentLock&) = delete;

  // Opens (creating when needed) the lock file of `contentDir` and waits for the lock.
  static Result<ContentLock> Acquire(const std::string& contentDir, bool exclusive);
  bool held() const { return fd_ >= 0; }

 private:
  explicit ContentLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr const char* kLockFileName = ".lock";
inline constexpr const char* kBlobTempPrefix = ".blob-";

}  // namespace vrk::snapshot
