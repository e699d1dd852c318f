// Validation of a parsed pipeline (before matrix expansion) against a base directory. Every
// problem becomes one message, in a fixed order; the result is a validation error or none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

// Upper bounds of a step's retries and timeout. Far above any real use, and low enough that
// attempt counts and deadlines computed from them cannot overflow.
inline constexpr int64_t kMaxStepRetries = 1000;
inline constexpr std::chrono::hours kMaxStepTimeout{30 * 24};

// An empty baseDir skips every check that looks at the disk.
std::optional<Error> validate(const Pipeline& p, const std::string& baseDir);

}  // namespace vrk::pipeline
