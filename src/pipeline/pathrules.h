// The path rules every pipeline field that names a project path goes through. None touches disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vrk::pipeline {

// Backslashes become forward slashes, then lexical cleaning (base CleanPath).
std::string CleanPipelinePath(std::string_view p);
// The last element is ".env" or ".env.local", or starts with ".env." (case-sensitive).
bool isExcludedHashPath(std::string_view p);
// "" when safe, else "absolute", "storage" or "parent".
std::string isUnsafeArtifactPath(std::string_view p);
// "path is required", "path %q is not allowed because env files may contain secrets",
// "path %q cannot escape the project root", "path %q cannot collect .mirvek-ci",
// "path %q must be relative".
std::optional<Error> validateArtifactPath(std::string_view p);

}  // namespace vrk::pipeline
