#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logs/run_secrets.h"

namespace vrk::logs {
namespace {

TEST(RunSecrets, MasksWhatIsKnownByNow) {
  RunSecrets secrets({"hunter22", ""});
  EXPECT_EQ(secrets.Mask("invalid output key \"hunter22\""), "invalid output key \"***\"");
  EXPECT_EQ(secrets.Mask("token-from-a-later-job"), "token-from-a-later-job");
  EXPECT_FALSE(secrets.Contains("token-from-a-later-job"));

  // A sensitive output read mid-run joins the secrets for every text after.
  secrets.Add({"token-from-a-later-job", "hunter22"});
  EXPECT_EQ(secrets.Mask("cache key v1-token-from-a-later-job"), "cache key v1-***");
  EXPECT_TRUE(secrets.Contains("v1-token-from-a-later-job"));
  EXPECT_EQ(secrets.Values(), (std::vector<std::string>{"hunter22", "token-from-a-later-job"}));
}

TEST(RunSecrets, CleanRemovesEscapesBeforeMasking) {
  RunSecrets secrets({"hunter22"});
  // The secret split by a colour code is found once the code is gone, and a title-setting
  // sequence from a pipeline name never reaches the terminal.
  EXPECT_EQ(secrets.Clean("-- Job: \x1b]0;pwned\x07" "build \x1b[31mhunter\x1b[0m22 --"),
            "-- Job: build *** --");
  EXPECT_EQ(RunSecrets().Clean("plain\tline"), "plain\tline");
}

// Jobs add secrets and mask lines at the same time.
TEST(RunSecrets, AddingWhileMaskingIsSafe) {
  RunSecrets secrets({"base-secret"});
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        secrets.Add({"secret-" + std::to_string(t) + "-" + std::to_string(i)});
        EXPECT_EQ(secrets.Mask("x base-secret y"), "x *** y");
      }
    });
  }
  threads.clear();
  EXPECT_EQ(secrets.Values().size(), 801u);
}

}  // namespace
}  // namespace vrk::logs
