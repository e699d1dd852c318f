/*
 * Pins the text form of durations in both directions, plus rounding to milliseconds. The tests run
 * tables of nanosecond counts and strings through FormatDuration, RoundToMillisecond and
 * ParseDuration, with the int64 limits among the cases, and a last test feeds formatted text back
 * into the parser.
 */
#include <gtest/gtest.h>

#include <limits>

#include "base/text.h"

namespace vrk {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Below one second a single unit is used, with the fraction's trailing zeros dropped: 1500ns gives
// 1.5µs. From one second up the text is split into hours, minutes and seconds, and units after the
// first are kept even when zero, so one hour is 1h0m0s. The int64 minimum has a magnitude one
// larger than the maximum, so its sign can't simply be flipped in int64.
TEST(FormatDurationTest, Table) {
  const std::vector<std::pair<Duration, std::string>> cases = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1000), "1\u00b5s"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(999'999), "999.999\u00b5s"},
      {milliseconds(250), "250ms"},
      {nanoseconds(1'000'001), "1.000001ms"},
      {nanoseconds(999'999'999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1234), "1.234s"},
      {nanoseconds(1'000'000'001), "1.000000001s"},
      {seconds(125), "2m5s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {hours(26) + minutes(3) + milliseconds(4500), "26h3m4.5s"},
      {-milliseconds(250), "-250ms"},
      {-milliseconds(1500), "-1.5s"},
      {-hours(2), "-2h0m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(d), want) << d.count() << "ns";
  }
}

TEST(FormatDurationTest, MicroSignIsU00B5) {
  // U+00B5 MICRO SIGN, not U+03BC GREEK SMALL LETTER MU.
  EXPECT_EQ(FormatDuration(microseconds(2)), "2\xc2\xb5s");
}

// The part below a millisecond decides: 1'234'567'890 leaves 567'890, at least 500'000, and goes
// up to 1'235'000'000. The int64 maximum leaves 775'807 but must go down, because the next
// millisecond doesn't fit in int64.
TEST(RoundToMillisecondTest, HalvesAwayFromZero) {
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {0, 0},
      {499'999, 0},
      {500'000, 1'000'000},
      {1'234'567'890, 1'235'000'000},
      {1'234'499'999, 1'234'000'000},
      {-499'999, 0},
      {-500'000, -1'000'000},
      {-1'500'000, -2'000'000},
      {std::numeric_limits<int64_t>::max(), 9'223'372'036'854'000'000},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(RoundToMillisecond(nanoseconds(in)).count(), want) << in;
  }
}

// One optional sign covers the whole text and the number-unit pairs after it are added up, so
// 2h45m is 7200s + 2700s = 9900s. A unit may repeat, and a bare 0 needs none.
TEST(ParseDurationTest, Accepts) {
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"300ms", 300'000'000},
      {"1.5h", 5'400'000'000'000},
      {"2h45m", 9'900'000'000'000},
      {"-1m", -60'000'000'000},
      {"+5s", 5'000'000'000},
      {"1ns", 1},
      {"1us", 1000},
      {"1\u00b5s", 1000},  // micro sign
      {"1\u03bcs", 1000},  // Greek mu
      {".5s", 500'000'000},
      {"1.s", 1'000'000'000},
      {"1h1m1s1ms1us1ns", 3'661'001'001'001},
      {"1s1s", 2'000'000'000},
      {"0.000000001s", 1},
      {"1.0000000001s", 1'000'000'000},  // digits beyond nanoseconds are dropped
      {"2562047h47m16.854775807s", std::numeric_limits<int64_t>::max()},
      {"-2562047h47m16.854775808s", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseDuration(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_EQ(got->count(), want) << in;
  }
}

// A number without a unit is refused unless it is exactly 0 with an optional sign, so both 5 and
// 00 fail. In 2562047h48m each part fits in int64 and only the sum overflows.
TEST(ParseDurationTest, Rejects) {
  const std::vector<std::string> cases = {
      "",       "5",     "-",     "+",    "1d",     "1.5.s", ".s",    "s",      "1 s",
      " 1s",    "1s ",   "1S",    "1sec", "1h-1m",  "--1s",  "1mss",  "0x10s",  "1e3s",
      "1_000s", "00",    "0 ",    "ms",   "1..5s",
      "2562047h47m16.854775808s",          // one past the largest duration
      "9223372036854775808ns",             // overflow in the number itself
      "99999999999999999999h",             // overflow in the number
      "3000000h",                          // overflow when scaled by the unit
      "2562047h48m",                       // overflow when units are added
  };
  for (const auto& in : cases) {
    EXPECT_FALSE(ParseDuration(in).has_value()) << Quote(in);
  }
}

TEST(ParseDurationTest, RoundTripsFormattedText) {
  for (int64_t ns : {int64_t{1}, int64_t{1500}, int64_t{250'000'000}, int64_t{1'234'000'000},
                     int64_t{125'000'000'000}, int64_t{3'600'000'000'000}, int64_t{-7'000'000}}) {
    // 1500ns is formatted with the micro sign, so this also ties the parser to the character that
    // the formatter writes.
    auto back = ParseDuration(FormatDuration(nanoseconds(ns)));
    ASSERT_TRUE(back.has_value()) << ns;
    EXPECT_EQ(back->count(), ns);
  }
}

}  // namespace
}  // namespace vrk
