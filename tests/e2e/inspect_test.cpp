// The inspection and report commands as a user runs them against a data folder on disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;

// A record as a run leaves it, trimmed to what the commands show.
std::string record(const std::string& id, const std::string& status, const std::string& started,
                   const std::string& extra = "") {
  // The values are pasted in without JSON escaping, so callers pass text that is already valid
  // inside a JSON string. The extra text goes straight after the duration member, so it has to
  // start with its own comma; when it is left empty the object closes after "2s" and stays valid.
  return "{\n  \"build_id\": \"" + id + "\",\n  \"pipeline_name\": \"demo\",\n  \"status\": \"" +
         status + "\",\n  \"started_at\": \"" + started + "\",\n  \"duration\": \"2s\"" + extra +
         "\n}";
}

// Seeds a project with two builds that the tests tell apart by status and start time. b1 succeeded
// at 09:00 and has no log path or artifacts; b2 failed at 10:00 and has both, plus a stage with
// one failed step. So "latest" and "latest-failed" both mean b2, while b1 serves the cases where
// something is absent. Changing a time or a status here changes what those selectors pick in the
// tests below.
class InspectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    sb.write(".mirvek-ci/builds/b1.json", record("b1", "success", "2025-03-01T09:00:00Z",
                                                 ",\n  \"snapshot_id\": \"s1\""));
    // The matrix value and the job output carry secret-looking names with plain values, which
    // gives the masking checks in ReadCommands something to look for.
    sb.write(".mirvek-ci/builds/b2.json",
             record("b2", "failed", "2025-03-01T10:00:00Z",
                    ",\n  \"log_file_path\": \".mirvek-ci/logs/b2.log\",\n  \"snapshot_id\": \"s2\","
                    "\n  \"error\": \"stage test failed\","
                    "\n  \"artifacts\": [{\"original_path\": \"out.txt\", \"stored_path\": "
                    "\".mirvek-ci/artifacts/b2/out.txt\"}],"
                    "\n  \"stages\": [{\"name\": \"test\", \"jobs\": [{\"name\": \"unit\", "
                    "\"matrix\": {\"API_TOKEN\": \"abc123\"}, \"outputs\": {\"db_password\": "
                    "\"hunter2\"}, \"steps\": [{\"name\": \"go\", \"status\": \"failed\", "
                    "\"duration\": \"1s\", \"error\": \"exit status 1\"}]}]}]"));
    // The path has to match log_file_path in the b2 record, since the logs command and the report
    // excerpt are both expected to show this text.
    sb.write(".mirvek-ci/logs/b2.log", "compiling\nFAIL\n");
  }

  // GoogleTest builds a new fixture object for each test, so files one test adds, such as b3.json,
  // go into that test's own Sandbox object.
  Sandbox sb;
};

TEST_F(InspectE2E, ReadCommands) {
  // The surplus argument is deliberate: history is expected to accept it and still exit with 0,
  // unlike report, which answers a second id with its usage line.
  RunResult h = sb.run({"history", "extra"});
  ASSERT_EQ(h.status, 0) << Describe(h);
  EXPECT_EQ(h.out.substr(0, h.out.find(' ')), "RUN");
  EXPECT_NE(h.out.find(" b2 "), std::string::npos);
  // Newest first: b2 started an hour after b1, so its row has to come earlier in the output.
  EXPECT_LT(h.out.find(" b2 "), h.out.find(" b1 "));

  RunResult logs = sb.run({"logs", "latest-failed"});
  ASSERT_EQ(logs.status, 0) << Describe(logs);
  EXPECT_EQ(logs.out, "compiling\nFAIL\n");

  RunResult arts = sb.run({"artifacts", "latest"});
  EXPECT_EQ(arts.out, "Artifacts:\n  out.txt -> .mirvek-ci/artifacts/b2/out.txt\n");
  EXPECT_EQ(sb.run({"artifacts", "b1"}).out, "No artifacts found for build b1.\n");

  RunResult show = sb.run({"build", "show", "latest"});
  ASSERT_EQ(show.status, 0) << Describe(show);
  // Masking goes by the member's name and covers both matrix values and job outputs. The name
  // stays readable, and the two checks that follow search the whole output, so a value printed in
  // some other section would fail as well.
  EXPECT_NE(show.out.find("        API_TOKEN=****\n"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("        db_password=****\n"), std::string::npos) << show.out;
  EXPECT_EQ(show.out.find("abc123"), std::string::npos);
  EXPECT_EQ(show.out.find("hunter2"), std::string::npos);
  EXPECT_NE(show.out.find("      Step: go [failed] 1s\n        Error: exit status 1\n"),
            std::string::npos);

  RunResult status = sb.run({"status"});
  ASSERT_EQ(status.status, 0) << Describe(status);
  // Without a pipeline file the output is only the hint, even though two builds are on record.
  EXPECT_EQ(status.out, "Pipeline file: not found\nSuggested command:\n  vrk scan\n  vrk init --auto\n");
  // This text is not a complete pipeline, yet status must still answer. The name "demo" it then
  // prints can only come from the build records, as the file holds no name.
  sb.write("mirvek-ci.yaml", "broken: [\n");
  status = sb.run({"status"});
  EXPECT_NE(status.out.find("Pipeline: demo\nLatest build: b2\nLatest status: failed\n"),
            std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Suggested diagnosis:\n  vrk diagnose latest-failed\n"),
            std::string::npos);
}

TEST_F(InspectE2E, ErrorsExitWithStatusOne) {
  // Arguments of one failing command and the exact standard error it must produce.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"logs", "b1"}, "Error: log file not found for build b1\n"},
      {{"logs", "LATEST"}, "Error: build \"LATEST\" does not exist\n"},
      {{"build", "show", "../../etc/passwd"}, "Error: invalid build id \"../../etc/passwd\"\n"},
      {{"artifacts", "a/b"}, "Error: invalid build id \"a/b\"\n"},
  };
  // The cases separate three refusals: a build that exists but has no log, an id that is well
  // formed but unknown, and an id with path characters, which is rejected as invalid instead of
  // being looked up. "LATEST" falls in the second group because the selectors are case-sensitive.
  for (const Case& c : cases) {
    RunResult r = sb.run(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // A record broken by hand fails the listing with a message naming it, never a crash.
  sb.write(".mirvek-ci/builds/b3.json", "{\"build_id\": \"b3\", \"status\": 7}");
  // The number 7 stands where a string belongs. One bad record fails history and "latest" as a
  // whole, although b1 and b2 are still readable; the message must name both the build and the
  // offending field.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"history"}, {"logs", "latest"}, {"build", "show", "b3"}}) {
    RunResult r = sb.run(args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find("\"b3\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("status"), std::string::npos) << r.err;
  }
}

// Uses a plain TEST with its own sandbox, because the fixture would already have written two
// builds.
TEST(InspectE2EEmpty, NoBuilds) {
  Sandbox sb;
  EXPECT_EQ(sb.run({"history"}).out, "No builds found.\n");
  RunResult r = sb.run({"logs", "latest"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no builds found\n");
  // There is no build to report on here either, yet the message is about the format, so the format
  // has to be checked before the build is looked up.
  r = sb.run({"report", "latest", "--format", "html"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: unsupported report format \"html\". Supported formats: text, markdown\n");
}

TEST_F(InspectE2E, ReportToFile) {
  // The build id sits between two flags on purpose: flags are accepted on either side of it. The
  // fixture makes no docs folder, so the command has to create it.
  RunResult r = sb.run({"report", "--format", "markdown", "latest", "--out", "docs/build.md"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "Report written to docs/build.md\n");
  const std::string md = sb.read("docs/build.md");
  EXPECT_TRUE(md.starts_with("# Build report\n")) << md;
  // The report is for the failed b2, so the earlier success it points back to is b1.
  EXPECT_NE(md.find("- Previous successful build: b1\n"), std::string::npos) << md;
  EXPECT_TRUE(md.ends_with("Log excerpt (last 40 lines):\ncompiling\nFAIL\n")) << md;
  // Masking with perms::all keeps the nine read, write and execute bits and drops set-id and
  // sticky bits. The expected value works out to 0755, since clearing no bits leaves it unchanged.
  EXPECT_EQ(fs::status(sb.path("docs")).permissions() & fs::perms::all,
            fs::perms(0755) & ~fs::perms::none);

  // The path leaves the project at no point once "sub/.." is folded away, so it is accepted and
  // the file lands at r.txt. The message repeats the path as typed, not the folded one.
  r = sb.run({"report", "b1", "--out", "sub/../r.txt"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(r.out, "Report written to sub/../r.txt\n");
  EXPECT_TRUE(sb.read("r.txt").starts_with("Build report\n============\n"));
  EXPECT_EQ(fs::status(sb.path("r.txt")).permissions() & fs::perms::all, fs::perms(0644));

  // Without --out the same report goes to standard output. It must match the file byte for byte,
  // so nothing that varies between two runs, such as the current time, may enter the text.
  RunResult printed = sb.run({"report", "b1"});
  EXPECT_EQ(printed.out, sb.read("r.txt"));
}

TEST_F(InspectE2E, ReportRefusesUnsafePathsAndBadArguments) {
  // The link lies inside the project but leads to sb.root(), which the up/escaped.txt case counts
  // as outside. That path has no ".." in it, so the refusal depends on following links and not
  // only on reading the text. The link must exist before the cases run.
  fs::create_directory_symlink(sb.root(), sb.path("up"));
  const std::string usage =
      "Error: usage: vrk report <build-id|latest|latest-success|latest-failed> [--format "
      "text|markdown] [--out path]\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"report", "latest", "--out", ".mirvek-ci/r.txt"},
       "Error: unsafe output path \".mirvek-ci/r.txt\": path must not be inside .mirvek-ci\n"},
      {{"report", "latest", "--out", "../r.txt"},
       "Error: unsafe output path \"../r.txt\": path must not escape the project root\n"},
      {{"report", "latest", "--out", "."},
       "Error: unsafe output path \".\": path must not escape the project root\n"},
      {{"report", "latest", "--out", "/tmp/vrk-r.txt"},
       "Error: unsafe output path \"/tmp/vrk-r.txt\": path must be relative to the project root\n"},
      {{"report", "latest", "--out", "up/escaped.txt"},
       "Error: unsafe output path \"up/escaped.txt\": path must not escape the project root\n"},
      {{"report", "--format", "text"}, usage},
      {{"report", "b1", "b2"}, usage},
      {{"report", "b1", "--out"}, usage},
      {{"report", "b1", "--out=r.txt"}, usage},
      {{"report", "b1", "-out", "r.txt"}, usage},
  };
  // The first five cases are refused for where the path leads, the rest for the shape of the
  // command line: no id, two ids, a flag without its value, and the joined and single-dash
  // spellings of --out.
  for (const Case& c : cases) {
    RunResult r = sb.run(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // An error message alone would not show that nothing was written, so the two places where a
  // refused report could have landed are checked as well.
  EXPECT_FALSE(fs::exists(fs::path(sb.root()) / "escaped.txt"));
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci/r.txt")));
}

}  // namespace
}  // namespace vrk::e2e
