#include "logs/job_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vrk::logs {

namespace {

// Once spilled, small writes are gathered in memory and written to the file in blocks of this
// size; replay reads the file back in blocks of the same size.
constexpr size_t kBlock = 64 * 1024;

std::string tempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/tmp";
}

}  // namespace

JobBuffer::JobBuffer(size_t memoryLimit) : memoryLimit_(memoryLimit) {}

JobBuffer::~JobBuffer() {
  if (fd_ >= 0) ::close(fd_);
}

uint64_t JobBuffer::size() const {
  std::lock_guard lock(mu_);
  return fileSize_ + mem_.size();
}

bool JobBuffer::spilled() const {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

Status JobBuffer::spill() {
  std::string path = tempDir() + "/vrk-job-XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail("create job buffer in " + tempDir() + ": " + std::strerror(errno));
  ::unlink(name.data());
  fd_ = fd;
  return Ok();
}

// Moves the in-memory bytes to the end of the file.
Status JobBuffer::drainMemory() {
  size_t done = 0;
  while (done < mem_.size()) {
    ssize_t n = ::pwrite(fd_, mem_.data() + done, mem_.size() - done,
                         static_cast<off_t>(fileSize_ + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Keep what did not reach the file; the part that did is accounted for.
      mem_.erase(0, done);
      fileSize_ += done;
      return Fail(std::string("write job buffer: ") + std::strerror(err));
    }
    done += static_cast<size_t>(n);
  }
  fileSize_ += done;
  mem_.clear();
  return Ok();
}

Status JobBuffer::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (live_ != nullptr) return live_->Write(data);
  mem_.append(data);
  if (fd_ < 0) {
    if (mem_.size() <= memoryLimit_) return Ok();
    if (Status st = spill(); !st) return st;
    Status st = drainMemory();
    // The first spill can leave a megabyte of capacity behind; give it back.
    if (st) std::string().swap(mem_);
    return st;
  }
  if (mem_.size() < kBlock) return Ok();
  return drainMemory();
}

Status JobBuffer::CopyTo(Writer& out) {
  std::lock_guard lock(mu_);
  return copyLocked(out);
}

Status JobBuffer::GoLive(Writer& out) {
  std::lock_guard lock(mu_);
  Status copied = copyLocked(out);
  // Forwarding starts even when the copy failed: holding back the rest would not bring the lost
  // part back, and the error is returned to the caller either way.
  live_ = &out;
  std::string().swap(mem_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  fileSize_ = 0;
  return copied;
}

bool JobBuffer::live() const {
  std::lock_guard lock(mu_);
  return live_ != nullptr;
}

Status JobBuffer::copyLocked(Writer& out) {
  if (fd_ >= 0) {
    std::string block(kBlock, '\0');
    uint64_t off = 0;
    while (off < fileSize_) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(kBlock, fileSize_ - off));
      ssize_t n = ::pread(fd_, block.data(), want, static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(std::string("read job buffer: ") + std::strerror(errno));
      }
      if (n == 0) return Fail("read job buffer: unexpected end of file");
      if (Status st = out.Write(std::string_view(block.data(), static_cast<size_t>(n))); !st) {
        return st;
      }
      off += static_cast<uint64_t>(n);
    }
  }
  return out.Write(mem_);
}

}  // namespace vrk::logs
