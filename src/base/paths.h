// Lexical path rules on '/'-separated paths, and glob element matching.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vrk {

// Collapses repeated separators, drops "." elements, folds "x/..", keeps leading ".." of relative
// paths, drops ".." right after the root, drops a trailing separator; empty gives ".".
std::string CleanPath(std::string_view p);
// Joins with "/" and cleans; empty elements are skipped.
std::string JoinPath(std::string_view a, std::string_view b);
// Directory part ("." for a bare name), last element.
std::string DirName(std::string_view p);
std::string BaseName(std::string_view p);
// Matches one path against a glob: '*' any run except '/', '?' one such character, '[...]' classes
// with ranges and '^' negation, '\' escapes. An unclosed or empty class is a bad-pattern error.
Result<bool> GlobMatch(std::string_view pattern, std::string_view name);

}  // namespace vrk
