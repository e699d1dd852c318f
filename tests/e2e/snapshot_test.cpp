// `vrk snapshot`, `snapshot show`, `snapshot diff` and `build diff` as a user runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

// Runs `vrk snapshot` and returns the new id, checking the shape of the report.
std::string takeSnapshot(const Sandbox& box, int files, long totalSize) {
  RunResult r = box.run({"snapshot"});
  EXPECT_EQ(r.status, 0) << Describe(r);
  const std::string prefix = "Snapshot ID: ";
  // ADD_FAILURE records the failure without ending the test, so the early return keeps the code
  // below from cutting an id out of unrelated output.
  if (!r.out.starts_with(prefix)) {
    ADD_FAILURE() << Describe(r);
    return "";
  }
  // The id runs from the end of the prefix to the first newline. With a 13-character prefix and a
  // newline at position 40 it is 27 characters long.
  std::string id = r.out.substr(prefix.size(), r.out.find('\n') - prefix.size());
  // The whole of stdout is compared, with the parsed id put back in, so an extra or missing line
  // fails as well.
  EXPECT_EQ(r.out, "Snapshot ID: " + id + "\nFile count: " + std::to_string(files) +
                       "\nTotal size: " + std::to_string(totalSize) +
                       "\nMetadata file: .mirvek-ci/snapshots/" + id + ".json\n");
  EXPECT_TRUE(std::filesystem::exists(box.path(".mirvek-ci/snapshots/" + id + ".json")));
  return id;
}

// Writes a build record by hand, so a build can point at any snapshot without a run. An empty
// snapshotID leaves the key out altogether instead of storing an empty value.
void writeBuild(const Sandbox& box, const std::string& id, const std::string& snapshotID) {
  std::string record = "{\n  \"build_id\": \"" + id + "\",\n  \"status\": \"success\"";
  if (!snapshotID.empty()) record += ",\n  \"snapshot_id\": \"" + snapshotID + "\"";
  box.write(".mirvek-ci/builds/" + id + ".json", record + "\n}\n");
}

TEST(SnapshotCommands, CaptureShowAndDiff) {
  Sandbox box;
  box.write("a.txt", "alpha\n");       // 6 bytes, deleted later
  box.write("src/b.txt", "beta\n");    // 5 bytes, modified later
  box.write("src/c.txt", "gamma\n");   // 6 bytes, unchanged
  box.write("run.log", "ignored\n");   // never captured
  box.write(".env", "SECRET=x\n");     // never captured
  // 6 + 5 + 6 = 17 bytes in three files. The log and the .env file would raise both numbers if
  // they were captured.
  const std::string first = takeSnapshot(box, 3, 17);

  RunResult show = box.run({"snapshot", "show", first});
  ASSERT_EQ(show.status, 0) << Describe(show);
  // The time differs on each run, so only the start of the year and the closing Z are pinned.
  EXPECT_TRUE(show.out.starts_with("Snapshot ID: " + first + "\nCreated: 20")) << show.out;
  EXPECT_NE(show.out.find("Z\nFile count: 3\nTotal size: 17\nFiles:\n"
                          "  b6a98d9ce9a2d9149288fa3df42d377c3e42737afdcdaf714e33c0a100b51060  a.txt\n"),
            std::string::npos)
      << show.out;

  std::filesystem::remove(box.path("a.txt"));
  box.write("src/b.txt", "beta 2\n");
  box.write("d.txt", "delta\n");
  // The files are now src/b.txt with 7 bytes, src/c.txt with 6 and d.txt with 6, which makes 19.
  const std::string second = takeSnapshot(box, 3, 19);

  RunResult diff = box.run({"snapshot", "diff", first, second});
  ASSERT_EQ(diff.status, 0) << Describe(diff);
  EXPECT_EQ(diff.out, "Snapshot diff:\nOld: " + first + "\nNew: " + second +
                          "\n\nSummary:\nAdded:      1\nModified:   1\nDeleted:    1\n"
                          "Unchanged:  1\n\nAdded:\n* d.txt\n\nModified:\n~ src/b.txt\n\n"
                          "Deleted:\n* a.txt\n");

  // A snapshot compared with itself still prints all three section headings, with nothing under
  // them.
  RunResult self = box.run({"snapshot", "diff", second, second});
  ASSERT_EQ(self.status, 0) << Describe(self);
  EXPECT_NE(self.out.find("Added:      0\nModified:   0\nDeleted:    0\nUnchanged:  3\n\n"
                          "Added:\n\nModified:\n\nDeleted:\n"),
            std::string::npos)
      << self.out;
}

TEST(SnapshotCommands, ShowListsTwentyFilesAtMost) {
  struct Case {
    int files;
    std::string tail;
  };
  // Names start at f10, so the twentieth file is f29 in both cases. With 25 files the remaining
  // five appear only as a count.
  const Case cases[] = {{20, "f29.txt\n"}, {25, "f29.txt\n  ... 5 more files\n"}};
  for (const Case& c : cases) {
    Sandbox box;
    // Starting at 10 gives every name two digits, so text order and number order agree. Each file
    // holds one byte, which makes the total size equal to the file count.
    for (int i = 0; i < c.files; ++i) box.write("f" + std::to_string(10 + i) + ".txt", "x");
    const std::string id = takeSnapshot(box, c.files, c.files);
    RunResult r = box.run({"snapshot", "show", id});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(r.out.ends_with(c.tail)) << r.out;
    size_t fileLines = 0;
    // The search resumes one past each match. The closing "more files" line does not contain the
    // pattern and is not counted.
    for (size_t pos = 0; (pos = r.out.find(".txt\n", pos)) != std::string::npos; ++pos) ++fileLines;
    EXPECT_EQ(fileLines, 20u) << r.out;
  }
}

TEST(SnapshotCommands, ExcludesThePipelineEnvironmentFiles) {
  Sandbox box;
  const std::string pipeline =
      "schema: mirvek/v1\nname: env\nenvFiles:\n  - ./config/app.env\nstages:\n"
      "  - name: build\n    jobs:\n      - name: j\n        steps:\n"
      "          - name: s\n            run: echo hi\n";
  box.write("mirvek-ci.yaml", pipeline);
  box.write("config/app.env", "DEPLOY_TOKEN=secret\n");
  // The exclusion depends on a pipeline that loads, so that is established before the snapshot is
  // taken.
  RunResult v = box.run({"validate"});
  ASSERT_EQ(v.status, 0) << Describe(v);
  // One file with exactly the pipeline's size shows that config/app.env was left out.
  const std::string id = takeSnapshot(box, 1, static_cast<long>(pipeline.size()));
  RunResult show = box.run({"snapshot", "show", id});
  ASSERT_EQ(show.status, 0) << Describe(show);
  EXPECT_TRUE(show.out.ends_with("  mirvek-ci.yaml\n")) << show.out;

  // Without a loadable pipeline the same file is an ordinary file and is captured.
  box.write("mirvek-ci.yaml", "not: a pipeline\n");
  // Two files now: 16 bytes of the broken pipeline and 20 of config/app.env.
  takeSnapshot(box, 2, 16 + 20);
}

TEST(BuildDiff, ComparesTheSnapshotsOfTwoBuilds) {
  Sandbox box;
  box.write("a.txt", "same\n");
  const std::string s1 = takeSnapshot(box, 1, 5);
  // Still one file of 5 bytes, although the first snapshot's metadata now lies under .mirvek-ci:
  // the tool's own folder is not captured.
  const std::string s2 = takeSnapshot(box, 1, 5);
  writeBuild(box, "b1", s1);
  writeBuild(box, "b2", s2);
  RunResult r = box.run({"build", "diff", "b1", "b2"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The header names the snapshots the two builds point to, not the build ids given on the command
  // line.
  EXPECT_EQ(r.out, "Snapshot diff:\nOld: " + s1 + "\nNew: " + s2 +
                       "\n\nSummary:\nAdded:      0\nModified:   0\nDeleted:    0\n"
                       "Unchanged:  1\n\nAdded:\n\nModified:\n\nDeleted:\n");
}

// Build output named in .gitignore files stays out of a snapshot; sources, the .gitignore files
// themselves and a re-included file are captured.
TEST(SnapshotCommands, LeavesOutWhatGitignoreIgnores) {
  Sandbox box;
  // The last matching pattern wins, so !vendor.o must come after *.o to bring that file back.
  box.write(".gitignore", "/out/\n*.o\n!vendor.o\n");
  box.write("src/.gitignore", "generated/\n");
  box.write("src/main.c", "int main(void) { return 0; }\n");
  box.write("src/main.o", "object");
  box.write("src/generated/table.c", "int t[1];\n");
  box.write("out/app", "binary");
  box.write("out/lib/libx.a", "archive");
  box.write("vendor.o", "kept");
  // The root .gitignore, src/.gitignore, src/main.c and vendor.o, in that order. The exact count
  // and size are what prove the ignored files absent, since the loop below only looks for kept
  // ones.
  const std::string id = takeSnapshot(box, 4, 20 + 11 + 29 + 4);
  RunResult show = box.run({"snapshot", "show", id});
  ASSERT_EQ(show.status, 0) << Describe(show);
  for (const char* kept : {"  .gitignore\n", "  src/.gitignore\n", "  src/main.c\n",
                           "  vendor.o\n"}) {
    EXPECT_NE(show.out.find(kept), std::string::npos) << kept << show.out;
  }
}

// `snapshot list` is newest first in the history's columns; "latest" names the newest snapshot in
// show and diff.
TEST(SnapshotCommands, ListAndLatest) {
  Sandbox box;
  // An empty list is a normal result with status 0, while asking for the latest of none is an
  // error.
  RunResult none = box.run({"snapshot", "list"});
  EXPECT_EQ(none.status, 0) << Describe(none);
  EXPECT_EQ(none.out, "No snapshots found.\n");
  RunResult noLatest = box.run({"snapshot", "show", "latest"});
  EXPECT_EQ(noLatest.status, 1);
  EXPECT_EQ(noLatest.err, "Error: no snapshots found\n");

  box.write("a.txt", "a\n");
  const std::string first = takeSnapshot(box, 1, 2);
  box.write("mirvek-ci.yaml",
            "schema: mirvek/v1\nname: p\nstages:\n  - name: s\n    jobs:\n      - name: j\n"
            "        steps:\n          - name: x\n            run: echo hi\n");
  RunResult run = box.run({"run"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  // The run takes a snapshot of its own under its build id, which is why the list below has a row
  // between the two manual ones.
  const std::string buildId = BuildRecord(box, run)["build_id"];
  box.write("b.txt", "b\n");
  const auto yaml = static_cast<long>(std::filesystem::file_size(box.path("mirvek-ci.yaml")));
  // a.txt and b.txt have 2 bytes each, and the pipeline's size is read from disk.
  const std::string third = takeSnapshot(box, 3, 2 + 2 + yaml);

  RunResult list = box.run({"snapshot", "list"});
  ASSERT_EQ(list.status, 0) << Describe(list);
  std::vector<std::string> lines;
  for (size_t from = 0, nl; (nl = list.out.find('\n', from)) != std::string::npos; from = nl + 1) {
    lines.push_back(list.out.substr(from, nl - from));
  }
  // The header and three snapshots. The loop below reads lines up to index 3, so a shorter list
  // must stop here.
  ASSERT_EQ(lines.size(), 4u) << list.out;
  EXPECT_EQ(lines[0], "SNAPSHOT ID                    CREATED                  BUILD ID"
                      "                       FILES");
  // The groups are snapshot id, creation time, build id and file count.
  const std::string row = "^(\\S+) +(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ) +(\\S+) +(\\d+)$";
  // Snapshots taken by hand show a dash for the build. The run's snapshot has two files because
  // b.txt was written after it.
  const std::vector<std::vector<std::string>> want = {
      {third, "-", "3"}, {buildId, buildId, "2"}, {first, "-", "1"}};
  for (size_t i = 0; i < want.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i + 1], m, std::regex(row))) << lines[i + 1];
    EXPECT_EQ(m[1], want[i][0]) << list.out;
    EXPECT_EQ(m[3], want[i][1]) << list.out;
    EXPECT_EQ(m[4], want[i][2]) << list.out;
    // Columns start where the header's do.
    EXPECT_EQ(lines[i + 1].find(m[2].str()), 31u) << lines[i + 1];
  }

  RunResult show = box.run({"snapshot", "show", "latest"});
  ASSERT_EQ(show.status, 0) << Describe(show);
  EXPECT_TRUE(show.out.starts_with("Snapshot ID: " + third + "\n")) << show.out;
  RunResult diff = box.run({"snapshot", "diff", first, "latest"});
  ASSERT_EQ(diff.status, 0) << Describe(diff);
  EXPECT_TRUE(diff.out.starts_with("Snapshot diff:\nOld: " + first + "\nNew: " + third + "\n"))
      << diff.out;
  // The first snapshot held only a.txt, so everything written since then is listed as added, in
  // name order.
  EXPECT_NE(diff.out.find("Added:\n* b.txt\n* mirvek-ci.yaml\n"), std::string::npos) << diff.out;
}

TEST(SnapshotCommands, Errors) {
  Sandbox box;
  box.write("a.txt", "a\n");
  const std::string s1 = takeSnapshot(box, 1, 2);
  writeBuild(box, "b1", s1);
  // One record has no snapshot id at all, the other names a snapshot that was never written. They
  // must give different errors.
  writeBuild(box, "nosnap", "");
  writeBuild(box, "dangling", "gone");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Ids with a slash or dot-dot are refused for their form, while a well-formed unknown id is
  // reported as not existing. In build diff, "latest" is looked up like an ordinary id and not
  // found.
  const Case cases[] = {
      {{"snapshot", "show", "nope"}, "snapshot \"nope\" does not exist"},
      {{"snapshot", "show", "../x"}, "invalid snapshot ID"},
      {{"snapshot", "show", "a/b"}, "invalid snapshot ID"},
      {{"snapshot", "diff", s1, "nope"}, "snapshot \"nope\" does not exist"},
      {{"snapshot", "diff", "..", s1}, "invalid snapshot ID"},
      {{"build", "diff", "latest", "b1"}, "build \"latest\" does not exist"},
      {{"build", "diff", "b1", "../b1"}, "invalid build id \"../b1\""},
      {{"build", "diff", "nosnap", "b1"}, "build \"nosnap\" does not have a snapshot ID"},
      {{"build", "diff", "b1", "nosnap"}, "build \"nosnap\" does not have a snapshot ID"},
      {{"build", "diff", "b1", "dangling"}, "snapshot \"gone\" does not exist"},
  };
  for (const Case& c : cases) {
    RunResult r = box.run(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    // The message must be the whole of stderr, and stdout must stay empty, so no part of a report
    // is printed before the error.
    EXPECT_EQ(r.err, "Error: " + c.err + "\n") << Describe(r);
    EXPECT_EQ(r.out, "") << Describe(r);
  }
}

}  // namespace
}  // namespace vrk::e2e
