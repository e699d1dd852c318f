// Which entries of a working tree a capture tracks, and how a file's kind is decided.
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "pipeline/pathrules.h"
#include "snapshot/capture.h"

namespace vrk::snapshot {

namespace {

// The match is exact and covers one name, so a folder `build` is skipped at whatever depth it
// sits, while `Build` or `build2` is kept.
bool isSkippedFolderName(std::string_view base) {
  static constexpr std::string_view kNames[] = {".git",   ".mirvek-ci", "node_modules", "vendor",
                                                "target", "dist",       "build"};
  for (std::string_view n : kNames) {
    if (base == n) return true;
  }
  return false;
}

}  // namespace

IgnoreRules::IgnoreRules(const std::vector<std::string>& envFiles) {
  // Stored in cleaned form because shouldIgnore looks up a cleaned path by exact string.
  for (const std::string& f : envFiles) envFiles_.insert(pipeline::CleanPipelinePath(f));
}

bool IgnoreRules::shouldIgnore(std::string_view rel, bool isDir) const {
  std::string base = BaseName(rel);
  if (isDir && isSkippedFolderName(base)) return true;
  // Secrets and platform litter, by exact (case-sensitive) name.
  if (base == ".DS_Store" || base == "vrk.exe" || pipeline::isExcludedHashPath(base)) return true;
  // Compared by whole relative path, so a file of the same name in another folder is not caught
  // here.
  if (!envFiles_.empty() && envFiles_.contains(CleanPath(rel))) return true;
  std::string lower = ToLower(base);
  return EndsWith(lower, ".log") || EndsWith(lower, ".tmp") || EndsWith(lower, ".temp") ||
         EndsWith(lower, "~");
}

std::string classifyKind(std::string_view head) {
  if (head.empty()) return "text";
  if (std::memchr(head.data(), 0, head.size()) != nullptr) return "binary";
  static constexpr std::string_view kSignatures[] = {
      "MZ", "\x89PNG", "\xFF\xD8\xFF", "PK\x03\x04", "GIF8"};
  for (std::string_view sig : kSignatures) {
    if (StartsWith(head, sig)) return "binary";
  }
  // This test comes last because "MZ", "PK\x03\x04" and "GIF8" are valid UTF-8 and would pass it.
  return IsValidUtf8(head) ? "text" : "binary";
}

std::string manualID(Time t) {
  auto sinceEpoch = t.time_since_epoch();
  // Floor rounds down even before the epoch, so the remainder is never negative: -0.25 s gives -1
  // s and 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - secs).count();
  // Zero padding keeps text order equal to time order: 5 ms becomes .005000000.
  return fmt::format("{}.{:09d}", FormatCompactUTC(t), nanos);
}

}  // namespace vrk::snapshot
