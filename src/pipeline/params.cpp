/*
 * Settles a pipeline's parameter values and puts them into text, while marking which of them are
 * secret. ResolveParameters checks the supplied values against the declarations and stores the
 * outcome in p.ParameterValues. SubstituteParameters and SecretParameterValues read that field, so
 * before resolution the first knows no names and the second returns an empty list. A parameter is
 * secret through its declared flag or through its name alone.
 */
#include "pipeline/params.h"

#include <ostream>

#include <optional>

#include "base/text.h"
#include "pipeline/validate_refs.h"

namespace vrk::pipeline {

// The pointers lead into p.Parameters, so the map is usable only while p lives and that list is
// not changed.
std::map<std::string, const Parameter*> ParameterDefinitions(const Pipeline& p) {
  std::map<std::string, const Parameter*> defs;
  for (const Parameter& param : p.Parameters) defs[param.Name] = &param;
  return defs;
}

bool IsSensitiveName(std::string_view name) {
  static constexpr std::string_view kWords[] = {"secret",  "token",  "password",    "passwd",
                                                "api_key", "apikey", "private_key", "credential"};
  std::string lower = ToLower(name);
  for (std::string_view w : kWords) {
    // A hit anywhere in the name counts: "DEPLOY_TOKEN" is sensitive, and so is "tokenizer".
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

bool IsSecretParameter(const Parameter& param) {
  return param.Secret || IsSensitiveName(param.Name);
}

bool IsSecretParameterName(const Pipeline& p, std::string_view name) {
  if (IsSensitiveName(name)) return true;
  // The last declaration of a name is the one that counts.
  for (auto it = p.Parameters.rbegin(); it != p.Parameters.rend(); ++it) {
    if (it->Name == name) return it->Secret;
  }
  return false;
}

Result<ResolvedParameters> ResolveParameters(Pipeline& p, const StringMap& supplied) {
  // Unknown keys are refused before any declaration is looked at, so a typo in a key is reported
  // as such rather than as a missing required parameter.
  auto defs = ParameterDefinitions(p);
  for (const auto& [key, value] : supplied) {
    if (!defs.contains(key)) return Fail("unknown parameter " + Quote(key));
  }

  ResolvedParameters out;
  for (const Parameter& param : p.Parameters) {
    std::optional<std::string> value;
    if (auto it = supplied.find(param.Name); it != supplied.end()) {
      value = it->second;
    } else if (param.DefaultDefined) {
      value = param.Default;
    } else if (param.Required) {
      return Fail("required parameter " + Quote(param.Name) + " was not provided");
    } else {
      // An optional parameter with neither a supplied value nor a default gets no entry, so a
      // reference to it later fails as unknown instead of turning into empty text.
      continue;
    }
    // Defaults go through this check as well as supplied values; an empty list allows any value.
    if (!param.Allowed.empty()) {
      bool ok = false;
      for (const std::string& a : param.Allowed) ok = ok || a == *value;
      if (!ok) {
        // A secret's value never reaches an error text.
        // Nor does the list of its allowed values: each of them is a valid secret.
        const bool secret = IsSecretParameter(param);
        const std::string shown = Quote(secret ? kMaskedValue : *value);
        return Fail("parameter " + Quote(param.Name) + " value " + shown +
                    " is not allowed; allowed values: " +
                    (secret ? std::string(kMaskedValue) : Join(param.Allowed, ", ")));
      }
    }
    // This line has to come before the next one, which moves the string out of value.
    out.display[param.Name] = IsSecretParameter(param) ? kMaskedValue : *value;
    out.values[param.Name] = std::move(*value);
  }
  p.ParameterValues = out.values;
  return out;
}

Result<std::string> SubstituteParams(std::string_view text, const StringMap& values) {
  std::optional<std::string> missing;
  std::string result = replaceReferences(text, kParamsPrefix, [&](std::string_view name) {
    auto it = values.find(std::string(name));
    if (it == values.end()) {
      // The callback cannot stop the replacement, so it notes the name and puts the reference
      // back. With several unknown names, the error shows the one noted last.
      missing = std::string(name);
      return "${params." + std::string(name) + "}";
    }
    return it->second;
  });
  if (missing) return Fail("unknown parameter reference " + Quote(*missing));
  // The search runs on the result, not on the input, so a malformed reference brought in by a
  // parameter's value is refused too.
  auto all = catchAllReferences(result, kParamsPrefix);
  if (const RefMatch* bad = firstMalformed(all)) {
    return Fail("invalid parameter reference " + Quote(bad->text) + "; expected ${params.<name>}");
  }
  return result;
}

Result<std::string> SubstituteParameters(const Pipeline& p, std::string_view text) {
  static const StringMap kNone;
  return SubstituteParams(text, p.ParameterValues ? *p.ParameterValues : kNone);
}

SecretReference SecretParameterReference(const Pipeline& p, std::string_view text) {
  // Text without the prefix is answered here, which saves building the definitions map.
  if (text.find(kParamsPrefix) == std::string_view::npos) return {};
  return secretParameterReferenceIn(ParameterDefinitions(p), text);
}

SecretReference secretParameterReferenceIn(const std::map<std::string, const Parameter*>& defs,
                                           std::string_view text) {
  for (const RefMatch& m : wellFormedReferences(text, kParamsPrefix)) {
    auto it = defs.find(std::string(m.inner));
    // Only declared parameters count: an undeclared name is passed over even if it sounds
    // sensitive, unlike in IsSecretParameterName.
    if (it != defs.end() && IsSecretParameter(*it->second)) return {std::string(m.inner), true};
  }
  return {};
}

std::vector<std::string> SecretParameterValues(const Pipeline& p) {
  std::vector<std::string> out;
  if (!p.ParameterValues) return out;
  for (const Parameter& param : p.Parameters) {
    if (!IsSecretParameter(param)) continue;
    auto it = p.ParameterValues->find(param.Name);
    if (it != p.ParameterValues->end() && !it->second.empty()) out.push_back(it->second);
  }
  return out;
}

void WriteParameterBlock(std::ostream& out, const std::map<std::string, std::string>& params) {
  if (params.empty()) return;
  out << "Parameters:\n";
  for (const auto& [key, value] : params) out << "  " << key << '=' << value << '\n';
  out << '\n';
}

}  // namespace vrk::pipeline
