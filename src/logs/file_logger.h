// The run log: every text of a run goes to its log file and, when asked, to a second stream
// (the console for command-line runs, a discarding stream for background runs).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "logs/sanitize.h"
#include "logs/writer.h"

namespace vrk::logs {

class FileLogger {
 public:
  FileLogger(std::unique_ptr<FdWriter> file, logs::Writer* out);
  ~FileLogger();
  FileLogger(const FileLogger&) = delete;
  FileLogger& operator=(const FileLogger&) = delete;

  // The stream to write the run's text to: each chunk goes first to the file, then to the second
  // stream; a failing write stops the chunk there and returns its error. Whole writes are
  // serialised, so chunks from different tasks never interleave. A chunk holding escape
  // sequences or other control characters is cleaned (see Sanitize) on the way, so text from
  // the pipeline file cannot act on a terminal.
  logs::Writer& Writer() { return writer_; }
  // Closes the log file. Closing a logger that has no open file is an invalid-argument error.
  Status Close();

  // Lets colour and style sequences of step output through to the second stream (a console that
  // shows colours); the file always gets plain text. Set before the first write.
  void KeepColourOnSecondStream(bool keep) { colourOut_ = keep; }

 private:
  class Fanned : public logs::Writer {
   public:
    explicit Fanned(FileLogger& owner) : owner_(owner) {}
    Status Write(std::string_view data) override;
    Status Sync() override;

   private:
    FileLogger& owner_;
  };

  std::mutex mu_;
  std::unique_ptr<FdWriter> file_;
  logs::Writer* out_;
  Fanned writer_;
  bool colourOut_ = false;
  // Sequences may arrive split over writes (a replayed job block is read back in pieces), so the
  // cleaning is a stream for each destination.
  Sanitizer fileClean_;
  Sanitizer outClean_{0, true};
};

// Opens the log at `path`, creating missing parent folders (rwxr-xr-x) and creating the file
// (rw-rw-rw- before the umask) or emptying an existing one. `out` may be null; it must outlive
// the logger. Folder and file errors are returned unchanged.
Result<std::unique_ptr<FileLogger>> New(const std::string& path, logs::Writer* out = nullptr);

}  // namespace vrk::logs
