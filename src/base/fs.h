// File-system helpers: whole-file reads, atomic replacement, lexical walks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrk {

// Reads a whole file. A missing file gives an error of kind NotExist; a folder gives an error.
// Messages follow "open <path>: <reason>" / "read <path>: is a directory".
Result<std::string> ReadFile(const std::string& path);
// Writes a file in place (truncate), mode 0644.
Status WriteFile(const std::string& path, std::string_view data);
// Writes to a temporary file in the same folder, optionally fsyncs it, renames it over `path`
// and (when syncing) fsyncs the folder. Readers never see a half-written file.
Status WriteFileAtomic(const std::string& path, std::string_view data, bool sync);
// Creates the folder and its parents with mode 0755.
Status MakeDirs(const std::string& path);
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
// Walks a tree in lexical order of names without following symbolic links. The visitor sees the
// root first. A failing read of a folder is reported through `onError` (returning an error there
// stops the walk with it).
Status Walk(const std::string& root, const std::function<Result<WalkAction>(const WalkEntry&)>& visit);

}  // namespace vrk
