// Matrix expansion: one job per variant, in file order, with needs rewritten.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

void ExpandMatrix(Pipeline& p);
Result<std::string> SubstituteMatrix(std::string_view text, const Job& job);

}  // namespace vrk::pipeline
