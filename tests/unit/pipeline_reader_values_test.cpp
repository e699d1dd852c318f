// Value forms of the pipeline dialect and schema detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/reader.h"

namespace vrk::pipeline {
namespace {

// ---------------------------------------------------------------------------------------------
// Value forms

TEST(ReaderValues, Unquote) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {R"("")", ""},
      {R"("a#b")", "a#b"},
      {R"("tab\there")", "tab\there"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\101\u00e9\U0001F600")", "AA\xC3\xA9\xF0\x9F\x98\x80"},
      {R"("\xff")", "\xff"},
      {R"("\000")", std::string(1, '\0')},
      // Not complete strings: kept exactly as written.
      {R"("bad\q")", R"("bad\q")"},
      {R"("in"side")", R"("in"side")"},
      {R"("\777")", R"("\777")"},
      {R"("\78")", R"("\78")"},
      {R"("\x4")", R"("\x4")"},
      {R"("\uD800")", R"("\uD800")"},
      {R"("\U00110000")", R"("\U00110000")"},
      {R"("\'")", R"("\'")"},
      {R"("abc\")", R"("abc\")"},
      {R"(")", R"(")"},
      {R"("open)", R"("open)"},
      // Back quotes: literal contents, no escapes.
      {"`raw \\n`", "raw \\n"},
      {"``", ""},
      {"`a`b`", "`a`b`"},
      // Single quotes: exactly one character or one escape.
      {"'x'", "x"},
      {R"('\n')", "\n"},
      {R"('\'')", "'"},
      {R"('\x41')", "A"},
      {"'\xC3\xA9'", "\xC3\xA9"},
      {"'ab'", "'ab'"},
      {"''", "''"},
      {R"('\"')", R"('\"')"},
      {R"('\')", R"('\')"},
      {R"('\nx')", R"('\nx')"},
      {"'\xff'", "'\xff'"},
      {"'my pipe'", "'my pipe'"},
  };
  for (const auto& c : cases) EXPECT_EQ(unquoteValue(c.in), c.want) << c.in;
}

// The value starts after the first colon, so "a: b: c" gives "b: c". It is trimmed and then
// follows the same quoting rules as unquoteValue, which is why 'ab' keeps its quotes. A missing
// colon and an empty value both give "", so a caller cannot tell them apart from the result.
TEST(ReaderValues, ValueAfterColon) {
  EXPECT_EQ(valueAfterColon("name:   \"x y\"  "), "x y");
  EXPECT_EQ(valueAfterColon("a: b: c"), "b: c");
  EXPECT_EQ(valueAfterColon("key:"), "");
  EXPECT_EQ(valueAfterColon("no colon here"), "");
  EXPECT_EQ(valueAfterColon("k: 'ab'"), "'ab'");
}

TEST(ReaderValues, FoldBlockScalar) {
  EXPECT_EQ(foldBlockScalar({}), "");
  // Neighbouring text lines join with one space, while n empty lines between texts become n + 1
  // line breaks: one gives "two\n\nthree", and two give "a\n\n\nb" below.
  EXPECT_EQ(foldBlockScalar({"one", "two", "", "three"}), "one two\n\nthree\n");
  EXPECT_EQ(foldBlockScalar({"a", "  b"}), "a   b\n");
  EXPECT_EQ(foldBlockScalar({"a", "", "", "b"}), "a\n\n\nb\n");
  EXPECT_EQ(foldBlockScalar({"", ""}), "\n\n");
  // A line of spaces counts as blank for joining, yet its own spaces are kept.
  EXPECT_EQ(foldBlockScalar({"a", "   "}), "a\n   \n");
}

TEST(ReaderValues, PlainNonStringValues) {
  const std::vector<std::string> plain = {"1",    "-7",        "true",   "False", "t",      "0",
                                          "1.5",  "-2e10",     ".5",     "1.",    "0x1p-2", "0X1.8P3",
                                          "1_000.5", "inf",   "-Infinity", "NaN", "+nan",  "1E3"};
  for (const auto& v : plain) EXPECT_TRUE(isPlainNonStringYAMLValue(v)) << v;
  // An underscore has to stand between two digits, so "1_000.5" above is a number but "1__0", "_1"
  // and "1_" are strings. "1e400" has the form of a number but exceeds the range of a double.
  // "yes", "no" and "on" are not taken as booleans.
  const std::vector<std::string> strings = {"",     "\"1\"", "'1'",  "yes", "no",  "on",
                                            "linux", "1.2.3", "1__0", "_1",  "1_",  "0x",
                                            "infinit", "nan1", "1e400", "TRUE1"};
  for (const auto& v : strings) EXPECT_FALSE(isPlainNonStringYAMLValue(v)) << v;
}

TEST(ReaderValues, CutComment) {
  EXPECT_EQ(cutComment("a # b"), "a ");
  EXPECT_EQ(cutComment("a#b"), "a");
  EXPECT_EQ(cutComment(R"(x: "a#b" # c)"), R"(x: "a#b" )");
  EXPECT_EQ(cutComment("x: 'a#b'#c"), "x: 'a#b'");
  // The apostrophe opens a quote that is not closed, so the # after it counts as quoted and
  // nothing is cut.
  EXPECT_EQ(cutComment("echo it's done # note"), "echo it's done # note");
  EXPECT_EQ(cutComment(R"(a "it's" # c)"), R"(a "it's" )");
  EXPECT_EQ(cutComment(R"(a \"#b)"), R"(a \"#b)");  // backslashes do not escape quotes
  EXPECT_EQ(cutComment("# all"), "");
}

// ---------------------------------------------------------------------------------------------
// Schema detection

TEST(ReaderSchema, Detection) {
  struct Case {
    std::string in;
    bool implicit;
    std::string err;
  };
  // Quotes are removed here without decoding escapes: in the last case unquoteValue would keep
  // "v\x" whole, but the message shows v\x, with the backslash doubled by the message's own
  // quoting.
  const std::vector<Case> cases = {
      {"schema: mirvek/v1\n", false, ""},
      {"schema:mirvek/v1", false, ""},
      {"schema: 'mirvek/v1'\n", false, ""},
      {"schema: mirvek/v1 # the only schema\n", false, ""},
      {"schema: \" mirvek/v1 \"\n", false, ""},
      {"schema: mirvek/v1\r\n", false, ""},
      {"# header\n\nname: x\nschema: mirvek/v1\n", false, ""},
      {"name: x\n", true, ""},
      {"", true, ""},
      {"  schema: v2\n", true, ""},  // indented: not a schema line
      {"schema:\n", true, ""},
      {"schema: ''\n", true, ""},
      {"schema: \"\"\n", true, ""},
      {"schema: # nothing\n", true, ""},
      // The first top-level schema line decides, even an empty one.
      {"schema:\nschema: v2\n", true, ""},
      {"schema: mirvek/v1\nschema: v2\n", false, ""},
      {"schema: v2\n", false, "Unsupported pipeline schema \"v2\"."},
      {"schema: \"mirvek/v1#x\"\n", false, "Unsupported pipeline schema \"mirvek/v1#x\"."},
      {"schema: mirvek/v1 extra\n", false, "Unsupported pipeline schema \"mirvek/v1 extra\"."},
      {"\tschema: v3\n", false, "Unsupported pipeline schema \"v3\"."},  // a tab is not a space
      {"schema: MIRVEK/V1\n", false, "Unsupported pipeline schema \"MIRVEK/V1\"."},
      {"schema: \"v\\x\"\n", false, "Unsupported pipeline schema \"v\\\\x\"."},
  };
  for (const auto& c : cases) {
    auto r = detectSchema(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message(), c.err) << c.in;
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->schema, "mirvek/v1") << c.in;
    EXPECT_EQ(r->implicit, c.implicit) << c.in;
  }
}

}  // namespace
}  // namespace vrk::pipeline
