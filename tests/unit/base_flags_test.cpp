/*
 * Checks the command-line flag parser against tables of argument lists. Each case registers
 * variables with a FlagSet, calls Parse, and then reads the variables, the leftover arguments from
 * Args, or the error. The later tests cover help requests and the difference between a flag that
 * was given and one that still has its default.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace vrk {
namespace {

using Args = std::vector<std::string>;

// A flag set with one flag of each kind, as commands define them.
struct Fixture {
  // The constructor passes the addresses of these fields to fs, and Parse stores its results
  // through them. A test case therefore needs a new Fixture to start from the defaults again, and
  // the fields must live as long as fs is parsing.
  bool json = false;
  std::string out;
  int64_t limit = 0;
  std::vector<std::string> params;
  FlagSet fs{"test"};
  Fixture() {
    fs.Bool("json", &json, "print JSON");
    fs.String("out", &out, "output file");
    fs.Int("limit", &limit, "how many");
    fs.Multi("param", &params, "key=value");
  }
};

TEST(FlagSetTest, ParsesEveryFlagForm) {
  // args is the input, rest is what Args must return afterwards, and the fields between are the
  // expected values of the registered variables.
  struct Case {
    Args args;
    bool json;
    std::string out;
    int64_t limit;
    Args params;
    Args rest;
  };
  // One or two dashes mean the same. The value starts after the first equals sign, so --out=a=b
  // stores a=b. Integers may use literal forms such as 0x1f for 31 or 1_000. A repeated -out keeps
  // the last value, while a repeated -param collects its values in order.
  const std::vector<Case> cases = {
      {{}, false, "", 0, {}, {}},
      {{"-json"}, true, "", 0, {}, {}},
      {{"--json"}, true, "", 0, {}, {}},
      {{"--json=false"}, false, "", 0, {}, {}},
      {{"-json=T"}, true, "", 0, {}, {}},
      // A boolean flag never takes the next argument.
      {{"-json", "false"}, true, "", 0, {}, {"false"}},
      {{"-out", "a.md"}, false, "a.md", 0, {}, {}},
      {{"--out=a=b"}, false, "a=b", 0, {}, {}},
      {{"-out="}, false, "", 0, {}, {}},
      // A value flag takes the next argument whatever it looks like.
      {{"-out", "-json"}, false, "-json", 0, {}, {}},
      {{"-out", "--"}, false, "--", 0, {}, {}},
      {{"-limit", "10"}, false, "", 10, {}, {}},
      {{"-limit=-1"}, false, "", -1, {}, {}},
      {{"--limit", "0x1f"}, false, "", 31, {}, {}},
      {{"-limit", "1_000"}, false, "", 1000, {}, {}},
      {{"-param", "a=1", "--param=b=2"}, false, "", 0, {"a=1", "b=2"}, {}},
      // The first non-flag ends the flags; a lone "-" is a non-flag; "--" is consumed.
      {{"build-1", "-json"}, false, "", 0, {}, {"build-1", "-json"}},
      {{"-json", "-", "x"}, true, "", 0, {}, {"-", "x"}},
      {{"-json", "--", "-out", "x"}, true, "", 0, {}, {"-out", "x"}},
      {{"--", "--"}, false, "", 0, {}, {"--"}},
      {{"", "-json"}, false, "", 0, {}, {"", "-json"}},
      {{"-out", "a", "-out", "b"}, false, "b", 0, {}, {}},
  };
  for (const auto& c : cases) {
    // Made inside the loop so that params collected by one case don't show up in the next.
    Fixture f;
    auto st = f.fs.Parse(c.args);
    std::string label = ::testing::PrintToString(c.args);
    ASSERT_TRUE(st.has_value()) << label << ": " << st.error().message();
    EXPECT_EQ(f.json, c.json) << label;
    EXPECT_EQ(f.out, c.out) << label;
    EXPECT_EQ(f.limit, c.limit) << label;
    EXPECT_EQ(f.params, c.params) << label;
    EXPECT_EQ(f.fs.Args(), c.rest) << label;
  }
}

// Messages name a known or unknown flag with a single dash and without its value, so --nope=1 is
// reported as -nope, while a syntax error repeats the argument as typed. 9223372036854775808 is
// one more than int64 can hold and counts as a parse error.
TEST(FlagSetTest, ErrorsHaveExactMessages) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-out"}, "flag needs an argument: -out"},
      {{"--limit"}, "flag needs an argument: -limit"},
      {{"-limit", "x"}, "invalid value \"x\" for flag -limit: parse error"},
      {{"--limit=1.5"}, "invalid value \"1.5\" for flag -limit: parse error"},
      {{"-limit", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -limit: parse error"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"--json="}, "invalid boolean value \"\" for -json: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"-json", "-nope", "pos"}, "flag provided but not defined: -nope"},
  };
  for (const auto& [args, want] : cases) {
    Fixture f;
    auto st = f.fs.Parse(args);
    ASSERT_FALSE(st.has_value()) << ::testing::PrintToString(args);
    EXPECT_EQ(st.error().message(), want);
    // Callers can tell a usage mistake from a help request by this kind alone.
    EXPECT_FALSE(st.error().Is(ErrorKind::Help));
  }
}

TEST(FlagSetTest, HelpIsRequestedOnlyWhenNotDefined) {
  for (const Args& args : {Args{"-h"}, Args{"-help"}, Args{"--help"}, Args{"--h"}, Args{"-json", "-h"}}) {
    Fixture f;
    auto st = f.fs.Parse(args);
    ASSERT_FALSE(st.has_value()) << ::testing::PrintToString(args);
    EXPECT_TRUE(st.error().Is(ErrorKind::Help));
  }
  // Once a flag named help is registered, the same argument sets the variable and Parse succeeds.
  bool help = false;
  FlagSet fs("withhelp");
  fs.Bool("help", &help, "");
  ASSERT_TRUE(fs.Parse({"--help"}).has_value());
  EXPECT_TRUE(help);
}

TEST(FlagSetTest, IsSetTracksCommandLineOnly) {
  Fixture f;
  // --json=false leaves json at its default value, so only IsSet can show that the flag was given.
  ASSERT_TRUE(f.fs.Parse({"--json=false", "-param", "a=1"}).has_value());
  EXPECT_TRUE(f.fs.IsSet("json"));
  EXPECT_TRUE(f.fs.IsSet("param"));
  EXPECT_FALSE(f.fs.IsSet("out"));
  EXPECT_FALSE(f.fs.IsSet("limit"));
  EXPECT_EQ(f.fs.name(), "test");
}

}  // namespace
}  // namespace vrk
