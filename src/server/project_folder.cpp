// The rule for folders the registry may hold: a project folder is read, written and (for managed
// projects) removed by the server, so it must never be the file-system root, a system folder, the
// home folder itself, or a place reached through a symbolic link that leads somewhere else.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>

#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "server/registry.h"

namespace vrk::server {

namespace {

// The first element of an absolute, clean path ("etc" for /etc/x), empty for "/".
std::string_view topFolder(std::string_view path) {
  std::string_view rest = path.substr(1);
  return rest.substr(0, rest.find('/'));
}

bool isSystemTop(std::string_view top) {
  for (std::string_view t : {"etc", "usr", "bin", "sbin", "boot", "dev", "proc", "sys", "var", "root"}) {
    if (top == t) return true;
  }
  // lib, lib32, lib64, libx32 and whatever else a distribution puts there
  return top.starts_with("lib");
}

bool strictlyInside(const std::string& root, const std::string& inner) {
  auto rel = RelativeInside(root, inner);
  return rel && *rel != ".";
}

std::optional<std::string> realOf(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Why a path (absolute, clean, lexical or real) may not be a project folder, given the home
// folder in the same form.
std::optional<std::string> placeProblem(const std::string& path, const std::string& home) {
  if (path == "/") return "it is the file-system root";
  if (!home.empty() && path == home) return "it is the home folder itself";
  // Below the home folder everything is the user's own, even when the home lies below /var or is
  // /root.
  if (!home.empty() && strictlyInside(home, path)) return std::nullopt;
  if (isSystemTop(topFolder(path))) return "it is a system folder";
  return std::nullopt;
}

// The first symbolic link on the way to `path` that leads out of the folder holding it (or
// nowhere), as a problem text.
std::optional<std::string> linkProblem(const std::string& path) {
  std::string prefix;
  for (const std::string& part : Split(std::string_view(path).substr(1), "/")) {
    const std::string parent = prefix.empty() ? "/" : prefix;
    prefix += "/" + part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) return std::nullopt;  // the rest does not exist yet
    if (!S_ISLNK(st.st_mode)) continue;
    auto target = realOf(prefix);
    auto parentReal = realOf(parent);
    if (!target || !parentReal) return "it leads through the symbolic link " + prefix + ", which leads nowhere";
    if (!RelativeInside(*parentReal, *target)) {
      return "it leads through the symbolic link " + prefix + " to " + *target + ", outside " + parent;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> UnsafeProjectFolder(std::string_view path, std::string_view home) {
  const std::string lexical = CleanPath(path);
  if (!lexical.starts_with('/')) return "it is not an absolute path";
  const std::string homeLexical = home.empty() ? std::string() : CleanPath(home);
  if (auto why = placeProblem(lexical, homeLexical)) return why;
  if (auto why = linkProblem(lexical)) return why;
  // The place it really is must pass too: a link that stays inside its folder may still lead to
  // a home reached another way, say.
  auto real = RealPathOfExisting(lexical);
  if (!real) return "its real path cannot be found: " + real.error().message();
  std::string homeReal = homeLexical;
  if (!homeLexical.empty()) {
    if (auto r = RealPathOfExisting(homeLexical)) homeReal = *r;
  }
  return placeProblem(*real, homeReal);
}

}  // namespace vrk::server
