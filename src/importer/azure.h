// The Azure Pipelines reader's parts that tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace vrk::importer {

// A value without its trailing comment: outside quoted stretches, a "#" at the very start or
// right after a space or tab ends the value; the rest is trimmed.
std::string yamlPlainValue(std::string_view value);

}  // namespace vrk::importer
