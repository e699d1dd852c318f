// Line-level differences of one file between two snapshots.
#include "snapshot/file_diff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unordered_map>

#include <fmt/format.h>

#include "base/paths.h"
#include "snapshot/snapshot.h"
#include "snapshot/store_internal.h"

namespace vrk::snapshot {

namespace {

// Cuts at each LF and keeps the piece after the last one, so k breaks give k + 1 lines: "a\nb\n"
// gives "a", "b" and "", and empty text gives one empty line. The views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

// Closes a descriptor on every way out.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Whole lines are compared many times while the table is filled; comparing small numbers that
// stand for distinct lines keeps that cheap.
std::vector<uint32_t> lineIds(const std::vector<std::string_view>& lines,
                              std::unordered_map<std::string_view, uint32_t>& ids) {
  // The caller passes one map for both files, which makes ids comparable across them: two lines
  // have the same id exactly when their text is equal. The map's keys are views too, so both texts
  // must outlive it.
  std::vector<uint32_t> out;
  out.reserve(lines.size());
  for (std::string_view l : lines) {
    // The size is read before the insertion, so new lines are numbered 0, 1, 2 and so on, and a
    // repeated line keeps the id it got first.
    auto [it, inserted] = ids.try_emplace(l, static_cast<uint32_t>(ids.size()));
    out.push_back(it->second);
  }
  return out;
}

DiffLine contextLine(int64_t oldNo, int64_t newNo, std::string_view text) {
  return DiffLine{kLineContext, oldNo, newNo, std::string(text)};
}
DiffLine deleteLine(int64_t oldNo, std::string_view text) {
  return DiffLine{kLineDelete, oldNo, std::nullopt, std::string(text)};
}
DiffLine addLine(int64_t newNo, std::string_view text) {
  return DiffLine{kLineAdd, std::nullopt, newNo, std::string(text)};
}

// Each round finds the next change, extends the hunk over changes that lie close behind it, and
// adds context on both sides. With ten context lines, one addition at index 10 and ten more
// context lines, the hunk covers indexes 7 to 13: seven lines in all, OldStart 8, OldLines 6 and
// NewLines 7.
std::vector<DiffHunk> cutHunks(const std::vector<DiffLine>& lines) {
  std::vector<DiffHunk> hunks;
  const size_t size = lines.size();
  // Lines before `pos` that are not additions (old side) and not deletions (new side).
  int64_t oldBefore = 0;
  int64_t newBefore = 0;
  size_t counted = 0;
  auto advanceCount = [&](size_t upTo) {
    for (; counted < upTo; ++counted) {
      if (lines[counted].Type != kLineAdd) ++oldBefore;
      if (lines[counted].Type != kLineDelete) ++newBefore;
    }
  };
  size_t pos = 0;
  while (true) {
    while (pos < size && lines[pos].Type == kLineContext) ++pos;
    if (pos >= size) break;
    const size_t p = pos;
    size_t q = p;
    int contextAfter = 0;
    // `q` ends on the last change of the hunk. The scan stops at the fourth context line in a row,
    // so changes three unchanged lines apart share a hunk, while a gap of four starts another.
    for (size_t k = p; k < size; ++k) {
      if (lines[k].Type != kLineContext) {
        q = k;
        contextAfter = 0;
      } else if (++contextAfter == kHunkContext + 1) {
        break;
      }
    }
    // The test keeps the unsigned subtraction from wrapping when a change lies within the first
    // three lines.
    const size_t begin = p >= static_cast<size_t>(kHunkContext) ? p - kHunkContext : 0;
    const size_t end = std::min(q + kHunkContext + 1, size);  // exclusive
    // The next hunk may start before the end of this one (shared context), so the running counts
    // are recomputed from the beginning when needed.
    if (begin < counted) {
      counted = 0;
      oldBefore = newBefore = 0;
    }
    advanceCount(begin);
    DiffHunk h;
    // The counts cover the lines before the hunk, so adding one gives the 1-based number of its
    // first line on each side.
    h.OldStart = oldBefore + 1;
    h.NewStart = newBefore + 1;
    for (size_t k = begin; k < end; ++k) {
      if (lines[k].Type != kLineAdd) ++h.OldLines;
      if (lines[k].Type != kLineDelete) ++h.NewLines;
      h.Lines.push_back(lines[k]);
    }
    hunks.push_back(std::move(h));
    // Nothing is missed by jumping here, since the lines between `q` and `end` are all context.
    pos = end;
  }
  return hunks;
}

}  // namespace

std::string normalizeText(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::string out;
  out.reserve(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (c == '\r') {
      out.push_back('\n');
      // Skips the LF of a CRLF pair so that it yields one break, not two: "a\r\nb\rc" becomes
      // "a\nb\nc".
      if (i + 1 < data.size() && data[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Compares normalized text, so files that differ only in CRLF against LF give no hunks. Line views
// refer to the two local strings, but each DiffLine copies its text, so the result stands on its
// own.
StructuredDiffResult structuredDiff(std::string_view oldData, std::string_view newData) {
  const std::string oldText = normalizeText(oldData);
  const std::string newText = normalizeText(newData);
  const auto oldLines = splitLines(oldText);
  const auto newLines = splitLines(newText);
  const size_t n = oldLines.size();
  const size_t m = newLines.size();

  StructuredDiffResult r;
  std::vector<DiffLine> emitted;
  // 2000 by 2000 lines is exactly the limit and still gets the table; 2000 by 2001 does not. In
  // this branch every line counts as deleted or added, including lines the two sides share.
  if (static_cast<int64_t>(n) * static_cast<int64_t>(m) > kMaxDiffCells) {
    DiffHunk h{1, static_cast<int64_t>(n), 1, static_cast<int64_t>(m), {}};
    h.Lines.reserve(n + m);
    for (size_t i = 0; i < n; ++i) h.Lines.push_back(deleteLine(i + 1, oldLines[i]));
    for (size_t j = 0; j < m; ++j) h.Lines.push_back(addLine(j + 1, newLines[j]));
    r.Hunks.push_back(std::move(h));
    r.Additions = static_cast<int64_t>(m);
    r.Deletions = static_cast<int64_t>(n);
    return r;
  }

  std::unordered_map<std::string_view, uint32_t> ids;
  const auto a = lineIds(oldLines, ids);
  const auto b = lineIds(newLines, ids);
  // L[i][j]: length of the longest common subsequence of old[i:] and new[j:].
  const size_t width = m + 1;
  // The extra row and column stay zero: they stand for an exhausted side and let the fill below
  // read i + 1 and j + 1 without bounds checks.
  std::vector<uint32_t> table((n + 1) * width, 0);
  auto L = [&](size_t i, size_t j) -> uint32_t& { return table[i * width + j]; };
  // Filled from the end because each cell depends on the ones below and to the right. The `i-- >
  // 0` form counts an unsigned index down to 0 without wrapping.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      L(i, j) = a[i] == b[j] ? L(i + 1, j + 1) + 1 : std::max(L(i + 1, j), L(i, j + 1));
    }
  }

  emitted.reserve(n + m);
  size_t i = 0;
  size_t j = 0;
  while (i < n || j < m) {
    // Taking a match as soon as it appears never shortens the common subsequence. Otherwise the
    // walk drops the line whose loss leaves the longer remainder.
    if (i < n && j < m && a[i] == b[j]) {
      emitted.push_back(contextLine(i + 1, j + 1, oldLines[i]));
      ++i;
      ++j;
    } else if (i < n && (j >= m || L(i + 1, j) >= L(i, j + 1))) {
      emitted.push_back(deleteLine(i + 1, oldLines[i]));
      ++r.Deletions;
      ++i;
    } else {
      emitted.push_back(addLine(j + 1, newLines[j]));
      ++r.Additions;
      ++j;
    }
  }
  if (r.Additions == 0 && r.Deletions == 0) return r;
  r.Hunks = cutHunks(emitted);
  return r;
}

// Works on the texts as given, without normalizing, so a CR before a line break stays in the
// output, unlike in the hunks.
std::string unifiedReplacement(std::string_view path, std::string_view fromID,
                               std::string_view toID, std::string_view oldText,
                               std::string_view newText) {
  auto pieces = [](std::string_view s) {
    return static_cast<int64_t>(std::count(s.begin(), s.end(), '\n')) + 1;
  };
  std::string out = fmt::format("--- {}/{}\n+++ {}/{}\n@@ -1,{} +1,{} @@\n", fromID, path, toID,
                                path, pieces(oldText), pieces(newText));
  auto body = [&out](std::string_view s, char marker) {
    if (s.ends_with('\n')) s.remove_suffix(1);
    for (std::string_view line : splitLines(s)) {
      out.push_back(marker);
      out.append(line);
      out.push_back('\n');
    }
  };
  body(oldText, '-');
  body(newText, '+');
  return out;
}

Result<DiffFileContent> readDiffFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  // Every return from here on closes the descriptor through this object.
  FdCloser closer{fd};
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(sysError("stat", path, errno));
  if (st.st_size > kMaxDiffFileSize) return DiffFileContent{"", kKindTooLarge};
  // Read at most one byte past the limit: a file that grew since the size was taken still cannot
  // make us hold more than that.
  std::string content;
  const size_t limit = static_cast<size_t>(kMaxDiffFileSize) + 1;
  content.resize(limit);
  size_t got = 0;
  // A read may deliver fewer bytes than asked, so the loop runs until end of file or a full
  // buffer, and an interrupted call is repeated.
  while (got < limit) {
    ssize_t r = ::read(fd, content.data() + got, limit - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", path, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  // Must come before the zero-byte search: the first resize filled the buffer with zeros, and any
  // left over would make a text file look binary.
  content.resize(got);
  if (content.find('\0') != std::string::npos) return DiffFileContent{"", kKindBinary};
  return DiffFileContent{std::move(content), kKindText};
}

Result<FileDiff> ReadFileDiff(const std::string& dataDirIn, const std::string& rootDirIn,
                              const std::string& fromID, const std::string& toID,
                              const std::string& relPath) {
  auto cleaned = SafeRelativePath(relPath);
  if (!cleaned) return Fail(cleaned.error());
  const std::string dataDir = dataDirIn.empty() ? std::string(kDefaultDataDir) : dataDirIn;
  const std::string rootDir = rootDirIn.empty() ? std::string(".") : rootDirIn;

  FileDiff d;
  d.Path = *cleaned;
  d.From = fromID;
  d.To = toID;

  // A current document already says when a side's content was never kept; no file is read then.
  for (const std::string* id : {&fromID, &toID}) {
    // The working tree has no stored record to consult, so its side is judged by reading the file.
    if (*id == kCurrentID) continue;
    auto s = Load(dataDir, *id);
    if (!s) return Fail(s.error());
    // Records of version 1 or lower are not consulted for this; those sides are judged by their
    // bytes below.
    if (s->Version <= 1) continue;
    for (const File& f : s->Files) {
      if (f.Path != d.Path || f.ContentStored) continue;
      // One side without content is enough to end the comparison. Any recorded kind other than
      // binary is reported as too large.
      d.Kind = f.Kind == kKindBinary ? kKindBinary : kKindTooLarge;
      return d;
    }
  }

  auto oldPath = snapshotFilePath(dataDir, rootDir, fromID, d.Path);
  if (!oldPath) return Fail(oldPath.error());
  auto newPath = snapshotFilePath(dataDir, rootDir, toID, d.Path);
  if (!newPath) return Fail(newPath.error());
  auto oldSide = readDiffFile(*oldPath);
  if (!oldSide) return Fail(oldSide.error());
  auto newSide = readDiffFile(*newPath);
  if (!newSide) return Fail(newSide.error());

  // Size is tested before binary, so a large file against a binary one is reported as too large.
  if (oldSide->Kind == kKindTooLarge || newSide->Kind == kKindTooLarge) {
    d.Kind = kKindTooLarge;
    return d;
  }
  if (oldSide->Kind == kKindBinary || newSide->Kind == kKindBinary) {
    d.Kind = kKindBinary;
    return d;
  }
  d.Kind = kKindText;
  d.Diff = unifiedReplacement(d.Path, fromID, toID, oldSide->Content, newSide->Content);
  auto sd = structuredDiff(oldSide->Content, newSide->Content);
  d.Hunks = std::move(sd.Hunks);
  d.Additions = sd.Additions;
  d.Deletions = sd.Deletions;
  // True when the raw bytes differ but the normalized texts agree: "a\r\n" against "a\n" sets it,
  // with no hunks and zero counts, while Diff still holds the full replacement text.
  d.LineEndingsChanged = oldSide->Content != newSide->Content &&
                         normalizeText(oldSide->Content) == normalizeText(newSide->Content);
  return d;
}

void WriteFileDiffJson(JsonWriter& w, const FileDiff& d) {
  w.BeginObject();
  w.Key("path").String(d.Path);
  w.Key("from").String(d.From);
  w.Key("to").String(d.To);
  w.Key("kind").String(d.Kind);
  // Readers must take a missing "diff", "lineEndingsChanged" or "hunks" key as empty or false; the
  // two counts are written even when zero.
  if (!d.Diff.empty()) w.Key("diff").String(d.Diff);
  w.Key("additions").Int(d.Additions);
  w.Key("deletions").Int(d.Deletions);
  if (d.LineEndingsChanged) w.Key("lineEndingsChanged").Bool(true);
  if (!d.Hunks.empty()) {
    w.Key("hunks").BeginArray();
    for (const DiffHunk& h : d.Hunks) {
      w.BeginObject();
      w.Key("oldStart").Int(h.OldStart);
      w.Key("oldLines").Int(h.OldLines);
      w.Key("newStart").Int(h.NewStart);
      w.Key("newLines").Int(h.NewLines);
      w.Key("lines").BeginArray();
      for (const DiffLine& l : h.Lines) {
        w.BeginObject();
        w.Key("type").String(l.Type);
        w.Key("oldLine");
        // The side a line does not exist on is written as null, so both number keys are present
        // for every line.
        if (l.OldLine) w.Int(*l.OldLine); else w.Null();
        w.Key("newLine");
        if (l.NewLine) w.Int(*l.NewLine); else w.Null();
        w.Key("content").String(l.Content);
        w.EndObject();
      }
      w.EndArray();
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

std::string MarshalFileDiff(const FileDiff& d) {
  JsonWriter w;
  WriteFileDiffJson(w, d);
  return w.Take();
}

}  // namespace vrk::snapshot
