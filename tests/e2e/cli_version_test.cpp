// `vrk version` in text and JSON form, and its usage error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

// getline drops the line feeds and gives no extra empty item after the last one, so "a\nb\n" and
// "a\nb" both give two lines. The test therefore checks the final line feed on its own.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(CliVersion, TextAndJsonAgree) {
  Sandbox box;
  const RunResult text = box.run({"version"});
  ASSERT_EQ(text.status, 0) << Describe(text);
  EXPECT_EQ(text.err, "");
  ASSERT_TRUE(text.out.ends_with("\n"));
  const std::vector<std::string> got = lines(text.out);
  ASSERT_EQ(got.size(), 5u) << text.out;

  // These three spellings must all switch to JSON. Each result is compared with the one text run
  // above, so the two forms cannot drift apart unnoticed.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"version", "--json"}, {"version", "-json"},
                                             {"version", "--json=true"}}) {
    const RunResult r = box.run(args);
    ASSERT_EQ(r.status, 0) << args[1] << "\n" << Describe(r);
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    // Checked on the raw text, because parsing would hide the indentation and the line breaks.
    EXPECT_TRUE(r.out.starts_with("{\n  \"name\": \"Mirvek CI/CD Studio\",\n")) << r.out;
    // ordered_json keeps the keys as they were printed; plain json would sort them and the order
    // check below would lose its meaning.
    const nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
    ASSERT_TRUE(doc.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : doc.items()) {
      keys.push_back(k);
      EXPECT_TRUE(v.is_string()) << k;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "commit", "built", "compiler",
                                              "os", "arch"}));
    // Seven keys match five text lines: os and arch share the last line, and compiler appears in
    // the JSON alone.
    EXPECT_EQ(got[0], doc["name"].get<std::string>());
    EXPECT_EQ(got[1], "Version: " + doc["version"].get<std::string>());
    EXPECT_EQ(got[2], "Commit: " + doc["commit"].get<std::string>());
    EXPECT_EQ(got[3], "Built: " + doc["built"].get<std::string>());
    EXPECT_EQ(got[4], "OS/Arch: " + doc["os"].get<std::string>() + "/" +
                          doc["arch"].get<std::string>());
    EXPECT_EQ(doc["os"], "linux");
    EXPECT_TRUE(doc["arch"] == "amd64" || doc["arch"] == "arm64") << doc["arch"];
    EXPECT_FALSE(doc["compiler"].get<std::string>().empty());
  }

  const RunResult off = box.run({"version", "--json=false"});
  EXPECT_EQ(off.status, 0);
  EXPECT_EQ(off.out, text.out);
}

TEST(CliVersion, UsageErrors) {
  Sandbox box;
  const std::vector<std::vector<std::string>> cases = {
      {"version", "extra"}, {"version", "--bogus"}, {"version", "--json", "x"},
      {"version", "--json=maybe"}};
  // Every case has at least two words, which the use of args[1] in the messages relies on.
  for (const auto& args : cases) {
    const RunResult r = box.run(args);
    EXPECT_EQ(r.status, 1) << args[1] << "\n" << Describe(r);
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, "Error: usage: vrk version [--json]\n") << args[1];
  }
}

}  // namespace
}  // namespace vrk::e2e
