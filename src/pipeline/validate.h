// Validation of a parsed pipeline (before matrix expansion) against a base directory. Every
// problem becomes one message, in a fixed order; the result is a validation error or none.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

// An empty baseDir skips every check that looks at the disk.
std::optional<Error> validate(const Pipeline& p, const std::string& baseDir);

}  // namespace vrk::pipeline
