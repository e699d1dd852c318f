// One reader per source system; Analyze calls the one matching the requested system.
// Each fills the neutral document and adds its diagnostics to `result` (see importer/import.h).
#pragma once

#include <string_view>

#include "importer/model.h"
#include "importer/yaml_tree.h"

namespace vrk::importer {

// GitHub and Azure definitions arrive as the YAML tree the frame already read (and checked for
// anchors and aliases).
document parseGitHub(const yaml::Node& root, Result& result);
document parseAzure(const yaml::Node& root, Result& result);
document parseJenkins(std::string_view text, Result& result);

}  // namespace vrk::importer
