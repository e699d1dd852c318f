// Environment files listed by a pipeline: loaded at load time, never shown, hashed, cached or
// collected.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

// Fills p.EnvFileValues from p.EnvFiles resolved against baseDir.
Status LoadEnvFiles(Pipeline& p, const std::string& baseDir);
Result<StringMap> ReadEnvFile(const std::string& diskPath, const std::string& listedPath);
std::optional<Error> ValidateEnvFilePath(std::string_view listed);
// True when the project-relative path is an environment file by name or listed in envFiles.
bool IsEnvFilePath(std::string_view path, const std::vector<std::string>& envFiles);

}  // namespace vrk::pipeline
