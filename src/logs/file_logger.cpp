#include "logs/file_logger.h"

#include <filesystem>

#include "base/fs.h"
#include "logs/sanitize.h"

namespace vrk::logs {

FileLogger::FileLogger(std::unique_ptr<FdWriter> file, logs::Writer* out)
    : file_(std::move(file)), out_(out), writer_(*this) {}

FileLogger::~FileLogger() {
  if (file_) (void)file_->Close();
}

namespace {

// Whether the chunk holds a control character a terminal could act on (anything below 0x20 but
// TAB and LF). Child output arrives cleaned already; the runner's own lines carry names from the
// pipeline file, which may not be.
bool hasControl(std::string_view data) {
  for (unsigned char c : data) {
    if (c < 0x20 && c != '\t' && c != '\n') return true;
  }
  return false;
}

}  // namespace

Status FileLogger::Fanned::Write(std::string_view data) {
  std::lock_guard lock(owner_.mu_);
  if (!owner_.file_) return Fail("write to a closed log file");
  std::string cleaned, shown;
  std::string_view forFile = data, forOut = data;
  if (hasControl(data) || owner_.fileClean_.held() > 0 || owner_.outClean_.held() > 0) {
    owner_.fileClean_.Feed(data, cleaned);
    forFile = cleaned;
    forOut = cleaned;
    if (owner_.colourOut_ && owner_.out_ != nullptr) {
      owner_.outClean_.Feed(data, shown);
      forOut = shown;
    }
  }
  if (Status st = owner_.file_->Write(forFile); !st) return st;
  if (owner_.out_ != nullptr) return owner_.out_->Write(forOut);
  return Ok();
}

// Without a second stream the writer is the file itself, so it can be synced like one.
Status FileLogger::Fanned::Sync() {
  std::lock_guard lock(owner_.mu_);
  if (owner_.out_ != nullptr || !owner_.file_) return Ok();
  return owner_.file_->Sync();
}

Status FileLogger::Close() {
  std::unique_ptr<FdWriter> file;
  std::string rest, shownRest;
  {
    std::lock_guard lock(mu_);
    file = std::move(file_);
    // An escape sequence cut off by the end of the run: what it held goes out as text.
    fileClean_.Finish(rest);
    outClean_.Finish(shownRest);
    if (file && out_ != nullptr && !rest.empty()) {
      (void)out_->Write(colourOut_ ? shownRest : rest);
    }
  }
  if (!file) return Fail("invalid argument");
  if (!rest.empty()) (void)file->Write(rest);
  return file->Close();
}

Result<std::unique_ptr<FileLogger>> New(const std::string& path, logs::Writer* out) {
  const std::string parent = std::filesystem::path(path).parent_path().string();
  if (!parent.empty()) {
    if (Status st = MakeDirs(parent); !st) return Fail(st.error());
  }
  auto file = FdWriter::Create(path);
  if (!file) return Fail(file.error());
  return std::make_unique<FileLogger>(std::move(*file), out);
}

}  // namespace vrk::logs
