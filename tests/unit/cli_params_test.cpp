/*
 * Checks how --param flags become a parameter map. Flag parsing only gathers the raw values in
 * order; parseParamFlags then splits them at commas and cuts each piece at its first "=". Further
 * tests cover the messages for broken pieces, the masking of secrets in them, and the printed
 * parameter list.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "cli/params_flags.h"

namespace vrk::cli {
namespace {

using Map = std::map<std::string, std::string>;

// One and two dashes both work, and "-param=a=3" ends the flag name at the first "=", leaving
// "a=3". The later a=3 replaces a=1 from the first flag.
TEST(ParamFlags, CollectsFromRepeatedFlags) {
  FlagSet fs("run");
  multiFlag params;
  registerParamFlag(fs, params);
  ASSERT_TRUE(fs.Parse({"--param", "a=1,b=2", "-param=a=3", "rest"}));
  EXPECT_EQ(params.values, (std::vector<std::string>{"a=1,b=2", "a=3"}));
  EXPECT_EQ(params.String(), "a=1,b=2,a=3");
  EXPECT_EQ(fs.Args(), (std::vector<std::string>{"rest"}));

  auto parsed = parseParamFlags(params.values);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (Map{{"a", "3"}, {"b", "2"}}));
}

TEST(ParamFlags, Values) {
  // A piece is trimmed before it is cut, then the key is trimmed again but the value is not: " k =
  // v " becomes "k = v", then key "k" and value " v". Empty pieces are skipped.
  const std::vector<std::pair<std::vector<std::string>, Map>> cases = {
      {{}, {}},
      {{",,,"}, {}},
      {{" , ,"}, {}},
      {{"a="}, {{"a", ""}}},
      {{"a= b"}, {{"a", " b"}}},
      {{" k = v "}, {{"k", " v"}}},
      {{"k=x=y"}, {{"k", "x=y"}}},
      {{"a=1", "a=2,a=3"}, {{"a", "3"}}},
      {{"B=1,a=2"}, {{"B", "1"}, {"a", "2"}}},
  };
  for (const auto& [in, want] : cases) {
    auto got = parseParamFlags(in);
    ASSERT_TRUE(got) << (in.empty() ? "" : in[0]) << ": " << got.error().message();
    EXPECT_EQ(*got, want) << (in.empty() ? "" : in[0]);
  }
}

TEST(ParamFlags, InvalidPieces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a", "invalid --param value \"a\"; expected key=value"},
      {"=1", "invalid --param value \"=1\"; expected key=value"},
      {"x=1, =2", "invalid --param value \"=2\"; expected key=value"},
      {"ok=1,  bad  ", "invalid --param value \"bad\"; expected key=value"},
      {"\t=v", "invalid --param value \"=v\"; expected key=value"},
  };
  for (const auto& [in, want] : cases) {
    auto got = parseParamFlags({in});
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(ParamFlags, ARestOfASecretValueIsNotShown) {
  // A "," inside a secret value splits it; the part after the comma is no key=value piece.
  const auto region = [](std::string_view key) { return key == "region"; };
  struct Case {
    std::vector<std::string> in;
    std::function<bool(std::string_view)> isSecret;
    std::string want;
  };
  // Masking looks at the piece just before the broken one within the same flag. In
  // "apiToken=ab,cd" that is a secret, so "cd" is hidden; with x=1 in between, or "cd" in a flag
  // of its own, it is shown. With an empty isSecret the built-in name check still applies.
  const std::vector<Case> cases = {
      {{"apiToken=ab,cd"}, {}, "invalid --param value \"****\"; expected key=value"},
      {{"x=1, db_password=p,w, y=2"}, {}, "invalid --param value \"****\"; expected key=value"},
      {{"region=ab,cd"}, region, "invalid --param value \"****\"; expected key=value"},
      {{"region=ab,cd"}, {}, "invalid --param value \"cd\"; expected key=value"},
      {{"apiToken=ab,x=1,cd"}, {}, "invalid --param value \"cd\"; expected key=value"},
      {{"apiToken=ab", "cd"}, {}, "invalid --param value \"cd\"; expected key=value"},
      // A colon or a space where "=" belongs: the text after a secret's name is its value.
      {{"deployKey:VALUE"}, region, "invalid --param value \"deployKey:VALUE\"; expected key=value"},
      {{"region:VALUE"}, region, "invalid --param value \"****\"; expected key=value"},
      {{"region VALUE"}, region, "invalid --param value \"****\"; expected key=value"},
      {{"db_password:VALUE"}, {}, "invalid --param value \"****\"; expected key=value"},
  };
  for (const Case& c : cases) {
    auto got = parseParamFlags(c.in, c.isSecret);
    ASSERT_FALSE(got) << c.in[0];
    EXPECT_EQ(got.error().message(), c.want) << c.in[0];
  }
}

TEST(ParamFlags, PrintParameters) {
  std::ostringstream none;
  printParameters(none, {});
  EXPECT_EQ(none.str(), "");

  std::ostringstream out;
  // Names come out in byte order, capitals first, and a blank line closes the block.
  printParameters(out, {{"b", "2"}, {"B", "****"}, {"a", ""}});
  EXPECT_EQ(out.str(), "Parameters:\n  B=****\n  a=\n  b=2\n\n");
}

// Case is ignored and a match inside a longer name counts, but "api_key" matches while "api-key"
// does not.
TEST(ParamFlags, SecretLookingNames) {
  for (const char* yes : {"DEPLOY_TOKEN", "dbPassword", "MyApiKey", "apiKeyName", "private_key_path",
                          "client_secret", "PASSWD", "api_key", "AwsCredentials"}) {
    EXPECT_TRUE(isSecretLookingName(yes)) << yes;
  }
  for (const char* no : {"user", "api-key", "keyring", "", "pass", "private-key", "tok"}) {
    EXPECT_FALSE(isSecretLookingName(no)) << no;
  }
}

}  // namespace
}  // namespace vrk::cli
