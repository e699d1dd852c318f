/*
 * Converts between nanosecond UTC time points and their text forms. The formatters all go through
 * civilOf, which splits a time into calendar fields and gives the zero time its year 1 fields. The
 * parser walks the text with one shared index, checks the ranges, subtracts the zone offset and
 * rebuilds the time point. Time::min() is reserved as the zero time, so both directions treat it
 * specially and ordinary parsed times must never equal it.
 */
#include "base/time.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace vrk {

namespace {

using namespace std::chrono;

// Seconds from 1970-01-01 to 0001-01-01T00:00:00Z, the instant ZeroTime stands for.
constexpr int64_t kYearOneSeconds = -62135596800;

// Calendar fields in UTC, with month and day counted from 1.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  int64_t nanos;  // 0..999999999
};

Civil toCivil(Time t) {
  // floor rounds towards the past, which keeps the time of day non-negative before 1970. One
  // nanosecond before the epoch falls on 1969-12-31, with 86399999999999 ns into the day, so it
  // reads 23:59:59.999999999.
  auto dp = floor<days>(t);
  year_month_day ymd{sys_days{dp}};
  auto inDay = t - dp;  // [0, 1 day)
  int64_t ns = inDay.count();
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  int64_t secs = ns / 1'000'000'000;
  c.nanos = ns % 1'000'000'000;
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>((secs / 60) % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

Civil civilOf(Time t) {
  // The real calendar date of Time::min() lies in 1677, so the year 1 fields are supplied by hand.
  if (IsZero(t)) return Civil{1, 1, 1, 0, 0, 0, 0};
  return toCivil(t);
}

// Reads exactly `n` decimal digits at s[*i].
bool readDigits(std::string_view s, size_t* i, size_t n, int* out) {
  // On failure neither *i nor *out changes. Callers ask for at most four digits, so the int cannot
  // overflow.
  if (*i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

// Consumes one character equal to a or, when b is not 0, to b. On a mismatch the index stays put.
bool expect(std::string_view s, size_t* i, char a, char b = 0) {
  if (*i >= s.size()) return false;
  if (s[*i] != a && (b == 0 || s[*i] != b)) return false;
  ++*i;
  return true;
}

}  // namespace

Time Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// The nanosecond clock covers only about 1678 to 2262, so year 1 itself cannot be represented.
// The earliest representable instant stands for it instead: it formats and parses as
// "0001-01-01T00:00:00Z" and is what records use for "no time".
Time ZeroTime() { return Time::min(); }
bool IsZero(Time t) { return t == Time::min(); }

std::string FormatRFC3339Nano(Time t) {
  Civil c = civilOf(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  // Skipping a zero fraction also guarantees that the trimming loop stops at a nonzero digit.
  // 120000000 ns is padded to nine digits and trimmed to ".12".
  if (c.nanos != 0) {
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  out.push_back('Z');
  return out;
}

std::string FormatRFC3339(Time t) {
  Civil c = civilOf(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::string FormatCompactUTC(Time t) {
  Civil c = civilOf(t);
  return fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

std::optional<Time> ParseRFC3339(std::string_view s) {
  size_t i = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!readDigits(s, &i, 4, &y) || !expect(s, &i, '-') || !readDigits(s, &i, 2, &mo) ||
      !expect(s, &i, '-') || !readDigits(s, &i, 2, &d) || !expect(s, &i, 'T', 't') ||
      !readDigits(s, &i, 2, &h) || !expect(s, &i, ':') || !readDigits(s, &i, 2, &mi) ||
      !expect(s, &i, ':') || !readDigits(s, &i, 2, &se)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first fraction digit is worth 100 million ns, so ".5" gives 500000000 whatever number of
    // digits follows.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;  // digits past the ninth are dropped (scale reaches 0)
      scale /= 10;
      ++i;
    }
    // A dot needs at least one digit after it.
    if (i == start) return std::nullopt;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    bool neg = s[i] == '-';
    ++i;
    int oh = 0, om = 0;
    if (!readDigits(s, &i, 2, &oh) || !expect(s, &i, ':') || !readDigits(s, &i, 2, &om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    // Local time is ahead of UTC for a positive offset, so the offset is subtracted later: 09:00
    // at "+02:00" has offset 7200 and becomes 07:00 UTC.
    offset = (oh * 3600 + om * 60) * (neg ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A leap second written as 60 is rejected.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Rejects impossible dates such as month 13 or February 30, which must happen before the
  // conversion to days.
  if (!ymd.ok()) return std::nullopt;
  int64_t daysSinceEpoch = sys_days{ymd}.time_since_epoch().count();
  int64_t secs = daysSinceEpoch * 86400 + h * 3600 + mi * 60 + se - offset;
  // Must come before the range check, which would reject year 1. The offset is already applied, so
  // another zone's spelling of that instant also gives the zero time.
  if (secs == kYearOneSeconds && nanos == 0) return ZeroTime();
  // Anything else must fit the nanosecond clock (and must not collide with the zero value).
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  // kMaxSecs is 9223372036. Staying one second inside it on both sides leaves room to add up to
  // 999999999 ns without overflow and keeps the result above Time::min().
  if (secs > kMaxSecs - 1 || secs < -kMaxSecs + 1) return std::nullopt;
  return Time(nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace vrk
