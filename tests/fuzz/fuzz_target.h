// Shared body of the importer fuzz targets: one call of Analyze for a source system, plus the
// invariants every result must keep whatever the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "importer/import.h"

namespace vrk::fuzz {

inline void analyzeOnce(std::string_view system, const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  importer::Result r = importer::Analyze(system, text);
  // A valid result has generated text and no error; the JSON form is always written.
  if (r.Valid && (!r.Errors.empty() || r.YAML.empty())) std::abort();
  if (r.SourceSystem != system) std::abort();
  size_t held = r.Converted.size() + r.Warnings.size() + r.Unsupported.size();
  if (held > 2000) std::abort();
  if (importer::ResultJson(r).empty()) std::abort();
}

}  // namespace vrk::fuzz
