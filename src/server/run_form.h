// What the browser needs to ask for a run's parameters, and where a managed pipeline's
// validation issues sit in the text the editor holds.
#pragma once

#include <cstdint>
#include <string_view>

#include "pipeline/model.h"
#include "pipeline/validation_issues.h"
#include "server/frame.h"

namespace vrk::server {

// The parameters a run of this definition takes, one object per name in declaration order (a later
// declaration of a name replaces an earlier one, as resolution does): "name", "description",
// "default" (only when a default line is present and the parameter is not secret: a secret's
// default is a secret too), "hasDefault", "required", "secret", "allowed" (a list, [] for any
// value). A text that does not parse has no parameters (its errors are the editor's business).
Json RunParametersJson(std::string_view yaml, const pipeline::ParseOptions& opts);

// The validated text lacked the top-level name line at `removedLine` (1-based; 0: none was cut):
// every line an issue names, in its line field and in a leading "line N:" of its message, is
// moved to where it sits in the text as sent.
void ShiftIssueLines(pipeline::validationOutput& out, int64_t removedLine);

}  // namespace vrk::server
