// Duration text and duration input.
#include <limits>

#include "base/text.h"

namespace vrk {

namespace {

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// Magnitude of the most negative duration; positive results must stay one below it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

// Appends v / 10^prec with the fraction written without trailing zeros (and no bare '.').
void appendFraction(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(static_cast<size_t>(prec), '0');
  for (int i = prec - 1; i >= 0; --i) {
    digits[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out.push_back('.');
  out += digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Two's complement negation through unsigned keeps the most negative value exact.
  uint64_t u = neg ? ~static_cast<uint64_t>(n) + 1 : static_cast<uint64_t>(n);
  std::string out;
  if (neg) out.push_back('-');
  if (u < kSecond) {
    if (u < kMicro) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < kMilli) {
      appendFraction(out, u, 3);
      out += "\xC2\xB5s";  // µs with U+00B5 MICRO SIGN
    } else {
      appendFraction(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t hours = u / kHour;
  uint64_t minutes = (u % kHour) / kMinute;
  uint64_t rest = u % kMinute;  // seconds and fraction, in nanoseconds
  if (hours > 0) {
    out += std::to_string(hours);
    out.push_back('h');
  }
  if (hours > 0 || minutes > 0) {
    out += std::to_string(minutes);
    out.push_back('m');
  }
  appendFraction(out, rest, 9);
  out.push_back('s');
  return out;
}

Duration RoundToMillisecond(Duration d) {
  constexpr int64_t ms = 1'000'000;
  int64_t n = d.count();
  int64_t r = n % ms;  // same sign as n
  int64_t base = n - r;
  if (r >= ms / 2) {
    if (base > std::numeric_limits<int64_t>::max() - ms) return Duration(base);
    return Duration(base + ms);
  }
  if (r <= -ms / 2) {
    if (base < std::numeric_limits<int64_t>::min() + ms) return Duration(base);
    return Duration(base - ms);
  }
  return Duration(base);
}

std::optional<Duration> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;
  uint64_t total = 0;
  while (!s.empty()) {
    // Number: digits, optional '.', digits; at least one digit on either side.
    bool overflow = false;
    uint64_t whole = 0;
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      uint64_t digit = static_cast<uint64_t>(s[i] - '0');
      if (whole > (kMaxMagnitude - digit) / 10) overflow = true;
      whole = whole * 10 + digit;
      ++i;
    }
    if (overflow) return std::nullopt;
    bool haveWhole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool haveFrac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      size_t start = i;
      bool saturated = false;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits past what 63 bits can hold add nothing measurable; they are read and dropped.
        if (!saturated) {
          uint64_t digit = static_cast<uint64_t>(s[i] - '0');
          if (frac > (kMaxMagnitude - 1 - digit) / 10) {
            saturated = true;
          } else {
            frac = frac * 10 + digit;
            scale *= 10;
          }
        }
        ++i;
      }
      haveFrac = i > start;
    }
    if (!haveWhole && !haveFrac) return std::nullopt;
    // Unit: everything up to the next digit or '.'.
    size_t u = i;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    std::string_view unitText = s.substr(i, u - i);
    uint64_t unit;
    if (unitText == "ns") {
      unit = 1;
    } else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") {
      unit = kMicro;  // "µs" as U+00B5 MICRO SIGN or U+03BC GREEK SMALL LETTER MU
    } else if (unitText == "ms") {
      unit = kMilli;
    } else if (unitText == "s") {
      unit = kSecond;
    } else if (unitText == "m") {
      unit = kMinute;
    } else if (unitText == "h") {
      unit = kHour;
    } else {
      return std::nullopt;
    }
    if (whole > kMaxMagnitude / unit) return std::nullopt;
    uint64_t v = whole * unit;
    if (frac > 0) {
      double part = static_cast<double>(frac) * (static_cast<double>(unit) / scale);
      v += static_cast<uint64_t>(part);
      if (v > kMaxMagnitude) return std::nullopt;
    }
    total += v;
    if (total > kMaxMagnitude) return std::nullopt;
    s.remove_prefix(u);
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

}  // namespace vrk
