// Where a cache path lies in the project, and which texts and files a cache must never touch.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "engine/cache.h"
#include "pipeline/envfiles.h"
#include "pipeline/params.h"
#include "pipeline/pathrules.h"

namespace vrk::engine {

namespace {

const char* const kSecretMessage = "secret value cannot be used in cache key or cache path";

std::unexpected<Error> unsafePath(const std::string& path) {
  return Fail("cache path " + Quote(path) + " is unsafe");
}

// ENOENT keeps its own error kind, so a caller can tell a missing path from any other failure.
Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
}

// Resolves every link in the path, the last component included, so the path must exist; a missing
// one comes back as NotExist.
Result<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return Fail(sysError("realpath", p, errno));
  return std::string(buf);
}

}  // namespace

// Matches by substring, so a secret embedded in longer text counts too. Empty values are skipped
// because every text contains the empty string. A null pipeline leaves only the environment to
// check.
bool cacheContainsSensitiveValue(std::string_view text, const pipeline::StringMap& env,
                                 const pipeline::Pipeline* p) {
  for (const auto& [name, value] : env) {
    if (!value.empty() && pipeline::IsSensitiveName(name) && Contains(text, value)) return true;
  }
  if (p != nullptr) {
    for (const std::string& value : pipeline::SecretParameterValues(*p)) {
      if (!value.empty() && Contains(text, value)) return true;
    }
  }
  return false;
}

bool isProtectedProjectPath(std::string_view projectRel, const std::vector<std::string>& envFiles) {
  return pipeline::isUnsafeArtifactPath(projectRel) == "storage" ||
         pipeline::IsEnvFilePath(projectRel, envFiles);
}

Result<CacheTarget> safeCacheTarget(const std::string& workDir, const std::string& stepDir,
                                    const std::string& path,
                                    const std::vector<std::string>& envFiles) {
  // Backslashes are turned first so that "\x" and "..\x" meet the same tests as "/x" and "../x".
  // The ".." test is plain text search, so a name like "a..b" is refused as well.
  std::string slashed = ReplaceAll(path, "\\", "/");
  if (TrimSpace(path).empty() || StartsWith(slashed, "/") || Contains(slashed, "..")) {
    return unsafePath(path);
  }
  std::string cleaned = CleanPath(slashed);
  // An early check on the path as written, relative to the step folder and without the env file
  // list; the resolved, project-relative path is checked again below.
  if (pipeline::isUnsafeArtifactPath(cleaned) == "storage" ||
      pipeline::IsEnvFilePath(cleaned, {})) {
    return Fail(kSecretMessage);
  }

  CacheTarget target;
  target.path = JoinPath(stepDir.empty() ? "." : stepDir, cleaned);
  auto absWork = AbsolutePath(workDir.empty() ? "." : workDir);
  if (!absWork) return Fail(absWork.error());
  auto absTarget = AbsolutePath(target.path);
  if (!absTarget) return Fail(absTarget.error());
  if (!RelativeInside(*absWork, *absTarget)) return unsafePath(path);

  // Lexically inside is not enough: a parent folder may be a link that leads elsewhere.
  auto realWork = realPath(*absWork);
  if (!realWork) return Fail(realWork.error());
  std::string real = *realWork;
  // Only the parent is resolved, so a link in the last place stays unresolved for
  // resolveSaveSource. With work folder /p and path "a/b", a link /p/a to /p/c gives /p/c/b and
  // projectRel "c/b", while a link to /tmp gives /tmp/b and is refused. The work folder itself is
  // exempt because its parent lies outside.
  if (*absTarget != *absWork) {
    auto parent = RealPathOfExisting(DirName(*absTarget));
    if (!parent) return Fail(parent.error());
    real = JoinPath(*parent, BaseName(*absTarget));
  }
  auto rel = RelativeInside(*realWork, real);
  if (!rel) return unsafePath(path);
  if (isProtectedProjectPath(*rel, envFiles)) return Fail(kSecretMessage);
  target.projectRel = *rel;
  return target;
}

// Covers the last component that safeCacheTarget left unresolved: a link is followed, and what it
// leads to must pass the same inside-the-project and protected-path checks.
Result<CacheTarget> resolveSaveSource(const std::string& workDir, const CacheTarget& target,
                                      const std::string& path,
                                      const std::vector<std::string>& envFiles) {
  struct stat st {};
  if (::lstat(target.path.c_str(), &st) != 0) return Fail(sysError("lstat", target.path, errno));
  if (!S_ISLNK(st.st_mode)) return target;
  auto real = realPath(target.path);
  if (!real) return Fail(real.error());
  auto realWork = realPath(workDir.empty() ? "." : workDir);
  if (!realWork) return Fail(realWork.error());
  auto rel = RelativeInside(*realWork, *real);
  if (!rel) return unsafePath(path);
  if (isProtectedProjectPath(*rel, envFiles)) return Fail(kSecretMessage);
  // Both fields now describe the link's destination, not the link.
  return CacheTarget{*real, *rel};
}

}  // namespace vrk::engine
