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
#include "importer/github_parts.h"

namespace vrk::importer {

namespace {

// One value of the expression: a known literal, a status function, or something unknown.
struct Value {
  enum class Kind { Null, Bool, Number, String, Status, Unknown };
  Kind kind = Kind::Unknown;
  std::string text;  // Bool: "true"/"false"; Number: as written; String; Status: "failure()"...
  bool decided = false;

  bool known() const { return kind != Kind::Status && kind != Kind::Unknown; }
  bool truthy() const {
    switch (kind) {
      case Kind::Bool: return text == "true";
      case Kind::Number: return std::strtod(text.c_str(), nullptr) != 0;
      case Kind::String: return !text.empty();
      default: return false;
    }
  }
};

Value boolean(bool b, bool decided) {
  return Value{Value::Kind::Bool, b ? "true" : "false", decided};
}
Value unknown() { return Value{}; }

bool sameText(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// Values a local run knows before it starts.
std::optional<std::string> localFact(std::string_view name) {
  if (sameText(name, "github.event_name")) return "workflow_dispatch";
  if (sameText(name, "runner.os")) return "Linux";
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
    while (!failed_ && eat("||")) {
      Value right = andExpr();
      bool decided = left.decided || right.decided;
      if (left.known() && left.truthy()) continue;
      if (left.known()) {
        left = right;
      } else if (right.known() && !right.truthy()) {
        // left stays
      } else if (right.known()) {
        left = right;
      } else {
        left = unknown();
      }
      left.decided = decided;
    }
    return left;
  }

  Value andExpr() {
    Value left = notExpr();
    while (!failed_ && eat("&&")) {
      Value right = notExpr();
      bool decided = left.decided || right.decided;
      if (left.known() && !left.truthy()) continue;
      if (right.known() && !right.truthy()) {
        left = boolean(false, decided);
      } else if (left.known()) {
        left = right.known() ? boolean(true, decided) : right;
      } else if (right.known()) {
        // left (a status or unknown) stays
      } else {
        left = unknown();
      }
      left.decided = decided;
    }
    return left;
  }

  Value notExpr() {
    skip();
    if (i_ < s_.size() && s_[i_] == '!' && !s_.substr(i_).starts_with("!=")) {
      ++i_;
      Value v = notExpr();
      if (v.known()) return boolean(!v.truthy(), v.decided);
      // Not cancelled: the step runs whether or not an earlier one failed.
      if (v.kind == Value::Kind::Status && v.text == "cancelled()") {
        return Value{Value::Kind::Status, "always()", v.decided};
      }
      return unknown();
    }
    return comparison();
  }

  Value comparison() {
    Value left = primary();
    for (std::string_view op : {"==", "!="}) {
      if (!eat(op)) continue;
      Value right = primary();
      if (!left.known() || !right.known()) return unknown();
      bool same = equal(left, right);
      return boolean(op == "==" ? same : !same, left.decided || right.decided);
    }
    return left;
  }

  static bool equal(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.kind == K::String && b.kind == K::String) return sameText(a.text, b.text);
    if (a.kind == b.kind) return a.text == b.text;
    // Mixed kinds compare as numbers, the way GitHub coerces them.
    auto number = [](const Value& v) -> std::optional<double> {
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
    return x && y && *x == *y;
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
      Value v = orExpr();
      if (!eat(")")) failed_ = true;
      return v;
    }
    if (c == '\'') {
      std::string out;
      for (++i_; i_ < s_.size(); ++i_) {
        if (s_[i_] == '\'') {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '\'') {
            out += '\'';
            ++i_;
            continue;
          }
          ++i_;
          return Value{Value::Kind::String, out, false};
        }
        out += s_[i_];
      }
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
    if (word == "true" || word == "false") return Value{Value::Kind::Bool, std::string(word)};
    if (word == "null") return Value{Value::Kind::Null, ""};
    if (std::isdigit(static_cast<unsigned char>(word.front())) || word.front() == '-') {
      return Value{Value::Kind::Number, std::string(word)};
    }
    if (auto fact = localFact(word)) return Value{Value::Kind::String, *fact, true};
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
        return Value{Value::Kind::Status, std::string(status) + "()"};
      }
    }
    return unknown();
  }

  std::string_view s_;
  size_t i_ = 0;
  bool failed_ = false;
};

}  // namespace

GitHubCondition githubCondition(std::string_view source) {
  std::string_view c = TrimSpace(source);
  if (c.starts_with("${{") && c.ends_with("}}")) c = TrimSpace(c.substr(3, c.size() - 5));
  GitHubCondition out;
  std::optional<Value> v = Parser(c).parse();
  if (!v) return out;
  out.decided = v->decided;
  if (v->known()) {
    // Without a status function GitHub adds success(): a true condition is the default one.
    out.kind = v->truthy() ? GitHubCondition::Kind::Run : GitHubCondition::Kind::Never;
    return out;
  }
  if (v->kind == Value::Kind::Status) {
    if (v->text == "success()") {
      out.kind = GitHubCondition::Kind::Run;
    } else if (v->text == "failure()" || v->text == "always()") {
      out.kind = GitHubCondition::Kind::Run;
      out.status = v->text;
    }
    // cancelled() alone runs only in a cancelled run, which stops here: left undecided.
  }
  return out;
}

}  // namespace vrk::importer
