// Parsers for booleans, integers and floating-point numbers.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/text.h"

namespace vrk {

namespace {

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char l = lower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

// Underscores may only separate digits (a base prefix counts as a digit): "1_000", "0x_1f" are
// fine, "_1", "1_", "1__0", "1_.5" are not. `s` has its sign removed.
bool underscoresOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Unsigned magnitude of digits in `base`, at most `limit`. Underscores are skipped when allowed.
std::optional<uint64_t> parseMagnitude(std::string_view s, int base, uint64_t limit, bool allowUnderscore) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_' && allowUnderscore) continue;
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    auto ud = static_cast<uint64_t>(d);
    if (v > (limit - ud) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + ud;
    any = true;
  }
  if (!any) return std::nullopt;
  return v;
}

std::optional<int64_t> applySign(uint64_t mag, bool neg) {
  if (neg) return static_cast<int64_t>(~mag + 1);
  return static_cast<int64_t>(mag);
}

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != b[i]) return false;
  }
  return true;
}

inline bool isDigitOf(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f');
}

// Checks the float grammar on `s` (sign removed): decimal digits with optional fraction and
// e-exponent, or 0x hex digits with optional fraction and a mandatory p-exponent. Underscores are
// accepted in digit runs here and checked by underscoresOk afterwards.
bool floatSyntaxOk(std::string_view s, bool* hex) {
  size_t i = 0;
  *hex = false;
  if (s.size() >= 2 && s[0] == '0' && lower(s[1]) == 'x') {
    *hex = true;
    i = 2;
  }
  size_t digits = 0;
  while (i < s.size() && (isDigitOf(s[i], *hex) || s[i] == '_')) {
    if (s[i] != '_') ++digits;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && (isDigitOf(s[i], *hex) || s[i] == '_')) {
      if (s[i] != '_') ++digits;
      ++i;
    }
  }
  if (digits == 0) return false;
  char expChar = *hex ? 'p' : 'e';
  if (i < s.size() && lower(s[i]) == expChar) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) {
      if (s[i] != '_') ++expDigits;
      ++i;
    }
    if (expDigits == 0) return false;
  } else if (*hex) {
    return false;  // a hexadecimal mantissa needs its binary exponent
  }
  return i == s.size();
}

}  // namespace

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  auto mag = parseMagnitude(s, 10, limit, false);
  if (!mag) return std::nullopt;
  return applySign(*mag, neg);
}

std::optional<int64_t> ParseIntLiteral(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !underscoresOk(s)) return std::nullopt;
  int base = 10;
  std::string_view digits = s;
  if (s.size() >= 2 && s[0] == '0') {
    switch (lower(s[1])) {
      case 'x': base = 16; digits = s.substr(2); break;
      case 'o': base = 8; digits = s.substr(2); break;
      case 'b': base = 2; digits = s.substr(2); break;
      default: base = 8; digits = s.substr(1); break;  // leading zero: octal
    }
  }
  uint64_t limit = neg ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
  auto mag = parseMagnitude(digits, base, limit, true);
  if (!mag) return std::nullopt;
  return applySign(*mag, neg);
}

std::optional<double> ParseFloat(std::string_view s) {
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsFold(body, "inf") || equalsFold(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equalsFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  bool hex = false;
  if (!floatSyntaxOk(body, &hex)) return std::nullopt;
  if (body.find('_') != std::string_view::npos && !underscoresOk(body)) return std::nullopt;
  std::string clean;
  clean.reserve(s.size());
  if (neg) clean.push_back('-');
  for (char c : body) {
    if (c != '_') clean.push_back(c);
  }
  // The grammar was checked above, so strtod reads the whole text; only the range is left to it.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;  // overflow; underflow reads as ~0
  return v;
}

}  // namespace vrk
