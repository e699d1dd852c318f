#include "base/text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vrk {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, EscapesEachClassOfCharacter) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"del\x7f", R"("del\x7f")"},
      // Bytes that are not valid UTF-8: a lone continuation, a bad lead, a truncated sequence,
      // an encoded surrogate, an overlong slash.
      {"a\x80z", R"("a\x80z")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      // Printable characters of any script stay; so do marks and symbols.
      {"héllo wörld", "\"héllo wörld\""},
      {"日本語", "\"日本語\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},    // e + combining acute (a mark)
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},  // euro sign (a symbol)
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji (astral symbol)
      // Non-printable characters: spaces other than ASCII space, separators, format characters,
      // C1 controls, private use and unassigned code points.
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeffx", R"("\ufeffx")"},
      {"\u200b", R"("\u200b")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\u3000", R"("\u3000")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag (format, astral)
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},  // noncharacter, last code point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in;
  }
}

TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"   ", ""},
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\u00a0\u2003x\u3000\u2028", "x"},
      {"\xc2\x85x\xe1\x9a\x80", "x"},  // U+0085 NEL and U+1680 OGHAM SPACE MARK
      {"x\u200b", "x\u200b"},            // zero width space is not White_Space
      {"\ufeffx", "\ufeffx"},
      {"\xa0x\xa0", "\xa0x\xa0"},  // bare 0xA0 bytes are invalid UTF-8, not spaces
      {"\x85", "\x85"},
      {"a \u00a0 b", "a \u00a0 b"},
      {"\xe3\x80", "\xe3\x80"},  // truncated U+3000 stays
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << Quote(in);
  }
}

TEST(TrimSpaceTest, ReturnsViewIntoInput) {
  std::string s = "  abc  ";
  std::string_view got = TrimSpace(s);
  EXPECT_EQ(got.data(), s.data() + 2);
  EXPECT_EQ(got.size(), 3u);
}

TEST(StringHelpersTest, TrimWithCutset) {
  EXPECT_EQ(Trim("xxhixyx", "xy"), "hi");
  EXPECT_EQ(TrimLeft("--a-", "-"), "a-");
  EXPECT_EQ(TrimRight("--a-", "-"), "--a");
  EXPECT_EQ(Trim("aaa", "a"), "");
  EXPECT_EQ(Trim("abc", ""), "abc");
}

TEST(StringHelpersTest, PredicatesAndCase) {
  EXPECT_TRUE(StartsWith("prefix-rest", "prefix"));
  EXPECT_FALSE(StartsWith("pre", "prefix"));
  EXPECT_TRUE(EndsWith("a.yaml", ".yaml"));
  EXPECT_FALSE(EndsWith("a.yml", ".yaml"));
  EXPECT_TRUE(Contains("abc", "b"));
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_FALSE(Contains("abc", "d"));
  EXPECT_EQ(ToLower("MiXeD-ÄÖ 1"), "mixed-ÄÖ 1");
}

TEST(StringHelpersTest, SplitJoinFieldsReplace) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split("a,b,,c", ","), (V{"a", "b", "", "c"}));
  EXPECT_EQ(Split("", ","), (V{""}));
  EXPECT_EQ(Split("a::b", "::"), (V{"a", "b"}));
  EXPECT_EQ(Split("aé\xff", ""), (V{"a", "é", "\xff"}));
  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Fields("  a \t b\u00a0c\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields(" \u3000 "), V{});
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "::"), "a::b::c");
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
}

TEST(Utf8Test, ValidityAndReplacement) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("héllo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xff"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xe2\x82"));
  EXPECT_EQ(ToValidUtf8("a\xff\xfe" "b"), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
  EXPECT_EQ(ToValidUtf8("ok é"), "ok é");
}

TEST(JsonParseMessage, QuotesOnlyAnExcerptOfTheInput) {
  auto parseError = [](const std::string& text) {
    try {
      const nlohmann::json parsed = nlohmann::json::parse(text);
      return parsed.dump();  // never reached: every input here is broken
    } catch (const nlohmann::json::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  for (const std::string& bad : {"{\"a\": \"" + std::string(1u << 20, 'x'),
                                 std::string(1u << 20, '7') + "x", "[" + std::string(100000, ' ') + "tru",
                                 "{\"a\": \"" + std::string(100000, 'x') + "\u00e9\u00e9\u00e9"}) {
    const std::string raw = parseError(bad);
    ASSERT_FALSE(raw.empty());
    const std::string shown = JsonParseMessage(raw);
    EXPECT_LT(shown.size(), 300u) << shown;
    EXPECT_FALSE(shown.starts_with("[json.exception")) << shown;
    // The parser's own words (position, reason) stay.
    EXPECT_NE(raw.find(shown.substr(0, 30)), std::string::npos) << shown;
    EXPECT_TRUE(IsValidUtf8(shown)) << shown;
  }
  // A short input is quoted whole, as the parser gave it.
  const std::string shortOne = parseError("{\"a\": tru}");
  EXPECT_EQ(JsonParseMessage(shortOne), shortOne.substr(shortOne.find("] ") + 2));
}

}  // namespace
}  // namespace vrk
