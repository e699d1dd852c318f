// The rules a capture applies to a working tree: which entries are tracked and how a file's kind
// is decided. Exposed for the store's own tests and for callers that need the same decisions.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace vrk::snapshot {

// Decides which entries of a tree a capture skips: tool and dependency folders, secrets
// (environment files by name and the pipeline's own environment files), editor and log litter.
// A skipped folder is skipped with everything in it.
class IgnoreRules {
 public:
  explicit IgnoreRules(const std::vector<std::string>& envFiles);
  // `rel` is the entry's path relative to the captured folder with forward slashes.
  bool shouldIgnore(std::string_view rel, bool isDir) const;

 private:
  std::set<std::string, std::less<>> envFiles_;
};

// "binary" when the leading bytes (up to 32 KiB) of a file hold a zero byte, are not valid UTF-8
// (a character cut at the end of the window counts) or start with an executable or image/archive
// signature; otherwise "text". An empty file is text.
std::string classifyKind(std::string_view head);

// The id of a manual snapshot: its UTC creation time as YYYYMMDD-HHMMSS.nnnnnnnnn, so that ids sort
// in time order.
std::string manualID(Time t);

}  // namespace vrk::snapshot
