// Where a path really leads once symbolic links are followed, for the checks that keep a run's
// reads and writes inside its project.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace vrk {

// The absolute form of `path` (joined to the current directory when relative), cleaned.
Result<std::string> AbsolutePath(const std::string& path);

// The real form of an absolute path whose tail may not exist yet: the nearest existing ancestor
// is resolved with every symbolic link on the way, and the missing elements are appended to it
// unchanged (they cannot be links, since they do not exist).
Result<std::string> RealPathOfExisting(const std::string& absPath);

// `inner` relative to `root` (both absolute and clean): "." for the root itself, nothing when it
// lies outside.
std::optional<std::string> RelativeInside(const std::string& root, const std::string& inner);

// Where `path` really lies relative to the real `root`: every existing element of it is resolved,
// a symbolic link included, so a link anywhere on the way that leads out of the root is seen.
// Nothing when it leads outside. Errors only for a root or path that cannot be resolved.
Result<std::optional<std::string>> RealRelativePath(const std::string& root,
                                                   const std::string& path);

}  // namespace vrk
