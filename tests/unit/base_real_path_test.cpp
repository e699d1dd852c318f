/*
 * Checks how RealRelativePath maps a path to its place below a root once symbolic links are
 * followed. Each test builds its own temporary tree with links, calls the function and compares
 * the result. The tests tell three outcomes apart: a relative path, an empty optional for a place
 * outside the root, and an error.
 */
#include "base/real_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "unit/temp_tree.h"

namespace vrk {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

// project/ holds real folders and links; outside/ lies next to it.
TEST(RealRelativePathTest, EveryExistingElementIsFollowed) {
  TempTree t;
  fs::create_directories(t.path("project/src/deep"));
  fs::create_directories(t.path("outside/sub"));
  fs::create_directory_symlink("../outside", t.path("project/out"));
  fs::create_directory_symlink("src", t.path("project/alias"));
  // A relative link target counts from the folder that holds the link, so this one needs two steps
  // up where project/out needs one.
  fs::create_directory_symlink("../../outside", t.path("project/src/up"));
  fs::create_symlink("/etc/hostname", t.path("project/file-link"));

  struct Case {
    std::string path;                 // relative to the project
    std::optional<std::string> want;  // nothing: outside
  };
  const std::vector<Case> cases = {
      {".", "."},
      {"src/deep", "src/deep"},
      {"src/not/made/yet", "src/not/made/yet"},
      {"alias/deep", "src/deep"},
      {"out", std::nullopt},
      {"out/sub", std::nullopt},
      {"out/not/made", std::nullopt},
      {"src/up/sub", std::nullopt},
      {"file-link", std::nullopt},
  };
  const std::string root = t.path("project");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = RealRelativePath(root, root + "/" + c.path);
    // Lying outside is a successful answer with an empty optional, so the error side is ruled out
    // before *got is read.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(RealRelativePathTest, AProjectReachedThroughALinkIsStillItself) {
  TempTree t;
  fs::create_directories(t.path("real/src"));
  fs::create_directory_symlink("real", t.path("via"));
  auto got = RealRelativePath(t.path("via"), t.path("via/src/new"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::optional<std::string>("src/new"));
}

TEST(RealRelativePathTest, AMissingRootIsAnError) {
  TempTree t;
  EXPECT_FALSE(RealRelativePath(t.path("gone"), t.path("gone/x")).has_value());
}

}  // namespace
}  // namespace vrk
