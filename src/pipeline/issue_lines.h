// Where in a definition text a validation issue points. Reader errors carry their line already;
// the rules that check the loaded model name a place instead ("stage[0] \"build\" job[1]
// \"test\" step[0]", "parameter \"target\"", "job \"x\"", "env file \".env\""), and the editor
// needs a line to jump to. The place is found again in the text by its structure.
#pragma once

#include <cstdint>
#include <string_view>

#include "pipeline/validation_issues.h"

namespace vrk::pipeline {

// The line (1-based) of the most specific part of `text` that the issue's path and message name,
// or 0 when it names nothing that can be found.
int64_t IssueLine(std::string_view text, const validationOutputIssue& issue);

// Gives every issue of `out` that has no line the line IssueLine finds (column 1 with it).
void LocateIssueLines(std::string_view text, validationOutput& out);

}  // namespace vrk::pipeline
