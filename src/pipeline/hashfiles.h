// hashFiles(...) expressions: pattern parsing, safety checks and the digest over matching files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

Result<std::vector<std::string>> parseHashFilesArgs(std::string_view inner);
std::optional<Error> ValidateHashPattern(std::string_view pattern);
// Digest text over the files of p.BaseDir matching the patterns.
Result<std::string> HashFiles(const Pipeline& p, const std::vector<std::string>& patterns);
Result<bool> globMatch(std::string_view pattern, std::string_view relPath);

}  // namespace vrk::pipeline
