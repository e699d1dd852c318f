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
  std::string cleaned;
  if (hasControl(data)) {
    cleaned = Sanitize(data);
    data = cleaned;
  }
  if (Status st = owner_.file_->Write(data); !st) return st;
  if (owner_.out_ != nullptr) return owner_.out_->Write(data);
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
  {
    std::lock_guard lock(mu_);
    file = std::move(file_);
  }
  if (!file) return Fail("invalid argument");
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
