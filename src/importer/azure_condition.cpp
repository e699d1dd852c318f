// Azure conditions: function calls over literals, variables and the status functions
// (`and(succeeded(), eq(variables['Build.Reason'], 'Manual'))`). A local run is a manual run on
// Linux, so Build.Reason and Agent.OS are known; variables the file declares with a literal value
// are known too; anything else leaves the condition undecided.
#include <cctype>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "importer/condition.h"

namespace vrk::importer {

namespace {

// A recursive descent parser that evaluates as it reads: a call's arguments are already CondValues
// when its function is applied, so no tree is kept. i_ moves only forward and failed_ is never
// reset, so one object serves one parse. It holds a view and a reference, so the source text and
// the lookup must outlive it.
class AzureParser {
 public:
  AzureParser(std::string_view s, const VariableLookup& variable) : s_(s), variable_(variable) {}

  // Text left after the first value rejects the condition: `true false` stops at the second word
  // and gives nullopt.
  std::optional<CondValue> parse() {
    CondValue v = value(0);
    skip();
    if (failed_ || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  // Bounds the recursion between value() and call(), so deeply nested input fails the parse
  // instead of using up the stack.
  static constexpr int kMaxDepth = 64;

  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool eat(char c) {
    skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  std::optional<std::string> quoted() {
    auto text = quotedLiteral(s_, i_);
    if (!text) failed_ = true;
    return text;
  }

  // The two local facts are tested before the file's own variables, so a declaration of
  // Build.Reason cannot change them. Only they set `decided`; a declared literal does not.
  CondValue lookup(std::string_view name) {
    std::string lower = ToLower(name);
    if (lower == "build.reason") return CondValue::string(std::string(kLocalReasonAzure), true);
    if (lower == "agent.os") return CondValue::string(std::string(kLocalOs), true);
    if (auto v = variable_(name)) return CondValue::string(*v);
    return CondValue::unknown();
  }

  CondValue value(int depth) {
    skip();
    if (depth > kMaxDepth || i_ >= s_.size()) {
      failed_ = true;
      return CondValue::unknown();
    }
    if (s_[i_] == '\'') {
      auto text = quoted();
      return text ? CondValue::string(*text) : CondValue::unknown();
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '_' ||
                              s_[i_] == '.' || s_[i_] == '-')) {
      ++i_;
    }
    std::string_view word = s_.substr(start, i_ - start);
    if (word.empty()) {
      failed_ = true;
      return CondValue::unknown();
    }
    std::string lower = ToLower(word);
    if (lower == "variables") return variableRef();
    // Drops the ten characters of `variables.` from the word as written, so
    // `variables.Build.Reason` looks up `Build.Reason`.
    if (lower.starts_with("variables.")) return lookup(word.substr(10));
    skip();
    if (i_ < s_.size() && s_[i_] == '(') return call(lower, depth);
    if (lower == "true" || lower == "false") return CondValue::boolean(lower == "true");
    if (lower == "null") return CondValue{CondValue::Kind::Null, "", false};
    if (std::isdigit(static_cast<unsigned char>(word.front())) || word.front() == '-') {
      return CondValue{CondValue::Kind::Number, std::string(word), false};
    }
    // A bare word with no "(" fails the whole parse, while an unknown function only yields an
    // unknown value: `and(false, foo)` stays undecided, but `and(false, foo())` is known to be
    // false.
    failed_ = true;
    return CondValue::unknown();
  }

  // variables['Name']
  CondValue variableRef() {
    if (!eat('[')) {
      failed_ = true;
      return CondValue::unknown();
    }
    skip();
    if (i_ >= s_.size() || s_[i_] != '\'') {
      failed_ = true;
      return CondValue::unknown();
    }
    auto name = quoted();
    if (!name || !eat(']')) {
      failed_ = true;
      return CondValue::unknown();
    }
    return lookup(*name);
  }

  // Called with i_ on the "(" and a lower-cased name. The empty list is tested first because
  // value() would fail on ")".
  CondValue call(const std::string& fn, int depth) {
    ++i_;  // (
    std::vector<CondValue> args;
    if (!eat(')')) {
      do {
        args.push_back(value(depth + 1));
        if (failed_) return CondValue::unknown();
      } while (eat(','));
      if (!eat(')')) {
        failed_ = true;
        return CondValue::unknown();
      }
    }
    // Status functions count only without arguments; `succeeded('build')` falls through to unknown
    // at the end.
    if (args.empty()) {
      if (fn == "succeeded") return CondValue::status("success()");
      if (fn == "failed") return CondValue::status("failure()");
      // Both run whatever happened before; a cancelled build runs nothing further here.
      if (fn == "always" || fn == "succeededorfailed") return CondValue::status("always()");
      if (fn == "canceled") return CondValue::status("cancelled()");
      return CondValue::unknown();
    }
    if (fn == "and" || fn == "or") {
      if (args.size() < 2) return CondValue::unknown();
      CondValue v = args.front();
      for (size_t k = 1; k < args.size(); ++k) {
        v = fn == "and" ? condAnd(v, args[k]) : condOr(v, args[k]);
      }
      return v;
    }
    if (fn == "not" && args.size() == 1) return condNot(args.front());
    if ((fn == "eq" || fn == "ne") && args.size() == 2) {
      CondValue e = condEqual(args[0], args[1]);
      return fn == "eq" ? e : condNot(e);
    }
    if ((fn == "in" || fn == "notin") && args.size() >= 2) {
      // Starts from false, the neutral value of "or": `in('b', 'a', 'B')` folds false, false and
      // true into true. An unknown comparison is overridden by a match but not by a mismatch.
      CondValue any = CondValue::boolean(false);
      for (size_t k = 1; k < args.size(); ++k) any = condOr(any, condEqual(args[0], args[k]));
      return fn == "in" ? any : condNot(any);
    }
    return CondValue::unknown();
  }

  std::string_view s_;
  const VariableLookup& variable_;
  size_t i_ = 0;
  bool failed_ = false;
};

}  // namespace

// An empty source fails in value(), so it gives the same undecided result as text that does not
// parse.
DecidedCondition azureCondition(std::string_view source, const VariableLookup& variable) {
  std::optional<CondValue> v = AzureParser(TrimSpace(source), variable).parse();
  if (!v) return DecidedCondition{};
  return decideCondition(*v);
}

}  // namespace vrk::importer
