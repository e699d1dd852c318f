// One reader per source system; Analyze calls the one matching the requested system.
// Each fills the neutral document and adds its diagnostics to `result` (see importer/import.h).
#pragma once

#include <string_view>

#include "importer/model.h"

namespace vrk::importer {

document parseGitHub(std::string_view text, Result& result);
document parseAzure(std::string_view text, Result& result);
document parseJenkins(std::string_view text, Result& result);

}  // namespace vrk::importer
