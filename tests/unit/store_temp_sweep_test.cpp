/*
 * Tests the sweep of leftover temp files in a store's builds and temp folders. Each test builds a
 * store inside a throw-away tree, fills it through put(), backdates chosen entries with age(),
 * then runs SweepTempFiles() and checks its count and what is left on disk. Setup order matters:
 * files are written before they are aged, since a write would reset the time.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "store/retention.h"
#include "store/store.h"
#include "unit/temp_tree.h"

namespace vrk::store {
namespace {

namespace fs = std::filesystem;
using test_support::TempTree;

void put(const std::string& path, const std::string& text = "x") {
  fs::create_directories(fs::path(path).parent_path());
  // The stream is a temporary, so the file is closed when this statement ends. An open descriptor
  // left here would make the file look held to the sweep.
  std::ofstream(path, std::ios::binary) << text;
}

// Sets the file's modification time `age` before now (the link itself for a link).
void age(const std::string& path, std::chrono::seconds by) {
  struct timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= by.count();
  times[1] = times[0];
  // A failing ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(SweepTempFilesTest, RemovesOnlyUnheldLeftoversAndRecordTempsOfNoKnownRunWhenOld) {
  TempTree t;
  const Store st = New(t.path(".mirvek-ci"));
  ASSERT_TRUE(st.Ensure());
  const auto old = std::chrono::hours(2);
  const std::string builds = st.BuildsDir(), tmp = st.TmpDir();

  struct Entry {
    std::string path;
    bool aged;
    bool removed;
  };
  const std::vector<Entry> entries = {
      {builds + "/.20260101-000000.000000001.json.tmp-Ab12Cd", true, true},
      {builds + "/.20260101-000000.000000002.json.tmp-Xy34Zw", false, false},  // recent
      {builds + "/20260101-000000.000000001.json", true, false},               // a record
      {builds + "/notes.txt", true, false},
      {tmp + "/vrk-output-123", true, true},
      // Recent, but open nowhere: its step is over (a running step keeps it open).
      {tmp + "/vrk-output-456", false, true},
      {tmp + "/vrk-output-held", true, false},  // open in this process
  };
  for (const Entry& e : entries) put(e.path);
  fs::create_directories(tmp + "/old-folder");
  put(t.path("outside/keep"));
  fs::create_symlink(t.path("outside/keep"), tmp + "/link");
  for (const Entry& e : entries) {
    if (e.aged) age(e.path, old);
  }
  // Aged like the leftovers, so the folder can't owe its survival to being recent.
  age(tmp + "/old-folder", old);
  age(tmp + "/link", old);
  // Must stay open until the sweep returns: vrk-output-456 differs in being newer and unheld, and
  // it goes.
  int held = ::open((tmp + "/vrk-output-held").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  auto swept = SweepTempFiles(st, Now());
  ::close(held);
  ASSERT_TRUE(swept.has_value()) << swept.error().message();
  EXPECT_EQ(*swept, 4);  // three leftovers and the link
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), !e.removed) << e.path;
  // Asks about the link itself, because fs::exists() would follow it to the target.
  EXPECT_FALSE(fs::is_symlink(tmp + "/link"));
  EXPECT_TRUE(fs::exists(t.path("outside/keep"))) << "the sweep followed a link";
  EXPECT_TRUE(fs::is_directory(tmp + "/old-folder"));
}

TEST(SweepTempFilesTest, MissingFoldersAndALinkedFolderAreLeftAlone) {
  TempTree t;
  const Store fresh = New(t.path("none"));
  auto nothing = SweepTempFiles(fresh, Now());
  ASSERT_TRUE(nothing.has_value()) << nothing.error().message();
  EXPECT_EQ(*nothing, 0);

  const Store st = New(t.path(".mirvek-ci"));
  ASSERT_TRUE(st.Ensure());
  put(t.path("elsewhere/vrk-output-1"));
  age(t.path("elsewhere/vrk-output-1"), std::chrono::hours(2));
  // Throws if the path is already taken, so this relies on Ensure() not creating the temp folder.
  fs::create_directory_symlink(t.path("elsewhere"), st.TmpDir());
  auto linked = SweepTempFiles(st, Now());
  EXPECT_FALSE(linked.has_value());
  EXPECT_TRUE(fs::exists(t.path("elsewhere/vrk-output-1")));
}

}  // namespace
}  // namespace vrk::store
