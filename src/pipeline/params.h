// Parameters: resolution against declarations, substitution and secret handling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

struct ResolvedParameters {
  StringMap values;
  StringMap display;  // secret values replaced by "****"
};

// Sets p.ParameterValues on success.
Result<ResolvedParameters> ResolveParameters(Pipeline& p, const StringMap& supplied);
Result<std::string> SubstituteParams(std::string_view text, const StringMap& values);
Result<std::string> SubstituteParameters(const Pipeline& p, std::string_view text);
// The name of a secret parameter referenced by the text, if any.
struct SecretReference {
  std::string name;
  bool found = false;
};
SecretReference SecretParameterReference(const Pipeline& p, std::string_view text);
std::vector<std::string> SecretParameterValues(const Pipeline& p);
bool IsSensitiveName(std::string_view name);

}  // namespace vrk::pipeline
