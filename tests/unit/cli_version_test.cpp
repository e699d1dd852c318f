/*
 * Checks the version command's text output, its JSON output and its answer to wrong arguments. The
 * text is compared with the values of currentVersion, so it follows the build's own version and
 * commit. The JSON layout is compared byte for byte on fixed values, and the command's own output
 * is then parsed.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/commands.h"
#include "cli/version.h"

namespace vrk::cli {
namespace {

TEST(Version, TextForm) {
  const versionInfo v = currentVersion();
  EXPECT_EQ(v.Name, "Mirvek CI/CD Studio");
  EXPECT_EQ(v.OS, "linux");
  EXPECT_TRUE(v.Arch == "amd64" || v.Arch == "arm64") << v.Arch;
  EXPECT_TRUE(v.Compiler.starts_with("g++ ") || v.Compiler.starts_with("clang ")) << v.Compiler;

  std::ostringstream out;
  ASSERT_TRUE(versionCommand({}, out));
  EXPECT_EQ(out.str(), "Mirvek CI/CD Studio\nVersion: " + v.Version + "\nCommit: " + v.Commit +
                           "\nBuilt: " + v.Built + "\nOS/Arch: " + v.OS + "/" + v.Arch + "\n");
}

TEST(Version, JsonHasSevenKeysInOrder) {
  const versionInfo v{"N", "1.2.3", "abc", "2026-01-02", "g++ 12.2.0", "linux", "arm64"};
  EXPECT_EQ(versionJson(v),
            "{\n"
            "  \"name\": \"N\",\n"
            "  \"version\": \"1.2.3\",\n"
            "  \"commit\": \"abc\",\n"
            "  \"built\": \"2026-01-02\",\n"
            "  \"compiler\": \"g++ 12.2.0\",\n"
            "  \"os\": \"linux\",\n"
            "  \"arch\": \"arm64\"\n"
            "}");

  std::ostringstream out;
  ASSERT_TRUE(versionCommand({"--json"}, out));
  // versionJson ends at the brace with no newline, so the command has to add one.
  ASSERT_TRUE(out.str().ends_with("}\n"));
  const auto doc = nlohmann::json::parse(out.str());
  EXPECT_EQ(doc.size(), 7u);
}

TEST(Version, UsageErrors) {
  // An extra word after a valid flag is refused like an unknown flag, and nothing may reach out
  // before the refusal.
  for (const Args& args : std::vector<Args>{{"x"}, {"--json", "x"}, {"--nope"}, {"-json=2"}, {"-h"}}) {
    std::ostringstream out;
    Status st = versionCommand(args, out);
    ASSERT_FALSE(st) << args[0];
    EXPECT_EQ(st.error().message(), "usage: vrk version [--json]");
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace vrk::cli
