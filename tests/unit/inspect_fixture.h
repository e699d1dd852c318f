// A temporary project folder with a data folder, and small builders for records saved through the
// store the way a run saves them.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/time.h"
#include "store/build.h"
#include "store/store.h"
#include "unit/live_runs.h"

// Records are built with designated initializers that name only the fields a case is about; the
// rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vrk::inspect::testing {

namespace fs = std::filesystem;

class InspectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "vrk-inspect-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = store::New((fs::path(dir_) / ".mirvek-ci").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static Time at(const char* rfc3339) {
    auto t = ParseRFC3339(rfc3339);
    EXPECT_TRUE(t.has_value()) << rfc3339;
    return t.value_or(ZeroTime());
  }

  static store::Build build(const std::string& id, const std::string& status, const char* started) {
    store::Build b;
    b.BuildID = id;
    b.PipelineName = "demo";
    b.Status = status;
    b.StartedAt = at(started);
    b.Duration = "1.5s";
    return b;
  }

  void save(const store::Build& b) {
    live_.HoldIfUnfinished(store_, b);
    ASSERT_TRUE(store_.SaveBuild(b).has_value());
  }

  void write(const std::string& rel, const std::string& text) {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  std::string path(const std::string& rel) const { return (fs::path(dir_) / rel).string(); }

  std::string dir_;
  store::Store store_;
  test_support::LiveRuns live_;
};

}  // namespace vrk::inspect::testing
