/*
 * Checks the cleanup of old builds, from parsing an age through planning to deletion, and the
 * summary of what a store holds. Each fixture test works in its own temporary folder. The cleanup
 * tests fill a store there, let PlanCleanup choose builds and list their files, and pass the plan
 * to ApplyCleanup, which works through it item by item. Because the two steps are separate, tests
 * can change the disk in between or write a plan by hand. A run that refuses or fails on an item
 * stops there and does not undo earlier deletions.
 */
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

namespace vrk::store {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;

// The store sits in a subfolder of dir_, so tests can place files beside its root and see that
// they survive. now0_ is read once for each test: addBuild counts ages back from it and the plans
// are made with it, so age limits do not drift while a test runs.
class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "vrk-retention-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = New((fs::path(dir_) / ".mirvek-ci").string());
    ASSERT_TRUE(store_.Ensure());
  }
  void TearDown() override {
    std::error_code ec;
    // One test takes the owner's rights off this folder. Without them back, remove_all could not
    // list it and would throw. The error code keeps this call itself from throwing.
    fs::permissions(store_.ArtifactsDir(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_);
  }

  static void put(const fs::path& p, const std::string& text) {
    // An ofstream does not create missing folders. The temporary stream below closes at the end of
    // its statement, so the text is in the file when put returns.
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }

  // Saves a record started `ageHours` before now0_, with its log, snapshot record and artifacts.
  void addBuild(const std::string& id, const std::string& status, int ageHours,
                const std::string& snapshotID = "", bool files = true) {
    Build b;
    b.BuildID = id;
    b.Status = status;
    b.StartedAt = now0_ - hours(ageHours);
    b.SnapshotID = snapshotID;
    // A failed assertion here ends addBuild only, not the test that called it.
    ASSERT_TRUE(store_.SaveBuild(b));
    // With files set to false only the record exists, and the plan then lists the log, the
    // snapshot and the artifact folder as missing.
    if (!files) return;
    put(fs::path(store_.LogsDir()) / (id + ".log"), "log of " + id + "\n");
    // The snapshot record is named after the snapshot id, or after the build id when there is
    // none.
    put(fs::path(store_.SnapshotsDir()) / ((snapshotID.empty() ? id : snapshotID) + ".json"), "{}");
    put(fs::path(store_.ArtifactsDir()) / id / "out" / "a.txt", "artifact");
  }

  std::vector<std::string> remainingIDs() const {
    std::vector<std::string> ids;
    Result<std::vector<Build>> all = store_.ListBuilds();
    // ASSERT_TRUE cannot be used in a function that returns a value, so the result is tested again
    // before it is read.
    EXPECT_TRUE(all.has_value());
    if (all) {
      for (const Build& b : *all) ids.push_back(b.BuildID);
    }
    return ids;
  }

  // Keeps the order of the plan, so comparing the ids also checks that the newest build comes
  // first.
  static std::vector<std::string> selectedIDs(const CleanupPlan& plan) {
    std::vector<std::string> ids;
    for (const Build& b : plan.Builds) ids.push_back(b.BuildID);
    return ids;
  }

  std::string dir_;
  Store store_;
  Time now0_ = Now();
};

// A sign is accepted as long as the result is not negative: "+2d" is 48 hours and "-0d" is 0, but
// "-1d" is refused. The row of twenty nines does not fit a 64-bit integer and is refused as well,
// unlike the capped number at the end.
TEST(ParseDaysTest, AcceptsWholeNonNegativeDaysOnly) {
  struct Case {
    std::string text;
    std::optional<int64_t> hours;  // nullopt: refused
  } cases[] = {
      {"30d", 720}, {"0d", 0},   {"+2d", 48},         {"-0d", 0},          {"007d", 168},
      {"30", {}},   {"d", {}},   {"-1d", {}},         {"1.5d", {}},        {"", {}},
      {" 1d", {}},  {"1d ", {}}, {"1D", {}},          {"1h", {}},          {"+d", {}},
      {"1dd", {}},  {"0x1fd", {}}, {"99999999999999999999d", {}},
  };
  for (const Case& c : cases) {
    Result<Duration> got = ParseDays(c.text);
    if (!c.hours) {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message(), "older-than must use Nd format, for example 30d") << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, hours(*c.hours)) << c.text;
    }
  }
  // Whole numbers past what a span can hold are capped rather than wrapped into the past.
  Result<Duration> huge = ParseDays("9000000000000000d");
  ASSERT_TRUE(huge.has_value());
  // The number of days fits 64 bits but the span does not. Capped at the maximum, it selects no
  // build, as the "capped age" case of the planning test shows.
  EXPECT_EQ(*huge, Duration::max());
}

// Units grow by 1024 and carry one decimal, so 1536 bytes are 1.5 KB, while plain bytes are
// written whole. GB is the largest unit: 2 to the power of 40 bytes stays 1024.0 GB.
TEST(FormatBytesTest, Table) {
  struct Case {
    int64_t bytes;
    std::string text;
  } cases[] = {
      {0, "0 B"},           {512, "512 B"},          {1023, "1023 B"},
      {1024, "1.0 KB"},     {1536, "1.5 KB"},        {1048576, "1.0 MB"},
      {1073741824, "1.0 GB"}, {int64_t{1} << 40, "1024.0 GB"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
}

// The root does not count as inside itself, with or without a trailing slash. Dots have to be
// resolved first, since root/builds/../.. is the folder above the root. A bare text prefix is not
// enough either, because the "-other" folder begins with the same characters as the root.
TEST_F(RetentionTest, InsideRootIsStrict) {
  const std::string root = store_.Root;
  EXPECT_TRUE(insideRoot(store_, root + "/builds/a.json"));
  EXPECT_TRUE(insideRoot(store_, root + "/x"));
  EXPECT_FALSE(insideRoot(store_, root));
  EXPECT_FALSE(insideRoot(store_, root + "/"));
  EXPECT_FALSE(insideRoot(store_, root + "/builds/../.."));
  EXPECT_FALSE(insideRoot(store_, root + "-other/x"));
  EXPECT_FALSE(insideRoot(store_, dir_));
  EXPECT_FALSE(insideRoot(store_, "/"));

  // A relative root is compared through the working folder.
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back at the end, before TearDown
  // removes dir_.
  fs::current_path(dir_);
  const Store rel = New(".mirvek-ci");
  EXPECT_TRUE(insideRoot(rel, ".mirvek-ci/logs/a.log"));
  EXPECT_TRUE(insideRoot(rel, root + "/logs/a.log"));
  // This resolves to a logs folder beside .mirvek-ci, not within it.
  EXPECT_FALSE(insideRoot(rel, "logs/a.log"));
  EXPECT_FALSE(insideRoot(rel, ".mirvek-ci/.."));
  fs::current_path(before);
}

TEST_F(RetentionTest, PlanSelectsByKeepLastStatusAndAge) {
  // Ages run from 50 days for b1 down to one hour for b5, with b3 at 31 days just past the 30-day
  // limit used below.
  addBuild("b1", StatusFailed, 50 * 24);
  addBuild("b2", StatusSuccess, 40 * 24);
  addBuild("b3", StatusFailed, 31 * 24);
  addBuild("b4", StatusFailed, 2 * 24);
  addBuild("b5", StatusSuccess, 1);

  struct Case {
    const char* name;
    CleanupOptions opts;
    std::vector<std::string> selected;
  };
  // An empty optional leaves that filter out, and so does an empty status or "all".
  auto opts = [](std::optional<int64_t> keep, std::optional<Duration> age, std::string status) {
    CleanupOptions o;
    o.KeepLast = keep;
    o.OlderThan = age;
    o.Status = std::move(status);
    return o;
  };
  // The spared builds are counted over the whole list before the status is looked at. With
  // "failed" and keep 2, b5 and b4 are spared, which leaves b3 and b1. With keep 1 only b5 is
  // spared, a success, so the three failed builds are all selected. Older than 45 days with
  // "success" gives nothing, because b1 failed and b2 is only 40 days old.
  const Case cases[] = {
      {"everything", opts({}, {}, ""), {"b5", "b4", "b3", "b2", "b1"}},
      {"all", opts({}, {}, "all"), {"b5", "b4", "b3", "b2", "b1"}},
      {"keep 2", opts(2, {}, ""), {"b3", "b2", "b1"}},
      {"keep 0", opts(0, {}, ""), {"b5", "b4", "b3", "b2", "b1"}},
      {"keep more than there are", opts(9, {}, ""), {}},
      {"failed", opts({}, {}, "failed"), {"b4", "b3", "b1"}},
      {"success", opts({}, {}, "success"), {"b5", "b2"}},
      // The spared builds are the newest whatever their status.
      {"failed keep 1", opts(1, {}, "failed"), {"b4", "b3", "b1"}},
      {"failed keep 2", opts(2, {}, "failed"), {"b3", "b1"}},
      {"older than 30d", opts({}, hours(30 * 24), ""), {"b3", "b2", "b1"}},
      {"older than 0d", opts({}, hours(0), ""), {"b5", "b4", "b3", "b2", "b1"}},
      {"older than 45d, success", opts({}, hours(45 * 24), "success"), {}},
      {"older than 30d, keep 4", opts(4, hours(30 * 24), ""), {"b1"}},
      {"capped age", opts({}, Duration::max(), ""), {}},
  };
  for (const Case& c : cases) {
    Result<CleanupPlan> plan = PlanCleanup(store_, c.opts, now0_);
    ASSERT_TRUE(plan.has_value()) << c.name << ": " << plan.error().message();
    EXPECT_EQ(selectedIDs(*plan), c.selected) << c.name;
    // Each selected build adds four items, whether or not they exist on disk.
    EXPECT_EQ(plan->Items.size(), 4 * c.selected.size()) << c.name;
  }
}

// Builds come newest first, so b2 at 5 hours precedes b1 at 10. Within a build the order is
// record, log, snapshot, artifact folder, and the tests of interrupted runs below depend on it.
// Only the record is marked as required.
TEST_F(RetentionTest, PlanListsFourItemsPerBuild) {
  addBuild("b1", StatusSuccess, 10, "snap-1");
  addBuild("b2", StatusFailed, 5, "", /*files=*/false);
  Result<CleanupPlan> plan = PlanCleanup(store_, {}, now0_);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // The loop below indexes eight items, so a shorter plan has to end the test here.
  ASSERT_EQ(plan->Items.size(), 8u);
  const std::string r = store_.Root;
  struct Want {
    std::string path;
    bool isDir, required, exists;
    std::string build;
  } want[] = {
      {r + "/builds/b2.json", false, true, true, "b2"},
      {r + "/logs/b2.log", false, false, false, "b2"},
      {r + "/snapshots/b2.json", false, false, false, "b2"},
      {r + "/artifacts/b2", true, false, false, "b2"},
      {r + "/builds/b1.json", false, true, true, "b1"},
      {r + "/logs/b1.log", false, false, true, "b1"},
      {r + "/snapshots/snap-1.json", false, false, true, "b1"},
      {r + "/artifacts/b1", true, false, true, "b1"},
  };
  for (size_t i = 0; i < 8; ++i) {
    const CleanupItem& got = plan->Items[i];
    EXPECT_EQ(got.Path, want[i].path) << i;
    EXPECT_EQ(got.IsDir, want[i].isDir) << i;
    EXPECT_EQ(got.Required, want[i].required) << i;
    EXPECT_EQ(got.Exists, want[i].exists) << i;
    EXPECT_EQ(got.BuildID, want[i].build) << i;
  }
}

// One record that cannot be parsed fails the whole plan and the summary, instead of being left out
// of them.
TEST_F(RetentionTest, PlanFailsOnUnreadableRecord) {
  addBuild("b1", StatusSuccess, 1);
  put(fs::path(store_.BuildsDir()) / "broken.json", "{not json");
  EXPECT_FALSE(PlanCleanup(store_, {}, now0_).has_value());
  RetentionSummary s;
  EXPECT_FALSE(SummarizeRetention(store_, s).has_value());
}

TEST_F(RetentionTest, ApplyDeletesSelectedFilesAndCounts) {
  addBuild("b1", StatusFailed, 30);
  addBuild("b2", StatusSuccess, 20, "", /*files=*/false);
  addBuild("b3", StatusSuccess, 10);
  put(fs::path(store_.SnapshotsDir()) / "b2.json", "{}");  // only the snapshot record of b2
  // The cache and the snapshot content belong to no single build, so they have to outlive the
  // cleanup.
  put(fs::path(store_.CacheDir()) / "k" / "f", "cached");
  put(fs::path(store_.Root) / "snapshot-content" / "abc", "blob");

  CleanupOptions o;
  o.KeepLast = 1;
  Result<CleanupPlan> plan = PlanCleanup(store_, o, now0_);
  ASSERT_TRUE(plan.has_value());
  Result<CleanupResult> done = ApplyCleanup(store_, *plan);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  // Keeping one build spares b3, so b1 and b2 give eight items: 5 files and 1 folder deleted, plus
  // 2 missing. An artifact folder counts once, however many files it holds.
  EXPECT_EQ(done->DeletedBuilds, 2);
  EXPECT_EQ(done->DeletedFiles, 5);  // b1: record, log, snapshot; b2: record, snapshot
  EXPECT_EQ(done->DeletedFolders, 1);
  EXPECT_EQ(done->MissingSkipped, 2);  // b2's log and artifact folder
  EXPECT_EQ(remainingIDs(), std::vector<std::string>{"b3"});
  EXPECT_FALSE(fs::exists(fs::path(store_.ArtifactsDir()) / "b1"));
  EXPECT_FALSE(fs::exists(fs::path(store_.LogsDir()) / "b1.log"));
  // Whatever is not a selected build's own file stays.
  EXPECT_TRUE(fs::exists(fs::path(store_.ArtifactsDir()) / "b3" / "out" / "a.txt"));
  EXPECT_TRUE(fs::exists(fs::path(store_.LogsDir()) / "b3.log"));
  EXPECT_TRUE(fs::exists(fs::path(store_.CacheDir()) / "k" / "f"));
  EXPECT_TRUE(fs::exists(fs::path(store_.Root) / "snapshot-content" / "abc"));
  EXPECT_TRUE(fs::is_directory(store_.ArtifactsDir()));
}

TEST_F(RetentionTest, ItemsThatVanishAfterPlanningCountAsMissing) {
  addBuild("b1", StatusFailed, 30);
  Result<CleanupPlan> plan = PlanCleanup(store_, {}, now0_);
  ASSERT_TRUE(plan.has_value());
  // The plan still records the folder and the log as existing, so their absence can only be
  // noticed while it is applied. Of the four items, the record and the snapshot are deleted and
  // these two are counted as missing.
  fs::remove_all(fs::path(store_.ArtifactsDir()) / "b1");
  fs::remove(fs::path(store_.LogsDir()) / "b1.log");
  Result<CleanupResult> done = ApplyCleanup(store_, *plan);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->DeletedBuilds, 1);
  EXPECT_EQ(done->DeletedFiles, 2);
  EXPECT_EQ(done->DeletedFolders, 0);
  EXPECT_EQ(done->MissingSkipped, 2);
}

// Records whose ids would point the deletion elsewhere: the run stops at the first such item, the
// items before it are deleted and nothing outside the data folder (or of another build) is touched.
TEST_F(RetentionTest, ApplyRefusesPathsThatIdsLeadAway) {
  put(fs::path(dir_) / "victim.json", "keep me");
  put(fs::path(store_.BuildsDir()) / "victim.json", "{}");  // not a record of the bad build
  // From the snapshots folder, "../../victim" leads out of the root and fails the root check. The
  // other three stay within the root, so a second rule stops them: an item must be a direct entry
  // of its own folder. "../builds/victim" would otherwise delete a file among the records.
  struct Case {
    const char* name;
    std::string snapshotID;
    std::string wantPrefix;
  } cases[] = {
      {"outside", "../../victim",
       "refusing to delete path outside " + store_.Root + ": " + dir_ + "/victim.json"},
      {"other folder", "../builds/victim",
       "refusing to delete " + store_.Root + "/builds/victim.json: not an entry of " +
           store_.Root + "/snapshots"},
      {"nested", "sub/x",
       "refusing to delete " + store_.Root + "/snapshots/sub/x.json: not an entry of " +
           store_.Root + "/snapshots"},
      {"beside the folder", "../x",
       "refusing to delete " + store_.Root + "/x.json: not an entry of " + store_.Root +
           "/snapshots"},
  };
  for (const Case& c : cases) {
    // Each pass deletes this record and its log before it is refused, so both are written anew for
    // the next case.
    addBuild("bad", StatusFailed, 5, c.snapshotID, /*files=*/false);
    put(fs::path(store_.LogsDir()) / "bad.log", "log");
    fs::create_directories(fs::path(store_.SnapshotsDir()) / "sub");
    put(fs::path(store_.SnapshotsDir()) / "sub" / "x.json", "{}");
    Result<CleanupPlan> plan = PlanCleanup(store_, {}, now0_);
    ASSERT_TRUE(plan.has_value()) << c.name;
    Result<CleanupResult> done = ApplyCleanup(store_, *plan);
    ASSERT_FALSE(done.has_value()) << c.name;
    // The whole message is compared, not just its beginning.
    EXPECT_EQ(done.error().message(), c.wantPrefix) << c.name;
    // The record and the log came before the refused item and are gone.
    EXPECT_FALSE(fs::exists(store_.BuildPath("bad"))) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(store_.LogsDir()) / "bad.log")) << c.name;
    EXPECT_EQ(std::ifstream(fs::path(dir_) / "victim.json").good(), true) << c.name;
    EXPECT_TRUE(fs::exists(fs::path(store_.BuildsDir()) / "victim.json")) << c.name;
    EXPECT_TRUE(fs::exists(fs::path(store_.SnapshotsDir()) / "sub" / "x.json")) << c.name;
    EXPECT_TRUE(fs::is_directory(store_.Root)) << c.name;
  }
}

// A record whose own id is ".." names the data folder as its artifact folder.
TEST_F(RetentionTest, ApplyNeverDeletesTheRootThroughABuildID) {
  put(fs::path(store_.BuildsDir()) / "odd.json",
      R"({"build_id": "..", "status": "failed", "started_at": "2020-01-01T00:00:00Z"})");
  Result<CleanupPlan> plan = PlanCleanup(store_, {}, now0_);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  ASSERT_EQ(plan->Items.size(), 4u);
  // The artifacts folder joined with ".." resolves to the root. The record's path is likewise made
  // from the id and not from the name odd.json, which is why that file survives the run.
  EXPECT_EQ(plan->Items[3].Path, store_.Root);
  Result<CleanupResult> done = ApplyCleanup(store_, *plan);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "refusing to delete path outside " + store_.Root + ": " + store_.Root);
  EXPECT_TRUE(fs::exists(fs::path(store_.BuildsDir()) / "odd.json"));
  EXPECT_TRUE(fs::is_directory(store_.LogsDir()));
}

TEST_F(RetentionTest, ApplyRefusesTheRootAndHandMadeItems) {
  CleanupPlan plan;
  CleanupItem root;
  // A plan need not come from PlanCleanup. This item is filled in by hand and marked as an
  // existing folder, but its path resolves to the root, and ApplyCleanup has to find that out for
  // itself. The message quotes the path as it was given.
  root.Path = store_.Root + "/builds/..";
  root.Folder = store_.Root;
  root.IsDir = true;
  root.Exists = true;
  plan.Items = {root};
  Result<CleanupResult> done = ApplyCleanup(store_, plan);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "refusing to delete path outside " + store_.Root + ": " + root.Path);
  EXPECT_TRUE(fs::is_directory(store_.BuildsDir()));
}

// A folder of the data folder that is a link elsewhere must not lead the deletion there.
TEST_F(RetentionTest, ApplyRefusesFoldersLinkedOutside) {
  const fs::path elsewhere = fs::path(dir_) / "elsewhere";
  put(elsewhere / "b1" / "keep.txt", "keep");
  addBuild("b1", StatusFailed, 5, "", /*files=*/false);
  fs::remove_all(store_.ArtifactsDir());
  // By its text, artifacts/b1 still lies inside the root. Only following the link shows that a
  // deletion would land in the other folder, so comparing path names would not be enough.
  fs::create_directory_symlink(elsewhere, store_.ArtifactsDir());
  Result<CleanupPlan> plan = PlanCleanup(store_, {}, now0_);
  ASSERT_TRUE(plan.has_value());
  Result<CleanupResult> done = ApplyCleanup(store_, *plan);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(), "refusing to delete " + store_.Root +
                                        "/artifacts/b1: " + store_.Root +
                                        "/artifacts leads outside " + store_.Root);
  EXPECT_TRUE(fs::exists(elsewhere / "b1" / "keep.txt"));

  // A link inside a build's artifact folder is removed as a link; its target stays.
  fs::remove(store_.ArtifactsDir());
  // Removing the link left its target alone and freed the name for a real folder.
  fs::create_directories(fs::path(store_.ArtifactsDir()) / "b2");
  fs::create_directory_symlink(elsewhere, fs::path(store_.ArtifactsDir()) / "b2" / "link");
  addBuild("b2", StatusFailed, 4, "", /*files=*/false);
  // The refused run had already deleted the record of b1, its first item, so this plan covers b2
  // alone.
  plan = PlanCleanup(store_, {}, now0_);
  ASSERT_TRUE(plan.has_value());
  done = ApplyCleanup(store_, *plan);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->DeletedFolders, 1);
  EXPECT_FALSE(fs::exists(fs::path(store_.ArtifactsDir()) / "b2"));
  EXPECT_TRUE(fs::exists(elsewhere / "b1" / "keep.txt"));
}

// A run log that turned into a non-empty folder cannot be removed as a file: the run stops there
// and what was deleted before stays deleted.
TEST_F(RetentionTest, ApplyStopsOnRemovalFailureKeepingEarlierDeletions) {
  addBuild("b1", StatusFailed, 5, "", /*files=*/false);
  // Creating "inner" makes b1.log a folder, which works because addBuild was told not to write a
  // log file.
  put(fs::path(store_.LogsDir()) / "b1.log" / "inner", "x");
  Result<CleanupPlan> plan = PlanCleanup(store_, {}, now0_);
  ASSERT_TRUE(plan.has_value());
  Result<CleanupResult> done = ApplyCleanup(store_, *plan);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().message(),
            "remove " + store_.Root + "/logs/b1.log: directory not empty");
  // The record is the first item and the log the second, so the record is already gone when the
  // run stops.
  EXPECT_FALSE(fs::exists(store_.BuildPath("b1")));
  EXPECT_TRUE(fs::exists(fs::path(store_.LogsDir()) / "b1.log" / "inner"));
}

TEST_F(RetentionTest, SummaryCountsEntriesAndBytes) {
  RetentionSummary empty;
  ASSERT_TRUE(SummarizeRetention(store_, empty));
  EXPECT_EQ(empty.Builds, 0);
  EXPECT_EQ(empty.TotalSize, 0);
  EXPECT_EQ(empty.OldestBuild, "");
  EXPECT_EQ(empty.NewestBuild, "");

  addBuild("old", StatusFailed, 30);
  addBuild("new", StatusSuccess, 1);
  addBuild("mid", StatusCancelled, 10, "", /*files=*/false);
  fs::create_directories(fs::path(store_.LogsDir()) / "nodes" / "old");  // a folder: not a log
  put(fs::path(store_.ArtifactsDir()) / "stray.txt", "x");               // a file: not a folder
  put(fs::path(store_.CacheDir()) / "k" / "blob", std::string(1000, 'c'));

  RetentionSummary s;
  ASSERT_TRUE(SummarizeRetention(store_, s));
  // "mid" has only a record, so there are three builds but two logs, two snapshots and two
  // artifact folders. Being cancelled, it counts as neither a success nor a failure.
  EXPECT_EQ(s.Builds, 3);
  EXPECT_EQ(s.Success, 1);
  EXPECT_EQ(s.Failed, 1);
  EXPECT_EQ(s.Logs, 2);
  EXPECT_EQ(s.Snapshots, 2);
  EXPECT_EQ(s.ArtifactFolders, 2);
  // Oldest and newest go by start time, not by the order of saving: "mid" was saved last and is
  // neither.
  EXPECT_EQ(s.OldestBuild, "old");
  EXPECT_EQ(s.NewestBuild, "new");
  // The wanted size is measured on disk, because the length of the saved records is not known
  // here. It covers all files below the root, so the stray file and the cache count here even
  // though they are not entries.
  int64_t want = 0;
  for (const auto& e : fs::recursive_directory_iterator(store_.Root)) {
    if (!e.is_directory()) want += static_cast<int64_t>(e.file_size());
  }
  EXPECT_EQ(s.TotalSize, want);
  // The cache blob alone has 1000 bytes, so this also rules out that both sums are merely zero.
  EXPECT_GT(s.TotalSize, 1000);
}

TEST_F(RetentionTest, SummaryOfMissingRoot) {
  // Ensure is not called, so this root does not exist on disk. It is treated as an empty store and
  // not as an error.
  const Store missing = New(dir_ + "/nowhere");
  RetentionSummary s;
  ASSERT_TRUE(SummarizeRetention(missing, s));
  EXPECT_EQ(s.Builds, 0);
  EXPECT_EQ(s.Logs, 0);
  EXPECT_EQ(s.TotalSize, 0);
}

TEST_F(RetentionTest, SummaryReportsUnreadableFolderWithCountsSoFar) {
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  addBuild("b1", StatusSuccess, 1);
  // Without the owner's rights the folder cannot be listed. TearDown restores them so that the
  // tree can be removed.
  fs::permissions(store_.ArtifactsDir(), fs::perms::owner_all, fs::perm_options::remove);
  RetentionSummary s;
  // The summary is filled through a parameter, so the counts made so far reach the caller even
  // when the call returns an error.
  Status got = SummarizeRetention(store_, s);
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(s.Builds, 1);
  EXPECT_EQ(s.ArtifactFolders, 0);  // an unlistable folder counts 0
}

}  // namespace
}  // namespace vrk::store
