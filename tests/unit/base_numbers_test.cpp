/*
 * Pins which spellings the boolean, integer and float parsers accept. Each parser gets a table of
 * good inputs with their values and a list of bad ones that must give an empty result. The integer
 * and float cases include the edges of the range, where a value must be refused and not wrapped or
 * clamped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/text.h"

namespace vrk {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseBoolTest, ExactForms) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(s), std::optional<bool>(true)) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(s), std::optional<bool>(false)) << s;
  }
  // Case is limited to all lower, all upper or a leading capital, so tRUE fails, and surrounding
  // spaces aren't trimmed.
  for (const char* s : {"", "yes", "no", "on", "off", "tRUE", "fAlse", " true", "true ", "2", "y"}) {
    EXPECT_FALSE(ParseBool(s).has_value()) << Quote(s);
  }
}

TEST(ParseInt64Test, DecimalOnly) {
  // A leading zero has no special meaning here: 007 is 7. The minimum must be accepted although
  // its digits without the sign exceed the int64 maximum.
  const std::vector<std::pair<std::string, int64_t>> ok = {
      {"0", 0},   {"7", 7},       {"-1", -1},
      {"+42", 42}, {"007", 7},    {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
  };
  for (const auto& [in, want] : ok) {
    EXPECT_EQ(ParseInt64(in), std::optional<int64_t>(want)) << in;
  }
  for (const char* s : {"", "-", "+", " 1", "1 ", "1_000", "0x1f", "1.0", "1e3", "--1",
                        "9223372036854775808", "-9223372036854775809", "99999999999999999999"}) {
    EXPECT_FALSE(ParseInt64(s).has_value()) << Quote(s);
  }
}

TEST(ParseIntLiteralTest, LiteralForms) {
  // Here a prefix sets the base, and a plain leading zero means octal: 017 is 1*8 + 7 = 15. An
  // underscore may stand between digits or right after a prefix.
  const std::vector<std::pair<std::string, int64_t>> ok = {
      {"10", 10},       {"-1", -1},        {"+3", 3},         {"0", 0},
      {"0x1f", 31},     {"0X1F", 31},      {"-0x10", -16},    {"0o17", 15},
      {"0O17", 15},     {"017", 15},       {"0b101", 5},      {"0B11", 3},
      {"1_000", 1000},  {"0x_1f", 31},     {"0_17", 15},      {"1_2_3", 123},
      {"0x7fffffffffffffff", kMax},        {"-0x8000000000000000", kMin},
      {"-9223372036854775808", kMin},
  };
  for (const auto& [in, want] : ok) {
    EXPECT_EQ(ParseIntLiteral(in), std::optional<int64_t>(want)) << in;
  }
  // 08 and 09 fail because a leading zero selects octal, which has no such digits. Leading,
  // trailing and doubled underscores fail too.
  for (const char* s : {"", "-", "0x", "0b", "0o", "08", "09", "0b2", "0o8", "0xg", "_1", "1_",
                        "1__0", "0x_", "1.5", " 1", "x", "0x8000000000000000",
                        "9223372036854775808"}) {
    EXPECT_FALSE(ParseIntLiteral(s).has_value()) << Quote(s);
  }
}

TEST(ParseFloatTest, AcceptedNotations) {
  // In hexadecimal forms the number after p is a power of two: 0X1.8P1 is 1.5 * 2 = 3 and -0x.8p1
  // is -0.5 * 2 = -1. A value too small to represent, such as 1e-400, becomes 0 and isn't an
  // error.
  const std::vector<std::pair<std::string, double>> ok = {
      {"0", 0.0},          {"1", 1.0},          {"-2.5", -2.5},        {"+.5", 0.5},
      {"5.", 5.0},         {"1e3", 1000.0},     {"1E-2", 0.01},        {"2.5e+1", 25.0},
      {"1_000.5", 1000.5}, {"1_0e1_0", 1e11},   {"0x1p-2", 0.25},      {"0X1.8P1", 3.0},
      {"0x_1p4", 16.0},    {"-0x.8p1", -1.0},   {"1e-400", 0.0},       {"007", 7.0},
  };
  for (const auto& [in, want] : ok) {
    auto got = ParseFloat(in);
    ASSERT_TRUE(got.has_value()) << in;
    EXPECT_DOUBLE_EQ(*got, want) << in;
  }
}

TEST(ParseFloatTest, SpecialWordsInAnyCase) {
  for (const char* s : {"inf", "INF", "Inf", "+inf", "infinity", "InFiNiTy", "+Infinity"}) {
    auto got = ParseFloat(s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_TRUE(std::isinf(*got) && *got > 0) << s;
  }
  for (const char* s : {"-inf", "-INFINITY"}) {
    auto got = ParseFloat(s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_TRUE(std::isinf(*got) && *got < 0) << s;
  }
  for (const char* s : {"nan", "NaN", "NAN", "+nan", "-NaN"}) {
    auto got = ParseFloat(s);
    ASSERT_TRUE(got.has_value()) << s;
    // NaN compares unequal to itself, so it can't be checked against an expected value.
    EXPECT_TRUE(std::isnan(*got)) << s;
  }
}

TEST(ParseFloatTest, Rejects) {
  // Values too large, such as 1e400, are refused, while the word inf is accepted. A hexadecimal
  // float must have a p exponent, so 0x1 fails, and underscores must stand between digits.
  for (const char* s : {"", "-", "+", ".", "e1", "1e", "1e+", "1.5.0", "1__0", "_1", "1_",
                        "1_.5", "1._5", "1e_1", "0x1", "0x1.8", "0xp1", "0x1p", "infin", "infinityy",
                        "nana", "++1", " 1", "1 ", "1f", "1,5", "1e400", "-1e400", "0x1p99999",
                        "yes", "true"}) {
    EXPECT_FALSE(ParseFloat(s).has_value()) << Quote(s);
  }
}

}  // namespace
}  // namespace vrk
