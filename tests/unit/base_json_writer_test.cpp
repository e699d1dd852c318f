/*
 * Checks the JSON writer's layout, number forms and string escaping by comparing whole outputs.
 * Calls on JsonWriter chain and nest through Begin and End pairs; the result is read with Take or
 * str. AppendJsonString is tested directly as well.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vrk {
namespace {

TEST(JsonWriterTest, NestedDocumentInDeclaredOrder) {
  JsonWriter w;
  w.BeginObject();
  w.Key("zeta").String("last-declared-first");
  w.Key("count").Int(-3);
  // This is 2^64 - 1, which doesn't fit in a signed 64-bit integer and so needs Uint.
  w.Key("big").Uint(18446744073709551615ull);
  w.Key("ok").Bool(true);
  w.Key("none").Null();
  w.Key("ratio").Double(0.25);
  w.Key("whole").Double(2.0);
  w.Key("items").BeginArray();
  w.Int(1);
  w.BeginObject().Key("a").StringList({}).EndObject();
  w.BeginArray().EndArray();
  w.EndArray();
  w.Key("empty").BeginObject().EndObject();
  // Members written with Key keep the order of the calls, but map entries come out in byte order:
  // B (0x42), a (0x61), b (0x62).
  w.Key("env").StringMap({{"b", "2"}, {"B", "1"}, {"a", "3"}});
  w.EndObject();
  EXPECT_EQ(w.Take(), R"({
  "zeta": "last-declared-first",
  "count": -3,
  "big": 18446744073709551615,
  "ok": true,
  "none": null,
  "ratio": 0.25,
  "whole": 2,
  "items": [
    1,
    {
      "a": []
    },
    []
  ],
  "empty": {},
  "env": {
    "B": "1",
    "a": "3",
    "b": "2"
  }
})");
}

TEST(JsonWriterTest, CompactAndTopLevelValues) {
  // Passing false turns off line breaks and indentation.
  JsonWriter w(false);
  w.BeginObject().Key("a").BeginArray().Int(1).Int(2).EndArray().Key("b").StringMap({}).EndObject();
  EXPECT_EQ(w.str(), R"({"a":[1,2],"b":{}})");

  JsonWriter list;
  list.StringList({});
  EXPECT_EQ(list.str(), "[]");

  JsonWriter raw;
  // Raw text is inserted unchanged, yet still gets the comma and indentation of an array element.
  raw.BeginArray().Raw(R"({"x":1})").String("y").EndArray();
  EXPECT_EQ(raw.str(), "[\n  {\"x\":1},\n  \"y\"\n]");
}

TEST(JsonWriterTest, NonFiniteDoublesBecomeNull) {
  // JSON has no notation for infinity or NaN, so null takes their place and the output stays
  // valid.
  JsonWriter w(false);
  w.BeginArray()
      .Double(std::numeric_limits<double>::infinity())
      .Double(std::nan(""))
      .Double(1e21)
      .Double(0.1)
      .EndArray();
  EXPECT_EQ(w.str(), "[null,null,1e+21,0.1]");
}

TEST(JsonStringTest, Escapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      {"héllo \xf0\x9f\x98\x80 \u00a0", "\"héllo \xf0\x9f\x98\x80 \u00a0\""},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want);
  }
  JsonWriter w;
  // Keys go through the same escaping as values.
  w.BeginObject().Key("<k>").String("v").EndObject();
  EXPECT_EQ(w.str(), "{\n  \"\\u003ck\\u003e\": \"v\"\n}");
}

}  // namespace
}  // namespace vrk
