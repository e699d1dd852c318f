#include "pipeline/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"

namespace vrk::pipeline {

namespace {

std::string limitText(size_t limit) {
  constexpr size_t kMiB = 1024 * 1024;
  if (limit >= kMiB && limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
  return std::to_string(limit) + " bytes";
}

class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

}  // namespace

Result<std::string> ReadDefinitionFile(const std::string& path, const std::string& label,
                                       size_t limit) {
  // O_NONBLOCK: opening a named pipe for reading would otherwise wait for a writer. The type is
  // then judged on the opened file itself, so nothing can be swapped in between.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return Fail(Error("open " + path + ": " + ErrnoText(err),
                      err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic));
  }
  FileCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return Fail("stat " + path + ": " + ErrnoText(err));
  }
  if (S_ISDIR(st.st_mode)) {
    // Kept as the platform says it, like any other read failure of a folder.
    return Fail("read " + path + ": " + ErrnoText(EISDIR));
  }
  if (!S_ISREG(st.st_mode)) return Fail(label + " is not a regular file");
  const std::string tooLarge = label + " is larger than " + limitText(limit);
  if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > limit) return Fail(tooLarge);

  std::string out;
  if (st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    // Never ask for more than one byte past the limit: a file that grows while it is read still
    // stops there.
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return Fail("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return Fail(tooLarge);
  }
  return out;
}

}  // namespace vrk::pipeline
