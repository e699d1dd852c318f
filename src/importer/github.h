// The GitHub Actions reader's parts that tests reach directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "importer/model.h"

namespace vrk::importer {

// Diagnostics for the action named by a `uses` value; the step is never changed.
void handleAction(std::string_view uses, const nstep& step, Result& r, int64_t line);
// Review warnings for GitHub-only constructs inside a run text.
void githubRuntimeDiagnostics(std::string_view run, const std::string& job, int64_t line,
                              Result& r);

}  // namespace vrk::importer
