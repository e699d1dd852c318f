/*
 * Turns the texts given with a repeatable --param flag into a key-to-value map and prints such
 * maps. A command registers its multiFlag before parsing its flags, then passes the collected
 * values to parseParamFlags, optionally with its own test for secret keys. That test, or the name
 * check at the end, decides whether an error message may quote the user's input.
 */
#include "cli/params_flags.h"

#include "pipeline/params.h"

#include <array>

#include "base/text.h"

namespace vrk::cli {

std::string multiFlag::String() const { return Join(values, ","); }

void registerParamFlag(FlagSet& fs, multiFlag& target) {
  fs.Multi("param", &target.values, "runtime parameter key=value");
}

Result<std::map<std::string, std::string>> parseParamFlags(
    const std::vector<std::string>& values, const std::function<bool(std::string_view)>& isSecret) {
  std::map<std::string, std::string> params;
  for (const std::string& value : values) {
    // Starts afresh for each --param value. With "token=ab,cd" the piece "token=ab" sets it, so
    // "cd", which has no "=", is reported as "****".
    bool afterSecret = false;
    for (const std::string& raw : Split(value, ",")) {
      const std::string_view piece = TrimSpace(raw);
      if (piece.empty()) continue;
      const size_t eq = piece.find('=');
      if (eq == std::string_view::npos || TrimSpace(piece.substr(0, eq)).empty()) {
        // Without "=" the key is a guess: "deployKey:VALUE" or "deployKey VALUE" are the usual
        // slips, and the text after such a secret's name is its value.
        const bool secretLike = afterSecret || [&] {
          const size_t end = piece.find_first_of(": \t");
          if (end == std::string_view::npos) return false;
          const std::string_view key = TrimSpace(piece.substr(0, end));
          return isSecret ? isSecret(key) : isSecretLookingName(key);
        }();
        const std::string shown = secretLike ? std::string("\"****\"") : Quote(piece);
        return Fail("invalid --param value " + shown + "; expected key=value");
      }
      // Only the first "=" splits, and only the key is trimmed again: "env = a=b" gives key "env"
      // and value " a=b".
      const std::string_view key = TrimSpace(piece.substr(0, eq));
      afterSecret = isSecret ? isSecret(key) : isSecretLookingName(key);
      params[std::string(key)] = std::string(piece.substr(eq + 1));
    }
  }
  return params;
}

void printParameters(std::ostream& out, const std::map<std::string, std::string>& params) {
  pipeline::WriteParameterBlock(out, params);
}

// Matches anywhere in the name, so "MY_API_KEY" is caught through "api_key", and "tokenizer"
// counts as secret too.
bool isSecretLookingName(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kWords = {
      "secret", "token", "password", "passwd", "api_key", "apikey", "private_key", "credential"};
  const std::string lower = ToLower(name);
  for (std::string_view word : kWords) {
    if (Contains(lower, word)) return true;
  }
  return false;
}

}  // namespace vrk::cli
