/*
 * Exercises the build record store on a real folder: layout and id format first, then saving,
 * loading and listing, and at the end saves under concurrency, kills and a write limit. Test data
 * enters either through SaveBuild or as raw text planted at the path BuildPath gives, which is how
 * old, damaged and foreign files are staged. Results are checked through the loaders and also by
 * reading the files' bytes directly. Loading and listing settle a record that says running when
 * nobody holds its run lock, so tests that need such a record unchanged hold the lock, set a final
 * status or read the bytes.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "store/build_json.h"
#include "store/run_owner.h"
#include "store/store.h"

namespace vrk::store {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own and a store rooted inside it. The root itself does
// not exist until a test saves, plants a file or calls Ensure, which lets tests see how the store
// behaves with no data folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so it needs this writable string rather than a
    // literal.
    std::string tmpl = (fs::path(::testing::TempDir()) / "vrk-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = New((fs::path(dir_) / ".mirvek-ci").string());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes text as it is, past the store's checks and encoding. Parent folders are made first, so
  // a test can plant a record before any save has created the builds folder.
  static void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Names everything in the builds folder, lock and temporary files included, so comparing it with
  // an exact list also proves that nothing was left behind. Directory order is unspecified, hence
  // the sort. The folder must exist, otherwise the iterator throws.
  std::vector<std::string> buildFiles() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store_.BuildsDir())) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  Store store_;
};

Time at(const char* rfc3339) { return ParseRFC3339(rfc3339).value(); }

// A minimal unfinished run with one stage, one job and one queued step. It says running, so a
// reader that finds its lock free turns it into a cancelled run.
Build record(const std::string& id, const char* started = "2025-03-14T09:15:02Z") {
  Build b;
  b.BuildID = id;
  b.PipelineName = "demo";
  b.Status = StatusRunning;
  b.StartedAt = at(started);
  b.Duration = "0s";
  b.OS = HostOS();
  b.Architecture = HostArchitecture();
  b.PipelineFilePath = "mirvek-ci.yaml";
  b.LogFilePath = ".mirvek-ci/logs/" + id + ".log";
  BuildStage stage;
  stage.ID = StageNodeID(0);
  stage.Name = "build";
  BuildJob job;
  job.ID = JobNodeID(0, 0);
  job.Name = "compile";
  BuildStep step;
  step.ID = StepNodeID(0, 0, 0);
  step.Name = "make";
  step.Status = StatusQueued;
  job.Steps = {step};
  stage.Jobs = {job};
  b.Stages = {stage};
  return b;
}

TEST(StoreLayoutTest, RootAndFolders) {
  EXPECT_EQ(New("").Root, ".mirvek-ci");
  Store s = New("/data/p/.mirvek-ci");
  EXPECT_EQ(s.Root, "/data/p/.mirvek-ci");
  EXPECT_EQ(s.BuildsDir(), "/data/p/.mirvek-ci/builds");
  EXPECT_EQ(s.LogsDir(), "/data/p/.mirvek-ci/logs");
  EXPECT_EQ(s.ArtifactsDir(), "/data/p/.mirvek-ci/artifacts");
  EXPECT_EQ(s.SnapshotsDir(), "/data/p/.mirvek-ci/snapshots");
  EXPECT_EQ(s.CacheDir(), "/data/p/.mirvek-ci/cache");
  EXPECT_EQ(New("").BuildPath("20250314-091502.000000001"),
            ".mirvek-ci/builds/20250314-091502.000000001.json");
}

TEST(BuildIDTest, UtcTimeWithNineFractionDigits) {
  EXPECT_EQ(FormatBuildID(at("2025-03-14T09:15:02.123456789Z")), "20250314-091502.123456789");
  // The offset is taken off before formatting: 10:15:02 at +01:00 is 09:15:02 UTC.
  EXPECT_EQ(FormatBuildID(at("2025-03-14T10:15:02.000000005+01:00")), "20250314-091502.000000005");
  EXPECT_EQ(FormatBuildID(at("2025-12-31T23:59:59Z")), "20251231-235959.000000000");

  std::string first = NewBuildID();
  // Lets the clock move on between the two ids, which would be equal if taken at the same instant.
  std::this_thread::sleep_for(std::chrono::microseconds(50));
  std::string second = NewBuildID();
  // 8 date digits, a dash, 6 time digits, a dot and 9 fraction digits make 25. With every field at
  // a fixed width, comparing ids as text compares their times.
  EXPECT_EQ(first.size(), 25u);
  EXPECT_EQ(second.size(), 25u);
  EXPECT_LT(first, second);
  EXPECT_TRUE(IsValidBuildID(first));
}

TEST_F(StoreTest, EnsureMakesEveryFolder) {
  ASSERT_TRUE(store_.Ensure().has_value());
  for (const std::string& d : {store_.Root, store_.BuildsDir(), store_.LogsDir(),
                               store_.ArtifactsDir(), store_.SnapshotsDir(), store_.CacheDir()}) {
    EXPECT_TRUE(fs::is_directory(d)) << d;
  }
  EXPECT_TRUE(store_.Ensure().has_value()) << "a second Ensure is harmless";

  // A root that is a file cannot be made.
  Store blocked = New((fs::path(dir_) / "file").string());
  put(blocked.Root, "x");
  EXPECT_FALSE(blocked.Ensure().has_value());
}

TEST_F(StoreTest, SavedRecordLoadsBackFieldByField) {
  Build b = record("20250314-091502.123456789");
  b.FinishedAt = at("2025-03-14T09:16:00.5Z");
  // A final status keeps LoadBuild from settling the record as interrupted, which would make it
  // differ from b below.
  b.Status = StatusSuccess;
  b.Parameters = {{"token", "****"}};
  b.Stages[0].Jobs[0].Steps[0].ConditionResult = false;
  b.Stages[0].Jobs[0].Steps[0].Details = {{"skipped", "true"}};
  ASSERT_TRUE(store_.SaveBuild(b).has_value());

  auto loaded = store_.LoadBuild(b.BuildID);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_TRUE(*loaded == b);
  EXPECT_EQ(EncodeBuild(*loaded), EncodeBuild(b));

  // The file is exactly the encoded record: no line end after the closing brace, mode 0644.
  const std::string path = store_.BuildPath(b.BuildID);
  EXPECT_EQ(slurp(path), EncodeBuild(b));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(buildFiles(), (std::vector<std::string>{b.BuildID + ".json"}));
}

TEST_F(StoreTest, SaveNormalisesACopy) {
  Build b = record("b1");
  b.Stages[0].Jobs[0].Steps.push_back(b.Stages[0].Jobs[0].Steps[0]);
  b.Stages[0].Jobs[0].Steps[1].Name = "later";
  Artifact late{"z", "s", "z", 1, "h", "", "build", "compile", "later"};
  Artifact early{"a", "s", "a", 1, "h", "", "build", "compile", "make"};
  // Given in reverse on purpose: the file must list them the other way round while b keeps this
  // order.
  b.Artifacts = {late, early};
  ASSERT_TRUE(store_.SaveBuild(b).has_value());
  EXPECT_EQ(b.Artifacts[0].OriginalPath, "z") << "the caller's record is not changed";

  const std::string text = slurp(store_.BuildPath("b1"));
  EXPECT_LT(text.find("\"original_path\": \"a\""), text.find("\"original_path\": \"z\""));
  EXPECT_NE(text.find("\"needs\": []"), std::string::npos);
}

TEST_F(StoreTest, NullNeedsLoadAsEmptyList) {
  put(store_.BuildPath("b1"),
      R"({"build_id": "b1", "stages": [{"name": "s", "jobs": [{"name": "j", "needs": null}]}]})");
  auto b = store_.LoadBuild("b1");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_TRUE(b->Stages.at(0).Jobs.at(0).Needs.empty());
  EXPECT_NE(EncodeBuild(*b).find("\"needs\": []"), std::string::npos);
}

TEST_F(StoreTest, LoadErrors) {
  auto missing = store_.LoadBuild("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), R"(build "nope" does not exist)");
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));

  // A folder where the record should be is a read failure, not a missing build.
  fs::create_directories(store_.BuildPath("dir"));
  auto folder = store_.LoadBuild("dir");
  ASSERT_FALSE(folder.has_value());
  // Only the start is compared, since the rest is the cause of the failed read.
  EXPECT_TRUE(folder.error().message().starts_with(R"(load build "dir": )"))
      << folder.error().message();
  EXPECT_FALSE(folder.error().Is(ErrorKind::NotExist));

  // A bad record gives the decoding error as it is.
  put(store_.BuildPath("bad"), R"({"status": 1})");
  auto bad = store_.LoadBuild("bad");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            R"(invalid build record "bad": status: expected a text, found a number)");
}

TEST_F(StoreTest, LegacyRecords) {
  struct Case {
    const char* file;  // id the file is named with
    const char* text;
    const char* wantID;
    const char* wantLog;
  };
  // The older keys count only when build_id is absent: f3 has it, so both its id and its log_path
  // are ignored. In f4 the current log key wins over the old one. A number as id (f5) drops the
  // old log_path too, while an empty text id (f6) still lets it through. Wherever no id results,
  // the file name supplies it, even for a bare null document (f7).
  const std::vector<Case> cases = {
      {"f1", R"({"id": "old", "log_path": "logs/old.log"})", "old", "logs/old.log"},
      {"f2", R"({"status": "success"})", "f2", ""},
      {"f3", R"({"build_id": "new", "id": "old", "log_path": "x"})", "new", ""},
      {"f4", R"({"id": "old", "log_path": "x", "log_file_path": "y"})", "old", "y"},
      {"f5", R"({"id": 42, "log_path": "x"})", "f5", ""},
      {"f6", R"({"id": "", "log_path": "x"})", "f6", "x"},
      {"f7", "null", "f7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    put(store_.BuildPath(c.file), c.text);
    auto b = store_.LoadBuild(c.file);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_EQ(b->BuildID, c.wantID);
    EXPECT_EQ(b->LogFilePath, c.wantLog);
  }
  // Saving writes only the current keys.
  auto old = store_.LoadBuild("f1");
  ASSERT_TRUE(old.has_value());
  ASSERT_TRUE(store_.SaveBuild(*old).has_value());
  // The record was read from f1.json but its id is "old", and a save goes by the id, so the result
  // is in old.json.
  const std::string text = slurp(store_.BuildPath("old"));
  EXPECT_EQ(text.find("\"log_path\""), std::string::npos);
  EXPECT_EQ(text.find("\"id\""), std::string::npos);
  EXPECT_NE(text.find("\"log_file_path\": \"logs/old.log\""), std::string::npos);
}

TEST_F(StoreTest, IdsThatCouldLeaveTheBuildsFolderAreRefused) {
  // A record one level up that a path-traversing id would reach.
  put(fs::path(store_.Root) / "evil.json", R"({"build_id": "evil"})");
  // Two dots are refused even inside a name, as in "x..y", where they form no path step. The
  // explicit length of 3 keeps the zero byte, at which a plain literal would end.
  const std::vector<std::string> bad = {"", "..", "../evil", "a/b", "/etc/passwd", "a\\b",
                                        "x..y", std::string("a\0b", 3), "line\nbreak"};
  for (const std::string& id : bad) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(IsValidBuildID(id));
    auto loaded = store_.LoadBuild(id);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message().starts_with("invalid build id ")) << loaded.error().message();
    // A refused id has the same error kind as an absent build, so a caller that checks the kind
    // handles both alike.
    EXPECT_TRUE(loaded.error().Is(ErrorKind::NotExist));

    Build b = record(id);
    auto saved = store_.SaveBuild(b);
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message().starts_with("invalid build id "));
  }
  // Nothing was created: not even the builds folder.
  EXPECT_FALSE(fs::exists(store_.BuildsDir()));
  EXPECT_EQ(slurp(fs::path(store_.Root) / "evil.json"), R"({"build_id": "evil"})");
  EXPECT_TRUE(IsValidBuildID("20250314-091502.123456789"));
  EXPECT_TRUE(IsValidBuildID("build name with spaces"));
}

TEST_F(StoreTest, ListNewestFirstWithIdTieBreak) {
  // Saved in an order unlike the expected one. Among equal start times the greater id comes first:
  // c, b, a.
  for (const auto& [id, started] : std::vector<std::pair<std::string, const char*>>{
           {"b-old", "2025-01-01T00:00:00Z"},
           {"b-new", "2025-03-01T00:00:00Z"},
           {"b-tie-a", "2025-02-01T00:00:00Z"},
           {"b-tie-c", "2025-02-01T00:00:00Z"},
           {"b-tie-b", "2025-02-01T00:00:00Z"},
       }) {
    ASSERT_TRUE(store_.SaveBuild(record(id, started)).has_value());
  }
  // A record with no start time at all lists last.
  put(store_.BuildPath("z-no-time"), R"({"build_id": "z-no-time"})");
  auto list = store_.ListBuilds();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::vector<std::string> ids;
  for (const Build& b : *list) ids.push_back(b.BuildID);
  EXPECT_EQ(ids, (std::vector<std::string>{"b-new", "b-tie-c", "b-tie-b", "b-tie-a", "b-old",
                                           "z-no-time"}));
}

TEST_F(StoreTest, ListTakesOnlyJsonFiles) {
  // Runs before anything has created the builds folder.
  auto empty = store_.ListBuilds();
  ASSERT_TRUE(empty.has_value()) << "a missing builds folder is an empty list";
  EXPECT_TRUE(empty->empty());

  ASSERT_TRUE(store_.SaveBuild(record("real")).has_value());
  const fs::path b = store_.BuildsDir();
  // The extension is matched by case, so upper.JSON is no record.
  put(b / "upper.JSON", "{}");
  put(b / "backup.json.bak", "{}");
  put(b / ".real.json-12345.tmp", "{");
  put(b / "noext", "{}");
  // A folder is passed over even with the right extension; loading it as a record would be a read
  // failure.
  fs::create_directories(b / "folder.json");
  // Named without a build id: the file name supplies it.
  put(b / "legacy.json", R"({"id": ""})");
  auto list = store_.ListBuilds();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  std::set<std::string> ids;
  for (const Build& x : *list) ids.insert(x.BuildID);
  EXPECT_EQ(ids, (std::set<std::string>{"real", "legacy"}));
}

TEST_F(StoreTest, OneBadRecordFailsTheListing) {
  ASSERT_TRUE(store_.SaveBuild(record("good")).has_value());
  put(store_.BuildPath("broken"), "{\"build_id\": ");
  auto list = store_.ListBuilds();
  ASSERT_FALSE(list.has_value());
  EXPECT_TRUE(list.error().message().starts_with(R"(invalid build record "broken": parse error)"))
      << list.error().message();
}

// Saves, deletions, reads and listings from many threads at once: every read sees a whole record,
// no listing trips over a file that comes or goes, and the last save of each record remains.
TEST_F(StoreTest, ConcurrentSavesAndReadsSeeWholeRecords) {
  constexpr int kWriters = 4;
  constexpr int kSaves = 10;
  ASSERT_TRUE(store_.SaveBuild(record("shared")).has_value());
  // The records say "running": this process holds their runs' locks, as a live run's would, so
  // that no reader takes them for interrupted runs.
  std::vector<std::unique_ptr<RunLock>> live;
  // Every id saved in this test needs its lock here; one left out would be rewritten as cancelled
  // by the readers while its writer is still saving it.
  for (const std::string id : {"shared", "transient", "own-0", "own-1", "own-2", "own-3"}) {
    live.push_back(std::make_unique<RunLock>());
    ASSERT_TRUE(live.back()->Acquire(RunLockPath(store_, id)));
  }
  std::atomic<bool> done{false};
  std::mutex errorsMu;
  std::vector<std::string> errors;
  // Threads collect their failures here, and the main thread compares the list once all have
  // ended.
  auto failed = [&](const std::string& what) {
    std::lock_guard g(errorsMu);
    errors.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value, because the loop changes it while the thread runs.
    threads.emplace_back([&, w] {
      for (int i = 0; i < kSaves; ++i) {
        Build shared = record("shared");
        shared.PipelineName = "writer-" + std::to_string(w) + "-" + std::to_string(i);
        // The step count cycles from 1 to 7, so successive versions differ in length and a mix of
        // two would not pass for a whole record.
        shared.Stages[0].Jobs[0].Steps.resize(1 + i % 7, shared.Stages[0].Jobs[0].Steps[0]);
        if (auto st = store_.SaveBuild(shared); !st) failed(st.error().message());
        Build own = record("own-" + std::to_string(w));
        own.Warnings = i + 1;
        if (auto st = store_.SaveBuild(own); !st) failed(st.error().message());
      }
    });
  }
  // Records deleted while others list them (cleanup, a deleted run) just drop out of a listing.
  threads.emplace_back([&] {
    for (int i = 0; i < kSaves; ++i) {
      if (auto st = store_.SaveBuild(record("transient")); !st) failed(st.error().message());
      fs::remove(store_.BuildPath("transient"));
    }
  });
  std::atomic<int> reads{0};
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!done) {
        auto b = store_.LoadBuild("shared");
        if (!b) failed(b.error().message());
        if (b && b->PipelineName.empty()) failed("empty record read");
        auto list = store_.ListBuilds();
        if (!list) failed(list.error().message());
        reads++;
      }
    });
  }
  // Threads 0 to 3 are the writers and 4 is the deleter, so this waits for all five. The readers,
  // 5 and 6, loop until done is set; joining them before that would never return.
  for (int w = 0; w <= kWriters; ++w) threads[w].join();
  done = true;
  for (size_t t = kWriters + 1; t < threads.size(); ++t) threads[t].join();

  EXPECT_EQ(errors, std::vector<std::string>{});
  // Without a single completed read, the empty error list would prove nothing.
  EXPECT_GT(reads.load(), 0);
  for (int w = 0; w < kWriters; ++w) {
    auto own = store_.LoadBuild("own-" + std::to_string(w));
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->Warnings, kSaves);
  }
  // Only records remain; no temporary file is left behind.
  live.clear();
  EXPECT_EQ(buildFiles(),
            (std::vector<std::string>{"own-0.json", "own-1.json", "own-2.json", "own-3.json",
                                      "shared.json"}));
}

// A process killed at a random moment during saves leaves the record loadable as one of the
// versions it was writing.
TEST_F(StoreTest, SaveKilledAtAnyMomentLeavesOldOrNewRecord) {
  Build a = record("crash");
  a.PipelineName = "version-a";
  Build bigger = record("crash");
  bigger.PipelineName = "version-b";
  // 400 steps make this version much longer than the other, so a partial or mixed write would
  // match neither.
  bigger.Stages[0].Jobs[0].Steps.resize(400, bigger.Stages[0].Jobs[0].Steps[0]);
  ASSERT_TRUE(store_.SaveBuild(a).has_value());
  // The writer is a live run (its children share this lock), so the record stays "running".
  RunLock live;
  ASSERT_TRUE(live.Acquire(RunLockPath(store_, "crash")));

  // The fixed seed repeats the same delays on each run; where in a save the kill lands still
  // varies.
  std::mt19937 rng(12345);
  for (int round = 0; round < 15; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child stays in this loop until killed and never returns into the test framework. It
      // starts with bigger, as i = 0 is even, so its first save changes the record from version a.
      for (int i = 0;; ++i) (void)store_.SaveBuild(i % 2 ? a : bigger);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the writer is really gone, so no save is in progress during the load.
    waitpid(pid, &status, 0);
    auto loaded = store_.LoadBuild("crash");
    ASSERT_TRUE(loaded.has_value()) << "round " << round << ": " << loaded.error().message();
    EXPECT_TRUE(*loaded == a || *loaded == bigger) << "round " << round;
  }
  // Temporary files of killed saves are never taken for records.
  auto list = store_.ListBuilds();
  ASSERT_TRUE(list.has_value()) << list.error().message();
  EXPECT_EQ(list->size(), 1u);
}

// A save that fails while writing (here: the file size limit) keeps the previous version and
// leaves no temporary file.
TEST_F(StoreTest, FailedSaveKeepsThePreviousVersion) {
  Build small = record("keep");
  ASSERT_TRUE(store_.SaveBuild(small).has_value());
  const std::string before = slurp(store_.BuildPath("keep"));
  Build big = record("keep");
  big.Stages[0].Jobs[0].Steps.resize(500, big.Stages[0].Jobs[0].Steps[0]);

  // The limit is set in a child process so that it does not apply to the rest of the tests.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends the process at the size limit. Ignored, the write fails with an
    // error instead, which SaveBuild can report.
    signal(SIGXFSZ, SIG_IGN);
    // 100 bytes above the small record's size, far below what 500 steps need.
    rlimit lim{static_cast<rlim_t>(before.size() + 100), static_cast<rlim_t>(before.size() + 100)};
    setrlimit(RLIMIT_FSIZE, &lim);
    // Exit code 0 means the save failed as expected. _exit skips exit handlers and TearDown, which
    // would delete the folder the parent still checks.
    _exit(store_.SaveBuild(big).has_value() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save should have failed";
  // Read as bytes rather than through LoadBuild, which would find no lock for this running record
  // and rewrite it.
  EXPECT_EQ(slurp(store_.BuildPath("keep")), before);
  EXPECT_EQ(buildFiles(), (std::vector<std::string>{"keep.json"}));
}

}  // namespace
}  // namespace vrk::store
