/*
 * Evaluates conditions over values that may be a known literal, a status function or unknown. The
 * cond functions combine or negate such values and keep as much certainty as the operands allow,
 * while carrying along whether a fact of the local run was used. decideCondition then turns the
 * final value into run, never or undecided. The functions keep no state between calls.
 */
#include "importer/condition.h"

#include <cstdlib>
#include <optional>

#include "base/text.h"

namespace vrk::importer {

// Status and unknown values are false here too, so callers test known() first.
bool CondValue::truthy() const {
  switch (kind) {
    case Kind::Bool: return text == "true";
    case Kind::Number: return std::strtod(text.c_str(), nullptr) != 0;
    case Kind::String: return !text.empty();
    default: return false;
  }
}

CondValue CondValue::boolean(bool b, bool decided) {
  return CondValue{Kind::Bool, b ? "true" : "false", decided};
}

CondValue CondValue::string(std::string s, bool decided) {
  return CondValue{Kind::String, std::move(s), decided};
}

// A known false settles the result even beside an unknown. A known true drops out, so `success()`
// and true stays `success()`; two values that are both not known give unknown.
CondValue condAnd(const CondValue& a, const CondValue& b) {
  bool decided = a.decided || b.decided;
  CondValue out;
  if ((a.known() && !a.truthy()) || (b.known() && !b.truthy())) {
    out = CondValue::boolean(false);
  } else if (a.known()) {
    out = b.known() ? CondValue::boolean(true) : b;
  } else if (b.known()) {
    out = a;  // a status function or unknown, and true
  } else {
    out = CondValue::unknown();
  }
  out.decided = decided;
  return out;
}

CondValue condOr(const CondValue& a, const CondValue& b) {
  bool decided = a.decided || b.decided;
  CondValue out;
  if ((a.known() && a.truthy()) || (b.known() && b.truthy())) {
    out = CondValue::boolean(true);
  } else if (a.known()) {
    out = b;
  } else if (b.known()) {
    out = a;
  } else {
    out = CondValue::unknown();
  }
  out.decided = decided;
  return out;
}

CondValue condNot(const CondValue& v) {
  if (v.known()) return CondValue::boolean(!v.truthy(), v.decided);
  // Not cancelled: the step runs whether or not an earlier one failed.
  if (v.kind == CondValue::Kind::Status && v.text == "cancelled()") {
    CondValue out = CondValue::status("always()");
    out.decided = v.decided;
    return out;
  }
  return CondValue::unknown();
}

CondValue condEqual(const CondValue& a, const CondValue& b) {
  if (!a.known() || !b.known()) return CondValue::unknown();
  using K = CondValue::Kind;
  bool decided = a.decided || b.decided;
  if (a.kind == K::String && b.kind == K::String) {
    return CondValue::boolean(ToLower(a.text) == ToLower(b.text), decided);
  }
  if (a.kind == b.kind) return CondValue::boolean(a.text == b.text, decided);
  // Used for mixed kinds only: null and blank text count as 0, booleans as 0 or 1, so '1' equals
  // true. Text that is not wholly a number, such as '1a', has no value and equals nothing.
  auto number = [](const CondValue& v) -> std::optional<double> {
    if (v.kind == K::Null) return 0.0;
    if (v.kind == K::Bool) return v.text == "true" ? 1.0 : 0.0;
    std::string t(TrimSpace(v.text));
    if (t.empty()) return 0.0;
    char* end = nullptr;
    double d = std::strtod(t.c_str(), &end);
    if (end == nullptr || *end != '\0') return std::nullopt;
    return d;
  };
  auto x = number(a), y = number(b);
  return CondValue::boolean(x && y && *x == *y, decided);
}

// `'it''s'` gives `it's`. When the literal is not closed, i is left at the end of the text.
std::optional<std::string> quotedLiteral(std::string_view s, size_t& i) {
  std::string out;
  for (++i; i < s.size(); ++i) {
    if (s[i] != '\'') {
      out += s[i];
    } else if (i + 1 < s.size() && s[i + 1] == '\'') {
      out += '\'';
      ++i;
    } else {
      ++i;
      return out;
    }
  }
  return std::nullopt;
}

// A Run with an empty status stands for success(), so a known true and `success()` give the same
// outcome.
DecidedCondition decideCondition(const CondValue& v) {
  DecidedCondition out;
  out.decided = v.decided;
  if (v.known()) {
    out.kind = v.truthy() ? DecidedCondition::Kind::Run : DecidedCondition::Kind::Never;
  } else if (v.kind == CondValue::Kind::Status) {
    if (v.text == "success()") {
      out.kind = DecidedCondition::Kind::Run;
    } else if (v.text == "failure()" || v.text == "always()") {
      out.kind = DecidedCondition::Kind::Run;
      out.status = v.text;
    }
    // cancelled() alone runs only in a cancelled run, which stops here: left undecided.
  }
  return out;
}

}  // namespace vrk::importer
