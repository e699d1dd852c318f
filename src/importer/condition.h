// Conditions of foreign CI files, decided as far as a local run allows. Both the GitHub and the
// Azure readers parse their own syntax into these values and combine them with the same rules:
// a value is a known literal, a status function (which ours can express), or unknown (it needs
// something only the foreign system has).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vrk::importer {

struct CondValue {
  enum class Kind { Null, Bool, Number, String, Status, Unknown };
  Kind kind = Kind::Unknown;
  // Bool: "true"/"false"; Number: as written; String: the text; Status: "success()",
  // "failure()", "always()" or "cancelled()".
  std::string text;
  bool decided = false;  // a fact of the local run was used

  bool known() const { return kind != Kind::Status && kind != Kind::Unknown; }
  bool truthy() const;

  static CondValue boolean(bool b, bool decided = false);
  static CondValue string(std::string s, bool decided = false);
  static CondValue status(std::string fn) { return CondValue{Kind::Status, std::move(fn)}; }
  static CondValue unknown() { return CondValue{}; }
};

CondValue condAnd(const CondValue& a, const CondValue& b);
CondValue condOr(const CondValue& a, const CondValue& b);
CondValue condNot(const CondValue& v);
// Equality as the foreign systems compare: strings without regard to case, mixed kinds as numbers.
CondValue condEqual(const CondValue& a, const CondValue& b);

// What a condition means for one of our steps or jobs.
struct DecidedCondition {
  enum class Kind { Run, Never, Unknown };
  Kind kind = Kind::Unknown;
  std::string status;    // for Run: "" (success()), "failure()" or "always()"
  bool decided = false;  // a fact of the local run (manual event, Linux) was used
};
// A single-quoted literal of either syntax starting at s[i] ('' stands for one quote). On success
// `i` is just past the closing quote; nullopt when the literal is not closed.
std::optional<std::string> quotedLiteral(std::string_view s, size_t& i);

// Without a status function a condition holds only when nothing failed before (success()).
DecidedCondition decideCondition(const CondValue& v);

// Facts every local run knows: it is started by hand on a Linux machine.
inline constexpr std::string_view kLocalEventGitHub = "workflow_dispatch";
inline constexpr std::string_view kLocalReasonAzure = "Manual";
inline constexpr std::string_view kLocalOs = "Linux";

// An Azure condition (`and(succeeded(), ne(variables['Build.Reason'], 'PullRequest'))`).
// `variable` gives the literal value of a variable the file declares, nullopt when it has none.
using VariableLookup = std::function<std::optional<std::string>(std::string_view)>;
DecidedCondition azureCondition(std::string_view source, const VariableLookup& variable);

}  // namespace vrk::importer
