// Rewriting a foreign command text into one of our run texts. Two things happen in one pass:
// the foreign system's own references (GitHub `${{ ... }}`, Azure `$(name)`) are replaced by what
// they mean here, and text our dialect would read as a reference of its own (`${NAME}`) is
// written so that the shell still sees exactly what the source wrote.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vrk::importer {

// How a run text reaches its program.
enum class ScriptShell { Posix, PowerShell, Cmd };

// The shell kind of one of our shell names (empty means bash for GitHub, sh for Azure).
ScriptShell scriptShellOf(std::string_view shell);

// What a foreign reference at some position becomes.
struct Replacement {
  size_t length = 0;  // source characters consumed
  std::string text;   // the new text
  bool shellEval =
      false;              // `text` is shell syntax (needs double quotes around it to stay one word)
  bool variable = false;  // `text` is one of our variable references (run texts only)
  bool unsupported = false;  // no meaning here: the caller drops the step and reports `what`
  std::string what;          // the source expression, for the report
};

// Tries a foreign reference at position i; nullopt when none starts there.
using ReferenceMatcher = std::function<std::optional<Replacement>(std::string_view, size_t)>;

struct Script {
  std::string text;
  std::vector<std::string> unsupported;  // source expressions without a meaning here
};

// Rewrites `source` for the given shell. Shell references in the source that our dialect would
// substitute are escaped: `${NAME}` becomes `$NAME` (or `${NAME#}` when a name character
// follows), and inside single quotes `${` becomes `$''{`. Shell-evaluated replacements keep
// their quoting context (wrapped in double quotes, or closing and reopening single quotes).
Script rewriteScript(std::string_view source, ScriptShell shell, const ReferenceMatcher& match);

// Rewrites a plain value (an environment value, a name, a folder): references are replaced, but
// a shell-evaluated replacement has no meaning here and counts as unsupported.
Script rewriteValue(std::string_view source, const ReferenceMatcher& match);

// True when `name` matches ^[A-Za-z_][A-Za-z0-9_]*$.
bool isIdentifier(std::string_view name);

}  // namespace vrk::importer
