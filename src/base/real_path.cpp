/*
 * Resolves paths through symbolic links and tells where they lie relative to a root.
 * RealRelativePath makes both paths absolute, resolves the root, which must exist, and the path,
 * whose tail may be missing, then compares the two results as text. That comparison holds only
 * because both sides are already in real form.
 */
#include "base/real_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"

namespace vrk {

namespace {

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
}

}  // namespace

Result<std::string> AbsolutePath(const std::string& path) {
  if (StartsWith(path, "/")) return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(sysError("getcwd", ".", errno));
  return CleanPath(JoinPath(buf, path.empty() ? "." : path));
}

Result<std::string> RealPathOfExisting(const std::string& absPath) {
  std::string dir = CleanPath(absPath);
  std::string rest;
  for (;;) {
    char buf[PATH_MAX];
    if (::realpath(dir.c_str(), buf) != nullptr) {
      return rest.empty() ? std::string(buf) : JoinPath(buf, rest);
    }
    // Only a missing element or a non-folder on the way lets the search move up; other failures,
    // such as denied permission, end it.
    if (errno != ENOENT && errno != ENOTDIR) return Fail(sysError("realpath", dir, errno));
    if (dir == "/") return Fail(sysError("realpath", absPath, errno));
    // If only /p exists, /p/a/b leaves rest as "b", then "a/b", and the result joins that to the
    // real form of /p.
    rest = rest.empty() ? BaseName(dir) : JoinPath(BaseName(dir), rest);
    dir = DirName(dir);
  }
}

std::optional<std::string> RelativeInside(const std::string& root, const std::string& inner) {
  if (inner == root) return std::string(".");
  // The trailing slash keeps /a/bc from counting as inside /a/b; the root "/" already ends in one.
  std::string prefix = root == "/" ? root : root + "/";
  if (!StartsWith(inner, prefix)) return std::nullopt;
  return inner.substr(prefix.size());
}

Result<std::optional<std::string>> RealRelativePath(const std::string& root,
                                                   const std::string& path) {
  auto absRoot = AbsolutePath(root);
  if (!absRoot) return Fail(absRoot.error());
  char buf[PATH_MAX];
  if (::realpath(absRoot->c_str(), buf) == nullptr) {
    return Fail(sysError("realpath", *absRoot, errno));
  }
  const std::string realRoot = buf;
  auto absPath = AbsolutePath(path);
  if (!absPath) return Fail(absPath.error());
  auto real = RealPathOfExisting(*absPath);
  if (!real) return Fail(real.error());
  return RelativeInside(realRoot, *real);
}

}  // namespace vrk
