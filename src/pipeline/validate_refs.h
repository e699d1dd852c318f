// Scanning of "${<prefix>...}" references, shared by validation, matrix substitution and parameter
// substitution. Two scans exist because they disagree on nested text: the well-formed scan finds
// "${params.x}" inside "${params.${params.x}", while the catch-all scan sees one malformed match
// running from the first "${params." to the first "}".
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::pipeline {

inline constexpr std::string_view kParamsPrefix = "${params.";
inline constexpr std::string_view kMatrixPrefix = "${matrix.";

struct RefMatch {
  size_t begin = 0;        // offset of "${"
  size_t end = 0;          // one past the closing "}"
  std::string_view text;   // the whole match
  std::string_view inner;  // text between the prefix and "}"
};

// A letter or underscore followed by letters, digits or underscores.
bool isReferenceName(std::string_view s);

// Every well-formed reference prefix + name + "}", left to right without overlap.
std::vector<RefMatch> wellFormedReferences(std::string_view text, std::string_view prefix);
// Every catch-all match prefix + (anything but "}") + "}", left to right without overlap.
std::vector<RefMatch> catchAllReferences(std::string_view text, std::string_view prefix);
// The first catch-all match whose inner text is not a name, if any.
const RefMatch* firstMalformed(const std::vector<RefMatch>& all);

// Replaces each well-formed reference by what `replace` returns for its name.
std::string replaceReferences(std::string_view text, std::string_view prefix,
                              const std::function<std::string(std::string_view name)>& replace);

}  // namespace vrk::pipeline
