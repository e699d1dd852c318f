// The one-pass, fixed-indentation reader of the pipeline file dialect.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

// Schema detection on the raw bytes: the tag and whether it was implicit, or the
// "Unsupported pipeline schema %q." error.
struct SchemaInfo {
  std::string schema;
  bool implicit = false;
};
Result<SchemaInfo> detectSchema(std::string_view data);

// Reads the whole text into a pipeline; errors begin "line <n>: ". Lines that are read but
// probably not as meant (a list item no rule takes, a single-quoted value that keeps its quotes)
// are appended to `warnings` when given, in line order.
Result<Pipeline> parseYAML(std::string_view text, std::vector<Diagnostic>* warnings = nullptr);

std::string foldBlockScalar(const std::vector<std::string>& lines);
std::string valueAfterColon(std::string_view text);
bool isPlainNonStringYAMLValue(std::string_view value);
// Unquoting of a trimmed value (double-quoted with escapes, back-quoted, one-character
// single-quoted); anything else is returned exactly as written.
std::string unquoteValue(std::string_view value);

// The line up to its first "#" outside single- or double-quoted runs (the whole line when there
// is none). Shared by schema detection and the reader so both agree on what a comment is.
std::string_view cutComment(std::string_view line);
// Number of leading space characters; a tab or any other character ends the count.
size_t leadingSpaces(std::string_view line);

}  // namespace vrk::pipeline
