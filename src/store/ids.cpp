/*
 * Checks ids against fixed text shapes and maps a build id to the paths of its run, which also
 * decides what may be deleted. The small parsers share a cursor, `at`, that moves forward only
 * when a piece matches, so a whole shape is a chain of calls joined by `&&`. Paths are built only
 * after the id has passed, and removal compares its target with those same paths.
 */
#include "store/ids.h"

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"

namespace vrk::store {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// `n` digits at `at`, advancing past them.
bool digits(std::string_view s, size_t& at, size_t n) {
  // The subtraction cannot wrap, because the cursor never passes the end of the text.
  if (s.size() - at < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (!isDigit(s[at + i])) return false;
  }
  at += n;
  return true;
}

// At least three digits at `at` (positions are written with three digits, more when needed), at
// most ten: no record has that many stages, jobs or steps.
bool position(std::string_view s, size_t& at) {
  // Counts the whole run of digits before judging it, so eleven digits are refused instead of
  // being read as ten and a remainder.
  size_t n = 0;
  while (at + n < s.size() && isDigit(s[at + n])) ++n;
  if (n < 3 || n > 10) return false;
  at += n;
  return true;
}

bool literal(std::string_view s, size_t& at, std::string_view word) {
  if (s.substr(at, word.size()) != word) return false;
  at += word.size();
  return true;
}

bool isBuildID(std::string_view id) {
  size_t at = 0;
  // 8 + 1 + 6 + 1 + 9 = 25, so the length test rules out trailing characters. Only the shape
  // counts; month 99 would pass.
  return id.size() == 25 && digits(id, at, 8) && literal(id, at, "-") && digits(id, at, 6) &&
         literal(id, at, ".") && digits(id, at, 9);
}

bool isNodeID(std::string_view id) {
  size_t at = 0;
  if (!literal(id, at, "stage-") || !position(id, at)) return false;
  // An id may end after any complete level: "stage-000-job-001" returns true on the second turn,
  // while "stage-000-step-001" fails because a job must come first.
  for (std::string_view part : {"-job-", "-step-"}) {
    if (at == id.size()) return true;
    if (!literal(id, at, part) || !position(id, at)) return false;
  }
  return at == id.size();
}

bool isSlug(std::string_view id) {
  if (id.empty() || id.front() == '-' || id.back() == '-') return false;
  char previous = 0;
  for (char c : id) {
    // Remembering the previous character refuses a double hyphen, as in "a--b".
    const bool ok = (c >= 'a' && c <= 'z') || isDigit(c) || (c == '-' && previous != '-');
    if (!ok) return false;
    previous = c;
  }
  return true;
}

Error invalidBuildID() { return Error("invalid build id"); }

}  // namespace

bool HasIDShape(IDShape shape, std::string_view id) {
  switch (shape) {
    case IDShape::Build:
      return isBuildID(id);
    case IDShape::BuildOrLatest:
      return id == "latest" || isBuildID(id);
    case IDShape::BuildReference:
      return id == "latest" || id == "latest-success" || id == "latest-failed" || isBuildID(id);
    case IDShape::Node:
      return isNodeID(id);
    case IDShape::Slug:
      return isSlug(id);
  }
  // Reached only by a value outside the enumerators, which matches no id.
  return false;
}

Result<RunFiles> RunFilesOf(const Store& st, std::string_view id) {
  if (!isBuildID(id)) return Fail(invalidBuildID());
  const std::string name(id);
  RunFiles f;
  f.Record = st.BuildPath(name);
  f.Log = JoinPath(st.LogsDir(), name + ".log");
  f.Snapshot = JoinPath(st.SnapshotsDir(), name + ".json");
  f.Artifacts = JoinPath(st.ArtifactsDir(), name);
  f.NodeLogs = JoinPath(JoinPath(st.LogsDir(), "nodes"), name);
  return f;
}

Status RemoveRunFile(const Store& st, std::string_view id, const std::string& path) {
  auto files = RunFilesOf(st, id);
  if (!files) return Fail(files.error());
  // Both sides are cleaned before comparing, so another spelling of the same path still matches.
  const std::string wanted = CleanPath(path);
  // A NUL would end the path early in C file calls, so the path compared and the path removed
  // could differ.
  bool own = path.find('\0') == std::string::npos;
  if (own) {
    own = false;
    for (const std::string* f :
         {&files->Record, &files->Log, &files->Snapshot, &files->Artifacts, &files->NodeLogs}) {
      own = own || CleanPath(*f) == wanted;
    }
  }
  if (!own) {
    return Fail(fmt::format("refusing to remove {}: not a file of build {}", Quote(path), Quote(id)));
  }
  return RemoveAll(path);
}

}  // namespace vrk::store
