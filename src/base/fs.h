// File-system helpers: whole-file reads, atomic replacement, lexical walks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace vrk {

// The C library's text for an errno value, lower-cased ("no such file or directory").
std::string ErrnoText(int err);

// Reads a whole file. A missing file gives an error of kind NotExist; a folder gives an error.
// Messages follow "open <path>: <reason>" / "read <path>: is a directory".
Result<std::string> ReadFile(const std::string& path);

// A file opened for reading piece by piece, so that a large file never has to be held whole. The
// length is taken when the file is opened: text appended afterwards is not read, so a file that
// grows while it is read still gives one consistent prefix. Errors read like ReadFile's.
class FileReader {
 public:
  static Result<FileReader> Open(const std::string& path);
  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // The length the file had when it was opened.
  uint64_t size() const { return size_; }
  // Up to `n` bytes into `buf` from the read position; 0 at the end (the length above).
  Result<size_t> Read(char* buf, size_t n);
  // Up to `n` bytes at `pos`, leaving the read position alone; 0 at or past the end.
  Result<size_t> ReadAt(uint64_t pos, char* buf, size_t n);
  // Moves the read position (clamped to the length).
  void Seek(uint64_t pos);
  // Ends the file at `end` for this reader when that is shorter than its length.
  void Limit(uint64_t end);

 private:
  FileReader(int fd, std::string path, uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}
  int fd_ = -1;
  std::string path_;
  uint64_t size_ = 0;
  uint64_t done_ = 0;
};
// Writes a file in place (truncate), mode 0644 (less the process umask).
Status WriteFile(const std::string& path, std::string_view data);
// The one way a file that must survive a crash is written: a temporary file
// ".<name>.tmp-XXXXXX" in the same folder, fsynced, renamed over `path`, then the folder fsynced.
// Readers never see a half-written file, and a process killed at any point leaves either the old
// file or the new one (plus, at worst, a temporary file that store::SweepTempFiles and the server
// start remove). The file ends up with `mode` exactly; the temporary file is removed on any
// failure. `sync` false skips both fsyncs, for files nobody needs after a power loss.
Status WriteFileAtomic(const std::string& path, std::string_view data, bool sync = true,
                       unsigned mode = 0644);
// Creates the folder and its parents with mode 0755.
Status MakeDirs(const std::string& path);
// These look at the path itself and do not follow a final symbolic link: a link to a folder is
// neither IsDir nor IsRegularFile, and a dangling link still Exists. Tree walks and snapshots must
// never be led outside the tree by a link, so that is the safe default here.
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
bool IsRegularFile(const std::string& path);
// Removes a file or a whole tree; a missing path is not an error.
Status RemoveAll(const std::string& path);

struct WalkEntry {
  std::string path;     // path as given to Walk joined with the relative path
  std::string rel;      // path relative to the root, '/'-separated ("." for the root itself)
  bool isDir = false;
  bool isSymlink = false;
  bool isRegular = false;
  int64_t size = 0;
};
enum class WalkAction { Continue, SkipDir, Stop };
// Walks a tree in lexical (byte) order of names without following symbolic links. The visitor sees
// the root first (rel "."), then each folder's entries, descending into a folder right after it is
// visited. SkipDir on a folder skips its contents; on any other entry it skips the rest of the
// folder holding it. Stop ends the walk without an error; an error from the visitor ends it with
// that error. A folder that cannot be read fails the walk with an error naming it
// ("open <path>: permission denied"); a missing root fails with kind NotExist.
Status Walk(const std::string& root, const std::function<Result<WalkAction>(const WalkEntry&)>& visit);

struct WalkOptions {
  // When false, entries below the root carry the kind the folder listing reports (folder, link,
  // regular file or other) and a size of 0, which saves one lstat per entry; entries whose kind
  // the file system does not report are still looked at with lstat.
  bool sizes = true;
};
Status Walk(const std::string& root, const std::function<Result<WalkAction>(const WalkEntry&)>& visit,
            WalkOptions opts);

}  // namespace vrk
