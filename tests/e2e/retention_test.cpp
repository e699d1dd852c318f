// `vrk retention` and `vrk cleanup` on data folders written the way runs leave them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;

// Tests compare this text with `==`, so any change to the command's help, even in spacing, has to
// be mirrored here. It is expected both for a bare `cleanup`, which exits 0, and for some argument
// errors, which exit 1.
constexpr const char* kCleanupUsage =
    "Usage: vrk cleanup [options]\n"
    "\n"
    "Safely clean local build metadata, logs, snapshots, and artifacts under .mirvek-ci/.\n"
    "Nothing is deleted unless --confirm is provided.\n"
    "\n"
    "Options:\n"
    "  --dry-run             Preview selected builds and files without deleting\n"
    "  --confirm             Delete selected build data\n"
    "  --keep-last N         Keep the newest N builds and select older builds\n"
    "  --older-than Nd       Select builds older than N days, e.g. 30d\n"
    "  --status STATUS       Select success, failed, or all builds (default all)\n";

// Writes a build record (started on the given day of January 2020) and, when `files`, its run log,
// snapshot record and one artifact.
void addBuild(const Sandbox& box, const std::string& id, const std::string& status, int day,
              bool files = true, const std::string& snapshotID = "") {
  // The doubled braces are fmt escapes for literal JSON braces, and the two adjacent raw strings
  // join into one format. Day 3 becomes "2020-01-03T10:00:00Z"; the padding keeps the timestamp
  // well formed for days 1 to 31.
  box.write(".mirvek-ci/builds/" + id + ".json",
            fmt::format(R"({{"build_id": "{}", "status": "{}", "started_at": )"
                        R"("2020-01-{:02}T10:00:00Z", "snapshot_id": "{}"}})",
                        id, status, day, snapshotID));
  // Stopping here leaves a record whose log, snapshot and artifacts do not exist. `snapshotID` is
  // already in the record, so a test can name a path there without this helper writing to it.
  if (!files) return;
  box.write(".mirvek-ci/logs/" + id + ".log", "log\n");
  // The snapshot file is named after `snapshotID` when one is given and after the build otherwise:
  // "snap-b1" gives snap-b1.json, an empty one gives b3.json for build b3.
  box.write(".mirvek-ci/snapshots/" + (snapshotID.empty() ? id : snapshotID) + ".json", "{}");
  box.write(".mirvek-ci/artifacts/" + id + "/dist/app.bin", "0123456789");
}

// True for a folder as well as a file, so it also serves to check a build's whole artifact folder.
bool has(const Sandbox& box, const std::string& rel) { return fs::exists(box.path(rel)); }

TEST(CliRetention, EmptyDataFolder) {
  Sandbox box;
  // Only the top folder exists, without builds, logs or any other subfolder, and the summary must
  // still succeed with zeros and "-" for both build names.
  fs::create_directories(box.path(".mirvek-ci"));
  // Extra arguments are ignored.
  RunResult r = box.run({"retention", "extra", "--json"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out,
            "Retention summary:\nBuilds: 0\nSuccess: 0\nFailed: 0\nLogs: 0\nSnapshots: 0\n"
            "Artifact folders: 0\nTotal size: 0 B\nOldest build: -\nNewest build: -\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliRetention, CountsBuildsAndSizes) {
  Sandbox box;
  // The start days do not follow the names: b2 (day 3) is the newest although b3 sorts last. The
  // cancelled b3 counts towards the 3 builds but towards neither Success nor Failed, and having no
  // files it leaves logs, snapshots and artifact folders at 2.
  addBuild(box, "b1", "failed", 1);
  addBuild(box, "b2", "success", 3);
  addBuild(box, "b3", "cancelled", 2, /*files=*/false);
  // The blob belongs to no build, so the size matches only if the whole data folder is summed. Its
  // 2048 bytes also push the total into the KB range that the expected line is formatted for.
  box.write(".mirvek-ci/cache/key/blob", std::string(2048, 'x'));
  int64_t total = 0;
  // The total is taken from disk before the command runs, so the expectation follows the real
  // record lengths. A total of 2560 bytes would be expected as "2.5 KB".
  for (const auto& e : fs::recursive_directory_iterator(box.path(".mirvek-ci"))) {
    if (!e.is_directory()) total += static_cast<int64_t>(e.file_size());
  }
  ASSERT_GT(total, 2048);
  RunResult r = box.run({"retention"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, fmt::format("Retention summary:\nBuilds: 3\nSuccess: 1\nFailed: 1\nLogs: 2\n"
                               "Snapshots: 2\nArtifact folders: 2\nTotal size: {:.1f} KB\n"
                               "Oldest build: b1\nNewest build: b2\n",
                               static_cast<double>(total) / 1024));
}

TEST(CliRetention, UnreadableRecordFailsWithoutOutput) {
  Sandbox box;
  addBuild(box, "b1", "success", 1);
  // One malformed record next to a valid one must fail the whole command: nothing may be printed
  // for b1, and the error has to mention the bad record's name.
  box.write(".mirvek-ci/builds/bad.json", "{oops");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"retention"}, {"cleanup", "--dry-run"}}) {
    RunResult r = box.run(args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_TRUE(r.err.starts_with("Error: ")) << Describe(r);
    EXPECT_NE(r.err.find("bad"), std::string::npos) << Describe(r);
  }
  EXPECT_TRUE(has(box, ".mirvek-ci/builds/b1.json"));
}

TEST(CliCleanup, UsageWithoutActionDeletesNothing) {
  Sandbox box;
  addBuild(box, "b1", "failed", 1);
  // The first element spells out its type because range-for cannot deduce one from nested braces
  // alone. The later rows carry filters but neither --dry-run nor --confirm, so filters by
  // themselves must not start a cleanup.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"cleanup"}, {"cleanup", "--status", "failed"},
        {"cleanup", "--keep-last", "0", "--older-than", "0d"}}) {
    RunResult r = box.run(args);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.out, kCleanupUsage) << Describe(r);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(has(box, ".mirvek-ci/builds/b1.json"));
  EXPECT_TRUE(has(box, ".mirvek-ci/artifacts/b1/dist/app.bin"));
}

TEST(CliCleanup, ArgumentErrors) {
  Sandbox box;
  addBuild(box, "b1", "failed", 1);
  // `err` leaves out the "Error: " prefix and the final newline, which the loop adds. Flag parsing
  // errors and stray arguments set `usage`; conflicting flags and rejected values do not.
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool usage;  // the usage text is printed on standard output first
  } cases[] = {
      {{"cleanup", "--bogus"}, "flag provided but not defined: -bogus", true},
      {{"cleanup", "--keep-last", "x"}, "invalid value \"x\" for flag -keep-last: parse error",
       true},
      {{"cleanup", "--keep-last"}, "flag needs an argument: -keep-last", true},
      {{"cleanup", "--dry-run", "now"}, "unexpected cleanup argument \"now\"", true},
      {{"cleanup", "--dry-run", "--confirm"}, "use either --dry-run or --confirm, not both",
       false},
      {{"cleanup", "--confirm", "--keep-last", "-2"}, "--keep-last must be zero or greater",
       false},
      {{"cleanup", "--confirm", "--status", "Failed"}, "--status must be success, failed, or all",
       false},
      {{"cleanup", "--confirm", "--status", "cancelled"},
       "--status must be success, failed, or all", false},
      {{"cleanup", "--confirm", "--older-than", "30"},
       "older-than must use Nd format, for example 30d", false},
      {{"cleanup", "--confirm", "--older-than", "d"},
       "older-than must use Nd format, for example 30d", false},
      {{"cleanup", "--confirm", "--older-than", "-1d"},
       "older-than must use Nd format, for example 30d", false},
      {{"cleanup", "--confirm", "--older-than=1.5d"},
       "older-than must use Nd format, for example 30d", false},
  };
  // The cases share one sandbox, so the checks after the loop cover them all: a single case that
  // deleted something would make them fail.
  for (const Case& c : cases) {
    RunResult r = box.run(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n") << Describe(r);
    EXPECT_EQ(r.out, c.usage ? kCleanupUsage : "") << Describe(r);
  }
  EXPECT_TRUE(has(box, ".mirvek-ci/builds/b1.json"));
  EXPECT_TRUE(has(box, ".mirvek-ci/logs/b1.log"));
}

TEST(CliCleanup, DryRunListsFourItemsPerBuild) {
  Sandbox box;
  addBuild(box, "b1", "failed", 1, /*files=*/true, "snap-b1");
  addBuild(box, "b2", "success", 2, /*files=*/false);
  addBuild(box, "b3", "success", 3);
  // Keeping one build spares b3, the newest. The preview then lists b2 before b1, newest first,
  // and b1's snapshot line uses the id from its record instead of the build id.
  RunResult r = box.run({"cleanup", "--dry-run", "--keep-last=1"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out,
            "Cleanup preview:\n"
            "Selected builds: 2\n"
            "Files/folders to delete:\n"
            "- .mirvek-ci/builds/b2.json\n"
            "- .mirvek-ci/logs/b2.log (missing/skipped)\n"
            "- .mirvek-ci/snapshots/b2.json (missing/skipped)\n"
            "- .mirvek-ci/artifacts/b2/ (missing/skipped)\n"
            "- .mirvek-ci/builds/b1.json\n"
            "- .mirvek-ci/logs/b1.log\n"
            "- .mirvek-ci/snapshots/snap-b1.json\n"
            "- .mirvek-ci/artifacts/b1/\n"
            "\n"
            "No files were deleted. Re-run with --confirm to delete.\n");
  EXPECT_TRUE(has(box, ".mirvek-ci/builds/b1.json"));
  EXPECT_TRUE(has(box, ".mirvek-ci/artifacts/b1/dist/app.bin"));
}

TEST(CliCleanup, ConfirmKeepLastDeletesOlderBuilds) {
  Sandbox box;
  for (int day = 1; day <= 5; ++day) {
    addBuild(box, fmt::format("b{}", day), day % 2 ? "failed" : "success", day);
  }
  box.write(".mirvek-ci/snapshots/b1.json", "{}");
  // Three builds are selected with four items each, 12 in total. Without these two snapshots that
  // makes 3 records + 3 logs + 1 snapshot = 7 files, 3 artifact folders and 2 missing.
  fs::remove(box.path(".mirvek-ci/snapshots/b2.json"));
  fs::remove(box.path(".mirvek-ci/snapshots/b3.json"));
  RunResult r = box.run({"cleanup", "--confirm", "--keep-last", "2"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out,
            "Cleanup completed:\nDeleted builds: 3\nDeleted files: 7\nDeleted folders: 3\n"
            "Missing/skipped: 2\n");
  for (const char* gone : {"builds/b1.json", "builds/b2.json", "builds/b3.json", "logs/b3.log",
                           "artifacts/b1", "snapshots/b1.json"}) {
    EXPECT_FALSE(has(box, std::string(".mirvek-ci/") + gone)) << gone;
  }
  for (const char* kept : {"builds/b4.json", "builds/b5.json", "logs/b5.log",
                           "artifacts/b4/dist/app.bin", "snapshots/b5.json"}) {
    EXPECT_TRUE(has(box, std::string(".mirvek-ci/") + kept)) << kept;
  }
  RunResult after = box.run({"retention"});
  EXPECT_NE(after.out.find("Builds: 2\n"), std::string::npos) << Describe(after);
}

TEST(CliCleanup, StatusAndAgeFilters) {
  Sandbox box;
  addBuild(box, "f1", "failed", 1);
  addBuild(box, "s2", "success", 2);
  addBuild(box, "f3", "failed", 3);
  addBuild(box, "s4", "success", 4);  // newest, spared by --keep-last 1
  // The newest build is set aside before the status filter applies. --keep-last 1 leaves f1, s2
  // and f3, and "failed" narrows them to f1 and f3. Filtering by status first would spare f3 and
  // delete only one build.
  RunResult r = box.run({"cleanup", "--confirm", "--status", "failed", "--keep-last", "1"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("Deleted builds: 2\n"), std::string::npos) << Describe(r);
  EXPECT_FALSE(has(box, ".mirvek-ci/builds/f1.json"));
  EXPECT_FALSE(has(box, ".mirvek-ci/builds/f3.json"));
  EXPECT_TRUE(has(box, ".mirvek-ci/builds/s2.json"));
  EXPECT_TRUE(has(box, ".mirvek-ci/builds/s4.json"));

  // A recent build is not older than 30 days; the 2020 ones are; -1 means no keep-last.
  box.write(".mirvek-ci/builds/new.json", R"({"build_id": "new", "status": "success",
      "started_at": "2200-01-01T00:00:00Z"})");
  // s2, s4 and new remain at this point, so the two selected are the 2020 builds.
  r = box.run({"cleanup", "--dry-run", "--older-than", "30d", "--keep-last", "-1"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("Selected builds: 2\n"), std::string::npos) << Describe(r);
  EXPECT_EQ(r.out.find("builds/new.json"), std::string::npos) << Describe(r);
  // All three remaining builds are successful, so a count of 2 shows that 0d still filters by age:
  // a start in the future is not older than now.
  r = box.run({"cleanup", "--dry-run", "--older-than", "0d", "--status=success"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_NE(r.out.find("Selected builds: 2\n"), std::string::npos) << Describe(r);
}

// A record whose snapshot id climbs out of the data folder: cleanup refuses before touching the
// outside file, after deleting the items that came first.
TEST(CliCleanup, RefusesPathsOutsideTheDataFolder) {
  Sandbox box;
  box.write("precious.json", "keep");
  addBuild(box, "b1", "failed", 1, /*files=*/false, "../../precious");
  // The log is written separately because `files` is false. It gives the cleanup a second item to
  // delete, after the record, before it reaches the snapshot path.
  box.write(".mirvek-ci/logs/b1.log", "log\n");
  // The preview does not refuse the path. It shows it resolved: from .mirvek-ci/snapshots,
  // "../../precious" leads to precious.json in the sandbox root.
  RunResult dry = box.run({"cleanup", "--dry-run"});
  ASSERT_EQ(dry.status, 0) << Describe(dry);
  EXPECT_NE(dry.out.find("- precious.json\n"), std::string::npos) << Describe(dry);

  RunResult r = box.run({"cleanup", "--confirm"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  EXPECT_EQ(r.err, "Error: refusing to delete path outside .mirvek-ci: precious.json\n");
  EXPECT_EQ(box.read("precious.json"), "keep");
  EXPECT_FALSE(has(box, ".mirvek-ci/builds/b1.json"));
  EXPECT_FALSE(has(box, ".mirvek-ci/logs/b1.log"));
  EXPECT_TRUE(fs::is_directory(box.path(".mirvek-ci")));
}

// An id that stays inside the data folder but names another build's record is refused as well.
TEST(CliCleanup, RefusesEntriesOfOtherFolders) {
  Sandbox box;
  // Day 5 makes this the newest build, so --keep-last 1 spares it and selects only b1, whose
  // snapshot id resolves to this build's record.
  addBuild(box, "keep", "success", 5);
  addBuild(box, "b1", "failed", 1, /*files=*/false, "../builds/keep");
  RunResult r = box.run({"cleanup", "--confirm", "--keep-last", "1"});
  EXPECT_EQ(r.status, 1) << Describe(r);
  // The message differs from the one for paths outside the data folder, because this path lies
  // inside .mirvek-ci but not in the folder where snapshots belong.
  EXPECT_EQ(r.err,
            "Error: refusing to delete .mirvek-ci/builds/keep.json: not an entry of "
            ".mirvek-ci/snapshots\n");
  EXPECT_TRUE(has(box, ".mirvek-ci/builds/keep.json"));
}

}  // namespace
}  // namespace vrk::e2e
