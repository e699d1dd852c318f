// Names and paths of the snapshot store, and the checks that keep caller-supplied ids and file
// paths inside it.
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "snapshot/snapshot.h"
#include "snapshot/store_internal.h"

namespace vrk::snapshot {

namespace {

// Builds the store's paths under a data directory, where an empty one means the default, and
// decides whether an id or a relative path may be used there. ValidID and SafeRelativePath look at
// the text alone; containedPath also asks the file system, so the path it is given must exist.
// Refused paths carry one fixed message, by which IsUnsafeRelativePath tells them from other
// errors.
std::string dataDirOrDefault(const std::string& dataDir) {
  return dataDir.empty() ? std::string(kDefaultDataDir) : dataDir;
}

bool isAlnum(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The views point into p, which must outlive them. Empty elements are kept, the last one included
// thanks to <=: a//b gives a, an empty one and b, and a/ ends in an empty one.
std::vector<std::string_view> elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Lexical relative path from `base` to `target` (both cleaned, both absolute or both relative).
// Empty when it cannot be computed.
std::string relativeTo(const std::string& base, const std::string& target) {
  bool baseAbs = StartsWith(base, "/");
  if (baseAbs != StartsWith(target, "/")) return "";
  auto split = [](const std::string& p) {
    std::vector<std::string_view> parts;
    for (std::string_view e : elements(p)) {
      if (!e.empty() && e != ".") parts.push_back(e);
    }
    return parts;
  };
  auto b = split(base);
  auto t = split(target);
  size_t common = 0;
  while (common < b.size() && common < t.size() && b[common] == t[common]) ++common;
  // A relative base that still has ".." left after the common part cannot be climbed out of.
  for (size_t i = common; i < b.size(); ++i) {
    if (b[i] == "..") return "";
  }
  std::string out;
  // From /a/b to /a/c/d one element is common: the b left over gives .., the rest of the target
  // follows, and the result is ../c/d.
  for (size_t i = common; i < b.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < t.size(); ++i) {
    if (!out.empty()) out += "/";
    out += t[i];
  }
  return out.empty() ? "." : out;
}

// Works on whole elements, so /database is outside /data (../database), while a file named ..x in
// the root counts as inside. A path that cannot be computed counts as leaving.
bool leavesRoot(const std::string& root, const std::string& path) {
  std::string rel = relativeTo(CleanPath(root), CleanPath(path));
  return rel.empty() || rel == ".." || StartsWith(rel, "../");
}

Result<std::string> resolve(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Fail(sysError("resolve", path, errno));
  return std::string(buf);
}

}  // namespace

std::string SnapshotsDir(const std::string& dataDir) {
  return JoinPath(dataDirOrDefault(dataDir), kSnapshotsDirName);
}

std::string ContentDir(const std::string& dataDir) {
  return JoinPath(dataDirOrDefault(dataDir), kContentDirName);
}

std::string DocumentPath(const std::string& dataDir, const std::string& id) {
  return JoinPath(SnapshotsDir(dataDir), id + ".json");
}

bool ValidID(std::string_view id) {
  // The first character must be a letter or digit, which rules out hidden names and a leading
  // dash; slashes fail in the loop.
  if (id.empty() || id.size() > 128 || !isAlnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  // Ids come from users and become file names: anything that reads like a parent reference is
  // refused outright, even where it could not escape.
  return id.find("..") == std::string_view::npos;
}

Error ErrUnsafeRelativePath() { return Error(kUnsafeRelativePathMessage); }

// Walks the causes, so a refusal wrapped in other errors is still found.
bool IsUnsafeRelativePath(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == kUnsafeRelativePathMessage) return true;
  }
  return false;
}

Result<std::string> SafeRelativePath(std::string_view input) {
  std::string_view trimmed = TrimSpace(input);
  // A NUL would cut the path short once it reaches a C call such as realpath.
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos) {
    return Fail(ErrUnsafeRelativePath());
  }
  // Done before the checks, so that ..\x is judged as ../x.
  std::string p = ReplaceAll(trimmed, "\\", "/");
  bool drivePrefix = p.size() >= 2 && p[1] == ':' &&
                     ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
  if (StartsWith(p, "/") || drivePrefix) return Fail(ErrUnsafeRelativePath());
  std::string cleaned = CleanPath(p);
  if (cleaned == "." || cleaned == ".." || StartsWith(cleaned, "../")) {
    return Fail(ErrUnsafeRelativePath());
  }
  // Refuses a colon in any element, not only after a drive letter.
  for (std::string_view e : elements(cleaned)) {
    if (e.empty() || e == "." || e == ".." || e.find(':') != std::string_view::npos) {
      return Fail(ErrUnsafeRelativePath());
    }
  }
  return cleaned;
}

Result<std::string> containedPath(const std::string& root, const std::string& rel) {
  std::string joined = JoinPath(root, rel);
  if (leavesRoot(root, joined)) return Fail(ErrUnsafeRelativePath());
  // The root is resolved too: it may be a link itself, and a resolved path would then seem to lie
  // outside the unresolved root. realpath fails on empty text, hence the dot.
  auto realRoot = resolve(root.empty() ? std::string(".") : root);
  if (!realRoot) return Fail(realRoot.error());
  auto realPath = resolve(joined);
  if (!realPath) return Fail(realPath.error());
  if (leavesRoot(*realRoot, *realPath)) return Fail(ErrUnsafeRelativePath());
  return joined;
}

}  // namespace vrk::snapshot
