/*
 * Moves bytes to file descriptors and layers locking and fan-out over that. FdWriter makes the
 * system calls; the console writers each put one behind a mutex, while FanOutWriter and
 * LockedWriter only forward to writers they hold by reference. Errors travel back unchanged
 * through these layers as a Status.
 */
#include "logs/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vrk::logs {

namespace {

Error sysError(const char* op, const std::string& name, int err) {
  return Error(std::string(op) + " " + name + ": " + std::strerror(err));
}

}  // namespace

FdWriter::FdWriter(int fd, std::string name, bool owned, bool syncable)
    : fd_(fd), name_(std::move(name)), owned_(owned), syncable_(syncable) {}

FdWriter::~FdWriter() {
  // A descriptor already given up by Close is -1 here, so it is not closed twice. An error from
  // this close is dropped; only Close reports one.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<FdWriter>> FdWriter::Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(sysError("open", path, errno));
  return std::make_unique<FdWriter>(fd, path, true, true);
}

Status FdWriter::Write(std::string_view data) {
  if (fd_ < 0) return Fail("write " + name_ + ": file already closed");
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("write", name_, errno));
    }
    // After a short write the loop resumes behind the accepted bytes: 4 of 10 taken leaves 6 to
    // send. If a later round fails, the earlier bytes have already gone out.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Status FdWriter::Sync() {
  if (!syncable_) return Ok();
  if (fd_ < 0) return Fail("sync " + name_ + ": file already closed");
  if (::fsync(fd_) != 0) return Fail(sysError("sync", name_, errno));
  return Ok();
}

Status FdWriter::Close() {
  if (fd_ < 0) return Fail("close " + name_ + ": file already closed");
  int fd = fd_;
  // Cleared before close(2), so even a failed close is not repeated by the destructor on a number
  // the system may have reused. A descriptor that is not owned stays open, but this writer stops
  // using it.
  fd_ = -1;
  if (owned_ && ::close(fd) != 0) return Fail(sysError("close", name_, errno));
  return Ok();
}

namespace {

class ConsoleWriter : public Writer {
 public:
  ConsoleWriter(int fd, const char* name) : fd_(fd, name, false, false) {}
  Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    return fd_.Write(data);
  }

 private:
  std::mutex mu_;
  FdWriter fd_;
};

}  // namespace

Writer& Stdout() {
  static ConsoleWriter w(STDOUT_FILENO, "/dev/stdout");
  return w;
}

Writer& Stderr() {
  static ConsoleWriter w(STDERR_FILENO, "/dev/stderr");
  return w;
}

Status FanOutWriter::Write(std::string_view data) {
  if (Status st = first_.Write(data); !st) return st;
  return second_.Write(data);
}

Status FanOutWriter::Flush() {
  if (Status st = first_.Flush(); !st) return st;
  return second_.Flush();
}

Status LockedWriter::Write(std::string_view data) {
  // The lock spans the whole call into the target, so Flush and Sync wait for a running Write.
  // Callers that use the target directly bypass it.
  std::lock_guard lock(mu_);
  return target_.Write(data);
}

Status LockedWriter::Flush() {
  std::lock_guard lock(mu_);
  return target_.Flush();
}

Status LockedWriter::Sync() {
  std::lock_guard lock(mu_);
  return target_.Sync();
}

}  // namespace vrk::logs
