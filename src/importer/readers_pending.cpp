// Stand-ins until the Azure Pipelines and Jenkins readers exist; delete this file when they land.
#include "importer/import.h"
#include "importer/readers.h"

namespace vrk::importer {

__attribute__((weak)) document parseAzure(std::string_view, Result& result) {
  failure(result, "invalid_source_system", "Unknown source system.");
  return {};
}

__attribute__((weak)) document parseJenkins(std::string_view, Result& result) {
  failure(result, "invalid_source_system", "Unknown source system.");
  return {};
}

}  // namespace vrk::importer
