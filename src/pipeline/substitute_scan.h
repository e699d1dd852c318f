// Hand-written matchers for the reference forms. Each one tries a single form at one position
// and never looks past the first "}" it needs, so a full scan over a text stays linear however
// many references (or broken references) it holds.
#pragma once

#include <optional>
#include <string_view>

namespace vrk::pipeline::refscan {

inline bool isNameStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
inline bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }
inline bool isJobChar(char c) { return isNameChar(c) || c == '-'; }
// The white space allowed around a function call: space, tab, line feed, form feed, return.
inline bool isCallSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// End of the name starting at pos (letter or underscore, then letters, digits, underscores), or
// npos when none starts there. Job names may also hold hyphens.
inline size_t scanName(std::string_view s, size_t pos, bool jobName = false) {
  if (pos >= s.size() || !isNameStart(s[pos])) return std::string_view::npos;
  ++pos;
  while (pos < s.size() && (jobName ? isJobChar(s[pos]) : isNameChar(s[pos]))) ++pos;
  return pos;
}

struct VariableMatch {
  std::string_view name;
  size_t end;  // one past the closing brace
};

// "${" name "}" at position i.
inline std::optional<VariableMatch> matchVariable(std::string_view s, size_t i) {
  if (!s.substr(i).starts_with("${")) return std::nullopt;
  size_t e = scanName(s, i + 2);
  if (e == std::string_view::npos || e >= s.size() || s[e] != '}') return std::nullopt;
  return VariableMatch{s.substr(i + 2, e - i - 2), e + 1};
}

struct OutputMatch {
  std::string_view job;
  std::string_view name;
  size_t end;
};

// "${needs." job ".outputs." name "}" at position i.
inline std::optional<OutputMatch> matchOutputReference(std::string_view s, size_t i) {
  constexpr std::string_view kOpen = "${needs.";
  constexpr std::string_view kMid = ".outputs.";
  if (!s.substr(i).starts_with(kOpen)) return std::nullopt;
  size_t jobStart = i + kOpen.size();
  size_t jobEnd = scanName(s, jobStart, true);
  if (jobEnd == std::string_view::npos || !s.substr(jobEnd).starts_with(kMid)) {
    return std::nullopt;
  }
  size_t nameStart = jobEnd + kMid.size();
  size_t nameEnd = scanName(s, nameStart);
  if (nameEnd == std::string_view::npos || nameEnd >= s.size() || s[nameEnd] != '}') {
    return std::nullopt;
  }
  return OutputMatch{s.substr(jobStart, jobEnd - jobStart),
                     s.substr(nameStart, nameEnd - nameStart), nameEnd + 1};
}

// Finds the first "}" at or after a position; positions asked for only grow during one scan, so
// the answer is reused until the scan passes it.
class CloseBraceFinder {
 public:
  explicit CloseBraceFinder(std::string_view s) : s_(s) {}
  size_t next(size_t from) {
    if (!valid_ || (cached_ != std::string_view::npos && cached_ < from)) {
      cached_ = s_.find('}', from);
      valid_ = true;
    }
    return cached_;
  }

 private:
  std::string_view s_;
  size_t cached_ = std::string_view::npos;
  bool valid_ = false;
};

struct FunctionMatch {
  std::string_view name;
  std::string_view args;  // between the first "(" and the last ")"
  size_t end;
};

// "${" spaces name spaces "(" anything but "}" ")" spaces "}" at position i.
inline std::optional<FunctionMatch> matchFunction(std::string_view s, size_t i,
                                                  CloseBraceFinder& closer) {
  if (!s.substr(i).starts_with("${")) return std::nullopt;
  size_t p = i + 2;
  while (p < s.size() && isCallSpace(s[p])) ++p;
  size_t nameEnd = scanName(s, p);
  if (nameEnd == std::string_view::npos) return std::nullopt;
  size_t q = nameEnd;
  while (q < s.size() && isCallSpace(s[q])) ++q;
  if (q >= s.size() || s[q] != '(') return std::nullopt;
  size_t close = closer.next(q + 1);
  if (close == std::string_view::npos) return std::nullopt;
  size_t k = close;
  while (k > q + 1 && isCallSpace(s[k - 1])) --k;
  if (k <= q + 1 || s[k - 1] != ')') return std::nullopt;
  return FunctionMatch{s.substr(p, nameEnd - p), s.substr(q + 1, k - 1 - (q + 1)), close + 1};
}

}  // namespace vrk::pipeline::refscan
