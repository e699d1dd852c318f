// GitHub `if:` conditions, decided as far as a local run allows.
//
// A local run is a manual run on a Linux machine: `github.event_name` is "workflow_dispatch" and
// `runner.os` is "Linux". With those two facts many real conditions are decided before the run
// (`github.event_name != 'pull_request'`, `runner.os == 'Windows'`); the status functions map onto
// ours; anything that needs a value only GitHub has (the repository, outputs, matrix values of a
// shared step) stays undecided and the caller leaves its step or job out with a report.
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "importer/condition.h"
#include "importer/github_parts.h"

namespace vrk::importer {

namespace {

using Value = CondValue;

Value boolean(bool b, bool decided) { return CondValue::boolean(b, decided); }
Value unknown() { return CondValue::unknown(); }

bool sameText(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// Values a local run knows before it starts.
std::optional<std::string> localFact(std::string_view name) {
  if (sameText(name, "github.event_name")) return std::string(kLocalEventGitHub);
  if (sameText(name, "runner.os")) return std::string(kLocalOs);
  return std::nullopt;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<Value> parse() {
    Value v = orExpr();
    skip();
    if (failed_ || i_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void skip() {
    while (i_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool eat(std::string_view tok) {
    skip();
    if (s_.substr(i_).starts_with(tok)) {
      i_ += tok.size();
      return true;
    }
    return false;
  }

  Value orExpr() {
    Value left = andExpr();
    while (!failed_ && eat("||")) left = condOr(left, andExpr());
    return left;
  }

  Value andExpr() {
    Value left = notExpr();
    while (!failed_ && eat("&&")) left = condAnd(left, notExpr());
    return left;
  }

  Value notExpr() {
    skip();
    if (i_ < s_.size() && s_[i_] == '!' && !s_.substr(i_).starts_with("!=")) {
      ++i_;
      if (++depth_ > kMaxDepth) {
        failed_ = true;
        return unknown();
      }
      Value v = condNot(notExpr());
      --depth_;
      return v;
    }
    return comparison();
  }

  Value comparison() {
    Value left = primary();
    if (eat("==")) return condEqual(left, primary());
    if (eat("!=")) return condNot(condEqual(left, primary()));
    return left;
  }

  Value primary() {
    skip();
    if (i_ >= s_.size()) {
      failed_ = true;
      return unknown();
    }
    char c = s_[i_];
    if (c == '(') {
      ++i_;
      // Nesting is bounded so that no input can exhaust the stack.
      if (++depth_ > kMaxDepth) {
        failed_ = true;
        return unknown();
      }
      Value v = orExpr();
      --depth_;
      if (!eat(")")) failed_ = true;
      return v;
    }
    if (c == '\'') {
      if (auto text = quotedLiteral(s_, i_)) return CondValue::string(std::move(*text));
      failed_ = true;
      return unknown();
    }
    size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) ||
                              s_[i_] == '_' || s_[i_] == '-' || s_[i_] == '.' || s_[i_] == '*' ||
                              s_[i_] == '[' || s_[i_] == ']')) {
      ++i_;
    }
    std::string_view word = s_.substr(start, i_ - start);
    if (word.empty()) {
      failed_ = true;
      return unknown();
    }
    skip();
    if (i_ < s_.size() && s_[i_] == '(') return call(word);
    if (word == "true" || word == "false") return boolean(word == "true", false);
    if (word == "null") return Value{Value::Kind::Null, "", false};
    if (std::isdigit(static_cast<unsigned char>(word.front())) || word.front() == '-') {
      return Value{Value::Kind::Number, std::string(word), false};
    }
    if (auto fact = localFact(word)) return CondValue::string(*fact, true);
    return unknown();
  }

  Value call(std::string_view name) {
    ++i_;  // (
    int depth = 1;
    size_t argsStart = i_;
    // Arguments are skipped over (strings may hold parentheses); only status functions, which
    // take none, mean something here.
    while (i_ < s_.size() && depth > 0) {
      char c = s_[i_];
      if (c == '\'') {
        size_t close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) break;
        i_ = close + 1;
        continue;
      }
      depth += c == '(';
      depth -= c == ')';
      ++i_;
    }
    if (depth != 0) {
      failed_ = true;
      return unknown();
    }
    bool noArgs = TrimSpace(s_.substr(argsStart, i_ - 1 - argsStart)).empty();
    for (std::string_view status : {"success", "failure", "always", "cancelled"}) {
      if (noArgs && sameText(name, status)) {
        return CondValue::status(std::string(status) + "()");
      }
    }
    return unknown();
  }

  std::string_view s_;
  size_t i_ = 0;
  bool failed_ = false;
  static constexpr int kMaxDepth = 64;
  int depth_ = 0;
};

}  // namespace

GitHubCondition githubCondition(std::string_view source) {
  std::string_view c = TrimSpace(source);
  if (c.starts_with("${{") && c.ends_with("}}")) c = TrimSpace(c.substr(3, c.size() - 5));
  std::optional<Value> v = Parser(c).parse();
  if (!v) return GitHubCondition{};
  return decideCondition(*v);
}

}  // namespace vrk::importer
