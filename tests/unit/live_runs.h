// Records a test writes as "queued" or "running" stand for live runs: readers settle any such
// record whose run lock nobody holds (see store/run_owner.h). This holds those locks the way the
// runs' processes would, for as long as the fixture lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/run_owner.h"
#include "store/store.h"

namespace vrk::test_support {

class LiveRuns {
 public:
  // Holds the run lock of `b` when its status says the run is still going.
  void HoldIfUnfinished(const store::Store& st, const store::Build& b) {
    if (!store::IsUnfinished(b) || !store::IsValidBuildID(b.BuildID)) return;
    const std::string path = store::RunLockPath(st, b.BuildID);
    for (const auto& held : locks_) {
      if (held.first == path) return;
    }
    auto lock = std::make_unique<store::RunLock>();
    ASSERT_TRUE(st.Ensure());
    ASSERT_TRUE(lock->Acquire(path));
    locks_.emplace_back(path, std::move(lock));
  }

 private:
  std::vector<std::pair<std::string, std::unique_ptr<store::RunLock>>> locks_;
};

}  // namespace vrk::test_support
