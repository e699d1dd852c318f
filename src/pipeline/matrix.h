// Matrix expansion: one job per variant, in file order, with needs rewritten; and the
// substitution of ${matrix.<name>} references for a job.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

// Expansion copies the matrix job once per variant and multiplies the needs of its dependants, so
// validation refuses matrices above this many variants (repeated variant lines count each time).
inline constexpr size_t kMaxMatrixVariants = 256;

// Rewrites every stage's job list in place.
void ExpandMatrix(Pipeline& p);
Result<std::string> SubstituteMatrix(std::string_view text, const Job& job);

// The names the matrix job will have after expansion ("build[dev]", ...), each once, in variant
// order; empty for a job that is not expanded.
std::vector<std::string> ExpandedJobNames(const Job& job);

// Variables that every variant of the strategy defines.
std::set<std::string> commonMatrixVariables(const Strategy& s);
// SubstituteMatrix with the common variables of a still-folded matrix job computed once by the
// caller (validation checks many texts of the same job).
Result<std::string> substituteMatrixWith(std::string_view text, const Job& job,
                                         const std::set<std::string>& common);

}  // namespace vrk::pipeline
