// The output stream abstraction shared by the engine, the per-job buffers, the masking writer and
// the run logger, plus the handful of plain writers everything else is built from.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrk::logs {

// A sink for bytes. Write accepts all of `data` or reports why the underlying stream failed;
// callers never retry partial writes.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(std::string_view data) = 0;
  // Pushes anything the writer holds back to the stream below it.
  virtual Status Flush() { return Ok(); }
  // Commits written bytes to stable storage. Only writers backed by a file do anything here.
  virtual Status Sync() { return Ok(); }
};

// A writer that must be closed by its owner (step log streams, log files).
class WriteCloser : public Writer {
 public:
  virtual Status Close() = 0;
};

// Writes straight to a file descriptor with write(2), looping over short writes and EINTR.
// Not synchronised: wrap it or serialise the callers when several tasks share it.
class FdWriter : public WriteCloser {
 public:
  // `name` appears in error messages ("write <name>: ..."). When `owned`, Close and the
  // destructor close the descriptor. `syncable` says whether Sync reaches fsync(2); terminals and
  // pipes cannot be synced, so the console writers leave it off.
  FdWriter(int fd, std::string name, bool owned, bool syncable);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  // Opens (creating with 0666 before the umask, or emptying) `path` for reading and writing.
  static Result<std::unique_ptr<FdWriter>> Create(const std::string& path);

  Status Write(std::string_view data) override;
  Status Sync() override;
  Status Close() override;
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }

 private:
  int fd_;
  std::string name_;
  bool owned_;
  bool syncable_;
};

// The process's standard output and standard error. Each Write is serialised so that chunks
// from different tasks never interleave.
Writer& Stdout();
Writer& Stderr();

// Swallows everything (background runs have no console).
class DiscardWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Ok(); }
};

// Collects everything in memory. Not synchronised.
class StringWriter : public Writer {
 public:
  Status Write(std::string_view data) override {
    text_.append(data);
    return Ok();
  }
  const std::string& str() const { return text_; }
  void clear() { text_.clear(); }

 private:
  std::string text_;
};

// Writes every chunk first to `first` and then to `second`. A failing write stops the chunk at
// that stream and returns its error. Both targets must outlive the fan-out.
class FanOutWriter : public Writer {
 public:
  FanOutWriter(Writer& first, Writer& second) : first_(first), second_(second) {}
  Status Write(std::string_view data) override;
  Status Flush() override;

 private:
  Writer& first_;
  Writer& second_;
};

// Serialises whole writes to a writer that several tasks share.
class LockedWriter : public Writer {
 public:
  explicit LockedWriter(Writer& target) : target_(target) {}
  Status Write(std::string_view data) override;
  Status Flush() override;
  Status Sync() override;

 private:
  std::mutex mu_;
  Writer& target_;
};

}  // namespace vrk::logs
