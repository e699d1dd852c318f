/*
 * Checks the conversion between nanosecond time points and RFC 3339 text, along with the compact
 * UTC form. Formatting and parsing are tested against each other: the first table goes from a
 * count to text and back to the same count, the second from text with an offset to UTC text. The
 * year-one zero time and the refused inputs have tests of their own.
 */
#include "base/time.h"

#include <gtest/gtest.h>

namespace vrk {
namespace {

using std::chrono::nanoseconds;

Time at(int64_t ns) { return Time(nanoseconds(ns)); }

TEST(TimeFormatTest, Table) {
  struct Case {
    int64_t ns;
    std::string nano, whole, compact;
  };
  // The fraction loses its trailing zeros: 120'000'000 ns prints as .12, and a whole second prints
  // no fraction. For -1'500'000'000 the second rounds down to -2, which is 23:59:58, and the
  // remaining half second gives .5.
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "19700101-000000"},
      {1'741'943'702'123'456'789, "2025-03-14T09:15:02.123456789Z", "2025-03-14T09:15:02Z",
       "20250314-091502"},
      {1'741'943'702'120'000'000, "2025-03-14T09:15:02.12Z", "2025-03-14T09:15:02Z", "20250314-091502"},
      {1'741'943'702'000'000'001, "2025-03-14T09:15:02.000000001Z", "2025-03-14T09:15:02Z",
       "20250314-091502"},
      {1'709'164'800'000'000'000, "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z", "20240229-000000"},
      // Before 1970 the fraction still counts forward within the second.
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z", "19691231-235959"},
      {-1'500'000'000, "1969-12-31T23:59:58.5Z", "1969-12-31T23:59:58Z", "19691231-235958"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(at(c.ns)), c.nano) << c.ns;
    EXPECT_EQ(FormatRFC3339(at(c.ns)), c.whole) << c.ns;
    EXPECT_EQ(FormatCompactUTC(at(c.ns)), c.compact) << c.ns;
    auto back = ParseRFC3339(c.nano);
    ASSERT_TRUE(back.has_value()) << c.nano;
    EXPECT_EQ(back->time_since_epoch().count(), c.ns) << c.nano;
  }
}

// A signed 64-bit nanosecond count reaches about 292 years either side of 1970, so year one needs
// handling of its own in both directions.
TEST(TimeFormatTest, ZeroTimeIsYearOne) {
  EXPECT_TRUE(IsZero(ZeroTime()));
  EXPECT_FALSE(IsZero(at(0)));
  EXPECT_FALSE(IsZero(Now()));
  EXPECT_EQ(FormatRFC3339Nano(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(FormatCompactUTC(ZeroTime()), "00010101-000000");
  auto back = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(IsZero(*back));
  // The offset is taken off before the zero check: 01:00 at +01:00 is 00:00 UTC.
  auto viaOffset = ParseRFC3339("0001-01-01T01:00:00+01:00");
  ASSERT_TRUE(viaOffset.has_value());
  EXPECT_TRUE(IsZero(*viaOffset));
}

TEST(TimeParseTest, OffsetsAndForms) {
  // Offsets are subtracted and may change the date: 00:30 at +01:00 is 23:30 UTC on the day
  // before. A tenth fraction digit is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-03-14T09:15:02Z", "2025-03-14T09:15:02Z"},
      {"2025-03-14T11:15:02+02:00", "2025-03-14T09:15:02Z"},
      {"2025-03-14T04:45:02.5-04:30", "2025-03-14T09:15:02.5Z"},
      {"2025-03-14T00:30:00+01:00", "2025-03-13T23:30:00Z"},
      {"2025-03-14T09:15:02.1234567891Z", "2025-03-14T09:15:02.123456789Z"},
      {"2025-03-14t09:15:02z", "2025-03-14T09:15:02Z"},
      {"2025-03-14T09:15:02.000Z", "2025-03-14T09:15:02Z"},
  };
  for (const auto& [in, want] : cases) {
    auto t = ParseRFC3339(in);
    ASSERT_TRUE(t.has_value()) << in;
    EXPECT_EQ(FormatRFC3339Nano(*t), want) << in;
  }
}

// The last three inputs are well formed but refused for their range, even the one a single second
// after the zero time.
TEST(TimeParseTest, Rejects) {
  for (const char* s : {"", "2025-03-14", "2025-03-14T09:15:02", "2025-03-14 09:15:02Z",
                        "2025-3-14T09:15:02Z", "2025-03-14T09:15:02.Z", "2025-13-01T00:00:00Z",
                        "2025-02-29T00:00:00Z", "2025-04-31T00:00:00Z", "2025-03-14T24:00:00Z",
                        "2025-03-14T09:60:00Z", "2025-03-14T09:15:60Z", "2025-03-14T09:15:02+0200",
                        "2025-03-14T09:15:02+24:00", "2025-03-14T09:15:02Zx", "x2025-03-14T09:15:02Z",
                        "1000-01-01T00:00:00Z", "0001-01-01T00:00:01Z", "9999-12-31T23:59:59Z"}) {
    EXPECT_FALSE(ParseRFC3339(s).has_value()) << s;
  }
}

TEST(TimeNowTest, IsCurrentUtc) {
  Time a = Now();
  Time b = Time(std::chrono::duration_cast<nanoseconds>(std::chrono::system_clock::now().time_since_epoch()));
  EXPECT_LE(a, b);
  EXPECT_LT(b - a, std::chrono::seconds(5));
  EXPECT_EQ(FormatRFC3339Nano(a).back(), 'Z');
}

}  // namespace
}  // namespace vrk
