// Path rules for every pipeline field that names a project path. They are purely lexical so that
// validation gives the same answer on any machine, whatever exists on disk.
#include "pipeline/pathrules.h"

#include <algorithm>

#include "base/paths.h"
#include "base/text.h"

namespace vrk::pipeline {

namespace {

constexpr std::string_view kStorageDir = ".mirvek-ci";

std::string forwardSlashes(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string CleanPipelinePath(std::string_view p) { return CleanPath(forwardSlashes(p)); }

bool isExcludedHashPath(std::string_view p) {
  std::string s = forwardSlashes(p);
  std::string_view name = s;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  return name == ".env" || name == ".env.local" || StartsWith(name, ".env.");
}

std::string isUnsafeArtifactPath(std::string_view p) {
  std::string s = forwardSlashes(p);
  // A drive letter counts as absolute only with a separator after the colon; "C:out" is relative
  // to the drive's current folder and is judged like any other relative path.
  if (StartsWith(s, "/") || (s.size() > 2 && s[1] == ':' && s[2] == '/' && isAsciiLetter(s[0]))) {
    return "absolute";
  }
  std::string cleaned = CleanPath(s);
  std::string_view c = cleaned;
  if (c == kStorageDir || (StartsWith(c, kStorageDir) && c.size() > kStorageDir.size() &&
                           c[kStorageDir.size()] == '/')) {
    return "storage";
  }
  if (c == ".." || StartsWith(c, "../")) return "parent";
  return "";
}

std::optional<Error> validateArtifactPath(std::string_view p) {
  std::string_view trimmed = TrimSpace(p);
  if (trimmed.empty()) return Error("path is required");
  if (isExcludedHashPath(CleanPipelinePath(trimmed))) {
    return Error("path " + Quote(p) + " is not allowed because env files may contain secrets");
  }
  std::string kind = isUnsafeArtifactPath(trimmed);
  if (kind == "parent") return Error("path " + Quote(p) + " cannot escape the project root");
  if (kind == "storage") return Error("path " + Quote(p) + " cannot collect .mirvek-ci");
  if (kind == "absolute") return Error("path " + Quote(p) + " must be relative");
  return std::nullopt;
}

}  // namespace vrk::pipeline
