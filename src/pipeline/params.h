// Parameters: resolution against declarations, substitution and secret handling.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pipeline/model.h"

namespace vrk::pipeline {

inline constexpr const char* kMaskedValue = "****";

struct ResolvedParameters {
  StringMap values;
  StringMap display;  // secret values replaced by "****"
};

// Declarations by name; a later declaration with the same name replaces an earlier one.
std::map<std::string, const Parameter*> ParameterDefinitions(const Pipeline& p);
// Marked secret, or carrying a sensitive name.
bool IsSecretParameter(const Parameter& param);
// Whether a value supplied under `name` is secret: the name is sensitive, or the pipeline
// declares a secret parameter of that name.
bool IsSecretParameterName(const Pipeline& p, std::string_view name);

// Sets p.ParameterValues on success; nothing changes on failure.
Result<ResolvedParameters> ResolveParameters(Pipeline& p, const StringMap& supplied);
Result<std::string> SubstituteParams(std::string_view text, const StringMap& values);
// SubstituteParams with the pipeline's resolved values (none before resolution).
Result<std::string> SubstituteParameters(const Pipeline& p, std::string_view text);
// The name of a secret parameter referenced by the text, if any.
struct SecretReference {
  std::string name;
  bool found = false;
};
SecretReference SecretParameterReference(const Pipeline& p, std::string_view text);
// The same against definitions built once, for callers that check many texts.
SecretReference secretParameterReferenceIn(const std::map<std::string, const Parameter*>& defs,
                                           std::string_view text);
// Non-empty resolved values of secret parameters, in declaration order.
std::vector<std::string> SecretParameterValues(const Pipeline& p);
// Lower-cased, contains secret, token, password, passwd, api_key, apikey, private_key or
// credential.
bool IsSensitiveName(std::string_view name);

// The parameter block that opens a plan and a run log: "Parameters:", one "  key=value" line per
// entry in key order, and an empty line; nothing for no parameters.
void WriteParameterBlock(std::ostream& out, const std::map<std::string, std::string>& params);

}  // namespace vrk::pipeline
