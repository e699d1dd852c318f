// The difference of one file between two snapshots (or a snapshot and the working tree): its kind,
// a whole-file replacement text, a line-level diff cut into hunks with three lines of context, the
// added and deleted line counts and whether only the line endings changed. The browser's
// side-by-side view is drawn from this record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_writer.h"

namespace vrk::snapshot {

inline constexpr const char* kKindTooLarge = "too_large";
inline constexpr const char* kLineContext = "context";
inline constexpr const char* kLineDelete = "delete";
inline constexpr const char* kLineAdd = "add";
// Files above this size are never read for a difference.
inline constexpr int64_t kMaxDiffFileSize = 1048576;
// Above this many old-line by new-line cells the common-subsequence table is not built and the
// file is shown as replaced whole; bounds both memory and the quadratic time.
inline constexpr int64_t kMaxDiffCells = 4000000;
// Unchanged lines kept around each change.
inline constexpr int kHunkContext = 3;

struct DiffLine {
  std::string Type;                // "context", "delete" or "add"
  std::optional<int64_t> OldLine;  // 1-based; none for "add"
  std::optional<int64_t> NewLine;  // 1-based; none for "delete"
  std::string Content;             // without its line break

  bool operator==(const DiffLine&) const = default;
};

struct DiffHunk {
  int64_t OldStart = 0;
  int64_t OldLines = 0;
  int64_t NewStart = 0;
  int64_t NewLines = 0;
  std::vector<DiffLine> Lines;
};

struct FileDiff {
  std::string Path;  // cleaned relative path
  std::string From;
  std::string To;
  std::string Kind;  // "text", "binary" or "too_large"
  std::string Diff;  // whole-file replacement text; text files only
  int64_t Additions = 0;
  int64_t Deletions = 0;
  bool LineEndingsChanged = false;
  std::vector<DiffHunk> Hunks;
};

// The difference of `relPath` from snapshot `fromID` to snapshot `toID` in `dataDir`; the id
// "current" names the working tree at `rootDir`. The path must exist on both sides. Large or
// binary files give a record with only the kind set.
Result<FileDiff> ReadFileDiff(const std::string& dataDir, const std::string& rootDir,
                              const std::string& fromID, const std::string& toID,
                              const std::string& relPath);

struct DiffFileContent {
  std::string Content;  // empty unless the kind is "text"
  std::string Kind;
};
// Reads one side: above 1 MiB is "too_large" (not read), a zero byte makes it "binary".
Result<DiffFileContent> readDiffFile(const std::string& path);

// Drops a leading UTF-8 byte-order mark and turns CRLF and lone CR into LF.
std::string normalizeText(std::string_view data);

struct StructuredDiffResult {
  std::vector<DiffHunk> Hunks;
  int64_t Additions = 0;
  int64_t Deletions = 0;
};
StructuredDiffResult structuredDiff(std::string_view oldData, std::string_view newData);

// The unified-diff text that replaces the whole old file by the whole new one.
std::string unifiedReplacement(std::string_view path, std::string_view fromID,
                               std::string_view toID, std::string_view oldText,
                               std::string_view newText);

void WriteFileDiffJson(JsonWriter& w, const FileDiff& d);
std::string MarshalFileDiff(const FileDiff& d);

}  // namespace vrk::snapshot
