// Holds one job's text until it may be written, so that parallel jobs never mix and every job's
// block appears in job order. Memory stays bounded however much a job prints: past a threshold
// the text moves to an unlinked temporary file and is replayed from there. The job whose block is
// next in order may go live: what it held is written out and everything after goes straight
// through, so a user watches it as it happens.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logs/writer.h"

namespace vrk::logs {

class JobBuffer : public Writer {
 public:
  static constexpr size_t kDefaultMemoryLimit = 1024 * 1024;

  // Up to `memoryLimit` bytes stay in memory; beyond that everything goes to a temporary file in
  // TMPDIR (or /tmp), which is unlinked at once so nothing is left behind.
  explicit JobBuffer(size_t memoryLimit = kDefaultMemoryLimit);
  ~JobBuffer() override;
  JobBuffer(const JobBuffer&) = delete;
  JobBuffer& operator=(const JobBuffer&) = delete;

  // Appends `data`. When the temporary file cannot be made or written, the bytes stay in memory
  // (nothing is lost) and the error is returned.
  Status Write(std::string_view data) override;
  // Writes everything held so far, in the order it was written, to `out`. The buffer keeps its
  // contents and may be written to and copied again.
  Status CopyTo(Writer& out);

  // Writes everything held so far to `out`, then forwards every later write to `out` at once
  // (under this buffer's lock, so the switch loses and reorders nothing). `out` must outlive the
  // buffer's writers. CopyTo is not to be used afterwards.
  Status GoLive(Writer& out);
  bool live() const;

  uint64_t size() const;
  bool spilled() const;

 private:
  Status spill();
  Status drainMemory();
  Status copyLocked(Writer& out);

  mutable std::mutex mu_;
  size_t memoryLimit_;
  int fd_ = -1;
  uint64_t fileSize_ = 0;  // bytes already in the file
  std::string mem_;        // bytes after the file's contents
  Writer* live_ = nullptr;  // set once the buffer forwards its writes
};

}  // namespace vrk::logs
