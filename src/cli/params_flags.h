// Small pieces shared by the commands that take runtime parameters or show values: the repeatable
// --param flag, the parameter block of the console output and the secret-name test.
#pragma once

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace vrk::cli {

// A repeatable flag: every occurrence appends one entry, in order.
struct multiFlag {
  std::vector<std::string> values;
  // The entries joined with ",".
  std::string String() const;
};

// Registers `target` as the repeatable "param" flag of a command.
void registerParamFlag(FlagSet& fs, multiFlag& target);

// Turns collected --param values into a parameter map. Each value is split at ","; pieces are
// trimmed and empty ones skipped; a piece needs a non-empty key before its first "=". The value
// after the "=" is kept exactly (a later piece with the same key wins).
//
// A bad piece that follows a secret key in the same value is most likely the rest of a secret
// holding a ",", so the error shows "****" instead of it. `isSecret` says which keys are secret
// (by default: secret-looking names).
Result<std::map<std::string, std::string>> parseParamFlags(
    const std::vector<std::string>& values,
    const std::function<bool(std::string_view)>& isSecret = {});

// Writes "Parameters:", one "  key=value" line per entry in key order and an empty line; nothing
// for an empty map. Values are printed as given: callers pass maps whose secrets are masked.
void printParameters(std::ostream& out, const std::map<std::string, std::string>& params);

// True when the lower-cased name contains a word that marks secrets (token, password, ...).
bool isSecretLookingName(std::string_view name);

}  // namespace vrk::cli
