// The import frame: turns a foreign CI definition into our own pipeline text plus an itemised
// account (Result) of what was converted, what needs review and what was left out.
//
// How a reader plugs in: each source system has one reader function declared in
// importer/readers.h with the signature
//     document parseXxx(std::string_view text, Result& result);
// It scans the text (no full YAML/Groovy parser), fills and returns the neutral `document`
// (importer/model.h), and reports every finding through `add(result, diag(...))` below (set
// SourcePath / SuggestedAction on the Diagnostic before adding when needed). A reader never
// throws and never sets result.Valid; on a fatal problem it may return
// `documentFailure(result, code, message)`. Analyze routes the source system name to its reader
// (see Analyze in import.cpp); the frame then cleans the document, checks the counts, emits
// the text and has our own reader and validator check it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "importer/model.h"

namespace vrk::importer {

// The whole analysis. Pure: never throws, never writes a file; every problem is a diagnostic.
Result Analyze(std::string_view sourceSystem, std::string_view text);

// The Result as JSON in the system's style (no trailing newline).
std::string ResultJson(const Result& r);

// ---- helpers for the readers ----

// Appends d to the list of its severity, unless the result already holds 2,000 diagnostics
// (then it is dropped silently). Unknown severities are dropped.
void add(Result& r, Diagnostic d);
// A diagnostic with an empty path, no suggested action and the given line (0 for none).
Diagnostic diag(std::string_view severity, std::string_view code, std::string_view feature,
                std::string_view message, int64_t line);
// Marks the result invalid and appends an error (feature "source", no line) outside the limit.
void failure(Result& r, std::string_view code, std::string_view message);
// Adds an error with feature "pipeline" through add() and returns an empty document.
document documentFailure(Result& r, std::string_view code, std::string_view message);

// A key line split at its first ":"; value trimmed and unquoted.
struct KeyValue {
  std::string key;
  std::string value;
  bool isKey = false;
};
KeyValue kv(std::string_view line);
// Trims, then decodes a quoted literal; on failure only the outer quotes are removed.
std::string unquote(std::string_view s);
// Job/stage names: keep [A-Za-z0-9._-], other bytes become "-", ends trimmed of "-._",
// empty gives "item".
std::string norm(std::string_view s);
// "[a, b]" or "a" into normalised names.
std::vector<std::string> parseList(std::string_view s);
// Number of leading spaces (tabs do not count).
size_t indentation(std::string_view line);

// Reads a "|" or ">" block scalar that follows the key line at `index`. Returns the value
// unchanged (and leaves index) when it is no block indicator; otherwise the block's text, and
// `index` becomes the last line taken.
std::string yamlScalar(const std::vector<std::string_view>& lines, size_t& index,
                       size_t keyIndent, std::string_view value);
// Splits at line feeds (the pieces keep any carriage return).
std::vector<std::string_view> splitLines(std::string_view text);

// A step timeout given in whole minutes as our duration ("30m"); empty when the text is not a
// whole number from 1 to 43,200 (30 days, our limit).
std::string minutesTimeout(std::string_view minutes);
// The report for a step left out because its condition has no equivalent here (leaving it in
// would run it where the source would not).
Diagnostic conditionLeftOut(std::string_view code, int64_t line);

// A matrix variant's name from its values ("8-pom_xml"), as our dialect accepts it; `index`
// (from 0) names a variant whose values give no usable name.
std::string matrixVariantName(const Pairs& combo, size_t index);

// ---- the frame's own steps ----
void normalizeDocument(document& doc, Result& r);
std::string emit(const document& doc);
Summary summarize(const document& doc);
std::string quote(std::string_view s);

}  // namespace vrk::importer
