// The failure diagnosis: hints picked from logs, and the whole text for successful, failed and
// other builds, including the ways a record, its log or its snapshots can be missing or wrong.
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inspect/diagnose.h"
#include "snapshot/compare.h"
#include "snapshot/snapshot.h"
#include "unit/inspect_fixture.h"

namespace vrk::inspect {
namespace {

namespace fs = std::filesystem;
using testing::InspectTest;

// The hint given when neither the step error nor the log offers anything better. It repeats the
// program's wording, so a change there has to be made here too.
constexpr const char* kFallback = "No specific error line was detected. Review the log excerpt above.";

TEST(DiagnoseHintsTest, NormalizeAndUnique) {
  EXPECT_EQ(normalizeHintText("  a \t b\n\nc  "), "a b c");
  EXPECT_EQ(normalizeHintText(" \t "), "");
  EXPECT_EQ(normalizeHintText("a\u00a0\u00a0b"), "a b");  // Unicode white space counts too
  // Duplicates are found by the folded text, but the first spelling is what is kept, trimmed only
  // at its ends. "  a   b " therefore yields "a   b", and the later "a b" is dropped as its
  // repeat. Blank entries vanish.
  EXPECT_EQ(uniqueNormalizedStrings({"  a   b ", "a b", "", "   ", "c\t d", "c d", "a  b"}),
            (std::vector<std::string>{"a   b", "c\t d"}));
}

TEST(DiagnoseHintsTest, SpecificErrorLines) {
  // The inputs are already lower-cased, as the field name says. Matching upper-case log text is
  // covered by the tests of detectedErrorLines.
  struct Case {
    std::string lower;
    bool want;
  };
  // The docker rows show that the word alone is not enough: "docker build started" is ordinary
  // progress, while "docker is not installed" reports a problem. "error during connect" does not
  // begin with "error:", so it has to be recognised by the rest of the line.
  std::vector<Case> cases = {
      {"sh: 1: foo: command not found", true},
      {"cat: x: no such file or directory", true},
      {"open /root: permission denied", true},
      {"error: build failed", true},
      {"the error: is here", false},  // only at the start
      {"compile error in main.c", false},
      {"error during connect: docker is not running", true},
      {"docker: command not found", true},
      {"cannot connect to the docker daemon at unix:///var/run/docker.sock", true},
      {"docker build started", false},
      {"docker is not installed", true},
      {"failed to solve: process did not complete", true},
      {"failed to build image", true},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSpecificErrorLine(c.lower), c.want) << c.lower;
  }
}

TEST(DiagnoseHintsTest, DetectedErrorLines) {
  struct Case {
    std::string name;
    std::string log;
    std::vector<std::string> want;
  };
  // The interpreter splits one message over two lines, which are trimmed and joined with a single
  // space when the second is the expected continuation. Otherwise the first line stands alone,
  // also when the log ends there. Matching ignores case but the result keeps the log's own
  // spelling. Repeats are compared with case, so "Error: disk   full" and "error:\tdisk full" both
  // stay, while "Error: disk full" goes.
  std::vector<Case> cases = {
      {"two-line interpreter message joined",
       "'x' is not recognized as an internal or external command,\r\n"
       "  Operable Program or Batch File.  \r\nnext\r\n",
       {"'x' is not recognized as an internal or external command, Operable Program or Batch File."}},
      {"not-recognized line alone is still kept",
       "'y' is not recognized as an internal or external command,\nsomething else\n",
       {"'y' is not recognized as an internal or external command,"}},
      {"not-recognized as the last line", "'z' is not recognized as an internal or external command",
       {"'z' is not recognized as an internal or external command"}},
      {"trimmed, carriage returns dropped, white space variants folded",
       "  Error: disk   full \r\r\nError: disk full\nerror:\tdisk full\nfine\n",
       {"Error: disk   full", "error:\tdisk full"}},
      {"docker lines", "docker: command not found\nCannot connect to the Docker daemon\ndocker build started\n",
       {"docker: command not found", "Cannot connect to the Docker daemon"}},
      {"nothing", "all good\n\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detectedErrorLines(c.log), c.want);
  }
}

TEST(DiagnoseHintsTest, Hints) {
  struct Case {
    std::string name;
    std::string stepError;
    std::string log;
    std::vector<std::string> want;
  };
  // The step error comes first, trimmed at its ends but with its inner spacing kept. A log line
  // containing it, once white space is folded in both, adds nothing and is dropped: "Error: exit
  // status 1" repeats "exit status 1". A blank step error counts as none, and the fallback appears
  // only when no other hint was found.
  std::vector<Case> cases = {
      {"log line repeating the step error is left out", "exit status 1",
       "Error: exit status 1\nsh: make: command not found\n",
       {"Step error: exit status 1", "Detected error: sh: make: command not found"}},
      {"step error trimmed; its key matched with folded white space", "  step \"b\" failed:  exit status 2 \n",
       "Error: step \"b\" failed: exit status 2\n",
       {"Step error: step \"b\" failed:  exit status 2"}},
      {"no step error", "", "Error: one\nError:   one\nerror: one\n",
       {"Detected error: Error: one", "Detected error: error: one"}},
      {"blank step error, clean log", " \t", "fine\n", {kFallback}},
      {"step error only", "boom", "", {"Step error: boom"}},
      // The key test is case-sensitive: a line that differs only in case is not a repeat.
      {"case matters for the repeat test", "exit status 1", "ERROR: EXIT STATUS 1\n",
       {"Step error: exit status 1", "Detected error: ERROR: EXIT STATUS 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diagnoseHints(c.stepError, c.log), c.want);
  }
}

// Builds failed records, snapshots and logs on disk, then compares the complete diagnosis text.
// failedBuild() and failedHead() form a pair: the second spells out the heading the first must
// produce, so a change to one needs the same change in the other. Neither saves anything; a test
// sets the snapshot id, saves the record and writes the log itself.
class DiagnoseTest : public InspectTest {
 protected:
  // Without a status pointer an error fails the test. With one, the caller gets the Status to
  // check, and in both cases the text written so far is returned, so a test can see what was
  // printed before an error.
  std::string diagnose(std::string_view ref, Status* status = nullptr) {
    std::ostringstream out;
    Status st = WriteDiagnosis(store_, ref, out);
    if (status != nullptr) {
      *status = st;
    } else {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    }
    return out.str();
  }

  // Captures the project folder as the snapshot of build `id`.
  void snapshotFor(const std::string& id) {
    // The folder is captured as it is at the moment of the call, so the order of write() and
    // snapshotFor() decides what a comparison finds. The build id also serves as the snapshot's
    // id.
    snapshot::Options o;
    o.RootDir = dir_;
    o.StoreDir = store_.Root;
    o.BuildID = id;
    auto s = snapshot::Create(o);
    // ASSERT leaves only this helper. The calling test carries on, with the failure recorded.
    ASSERT_TRUE(s.has_value()) << s.error().message();
  }

  // A failed build whose step "compile" failed after three attempts of three, in a matrix job,
  // with a job skipped because of it and a log of 45 lines.
  store::Build failedBuild(const std::string& id, const char* started) {
    store::Build b = build(id, "failed", started);
    b.Error = "stage \"build\" failed";
    // Only the path is recorded here. A test that wants an excerpt must write the file.
    b.LogFilePath = path(".mirvek-ci/logs/" + id + ".log");
    // The token is stored in clear so that the tests can prove it never reaches the output.
    store::BuildJob j{.Name = "compile-linux", .Matrix = {{"API_TOKEN", "tok-9"}, {"os", "linux"}},
                      .Status = "failed"};
    // A passing step comes first, so the failed one has to be searched for. It also puts "compile"
    // at index 1, which UnreadableLogs relies on.
    j.Steps.push_back({.Name = "deps", .Status = "success", .Duration = "1s"});
    j.Steps.push_back({.Name = "compile", .Status = "failed", .Duration = "3.2s",
                       .Error = "step \"compile\" failed after 3 attempts", .Attempts = 3,
                       .MaxAttempts = 3, .TimedOut = true, .Timeout = "1s", .WorkingDir = "src",
                       .Shell = "bash"});
    // Marked as skipped and given a reason that names the failed job, so it is listed among the
    // impacted jobs.
    store::BuildJob skipped{.Name = "package", .Status = "skipped", .Skipped = true,
                            .SkipReason = "needs compile-linux failed"};
    // Has the skipped status but neither the flag nor a reason, so it must stay out of the
    // impacted list.
    store::BuildJob plainSkip{.Name = "docs", .Status = "skipped"};
    b.Stages = {store::BuildStage{.Name = "build", .Jobs = {j, skipped, plainSkip}}};
    return b;
  }

  // Lines are numbered from 1, so a test can tell exactly which of them the excerpt should keep.
  static std::string logLines(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "line " + std::to_string(i) + "\n";
    return text;
  }

  // The diagnosis of failedBuild up to and including the excerpt heading.
  std::string failedHead(const store::Build& b, const std::string& snapshotID) {
    // The start time is fixed in this text, so failedBuild() must be given 2025-03-02T10:00:00Z
    // for the two to match. Only the id, the log path and the snapshot id vary.
    return "Build diagnosis:\nBuild ID: " + b.BuildID +
           "\nPipeline: demo\nStatus: failed\nStarted: 2025-03-02T10:00:00Z\nDuration: 1.5s\n"
           "Failed stage: build\nFailed job: compile-linux\nFailed step: compile\n"
           "Matrix:\n  API_TOKEN=****\n  os=linux\n"
           "Working directory: src\nShell: bash\n"
           "Failed step duration: 3.2s\n"
           "Failed step error: step \"compile\" failed after 3 attempts\n"
           "Attempts: 3/3\nTimed out: yes\nTimeout: 1s\n"
           "Build-level error: stage \"build\" failed\n"
           "Log file: " + b.LogFilePath + "\nSnapshot ID: " + snapshotID + "\n"
           "Impacted jobs skipped due to dependency failure:\n  - package\n"
           "\nLog excerpt (last 40 lines):\n";
  }
};

TEST_F(DiagnoseTest, SuccessfulBuild) {
  store::Build b = build("ok-1", "success", "2025-03-01T09:30:00Z");
  store::BuildJob j{.Name = "lint", .Status = "success"};
  // Three failed steps in a build that succeeded. The two marked as continued are listed, with a
  // dash where no error was recorded; the third lacks the mark and is left out.
  j.Steps.push_back({.Name = "check", .Status = "failed", .Error = "exit status 1", .Continued = true});
  j.Steps.push_back({.Name = "quiet", .Status = "failed", .Continued = true});
  j.Steps.push_back({.Name = "hard", .Status = "failed", .Error = "not continued"});
  b.Stages = {store::BuildStage{.Name = "test", .Jobs = {j}}};
  save(b);
  // Started a minute later, so latest-success picks this one. It has no stages, and the heading
  // for continued steps is then missing as well.
  save(build("ok-2", "success", "2025-03-01T09:31:00Z"));
  EXPECT_EQ(diagnose("ok-1"),
            "Build ID: ok-1\nStatus: success\n"
            "Build succeeded. No failure diagnosis is required.\n"
            "This build succeeded. No failure diagnosis is required.\n"
            "Continued failed steps:\n"
            "- test / lint / check: exit status 1\n"
            "- test / lint / quiet: -\n");
  EXPECT_EQ(diagnose("latest-success"),
            "Build ID: ok-2\nStatus: success\n"
            "Build succeeded. No failure diagnosis is required.\n"
            "This build succeeded. No failure diagnosis is required.\n");
}

TEST_F(DiagnoseTest, BuildsThatHaveNotFailed) {
  // The status is compared exactly: "Failed" with a capital is not a failure, and an empty status
  // is printed as it is.
  for (const char* status : {"cancelled", "running", "queued", "Failed", ""}) {
    SCOPED_TRACE(status);
    // The same id is saved on every turn, so each record replaces the one before.
    save(build("b-1", status, "2025-03-01T09:30:00Z"));
    EXPECT_EQ(diagnose("b-1"), std::string("Build ID: b-1\nStatus: ") + status +
                                   "\nThis build has not failed. No failure diagnosis is available.\n");
  }
}

TEST_F(DiagnoseTest, FailedBuildWithComparisonAndHints) {
  write("main.c", "int main() {}\n");
  write("old.txt", "gone soon\n");
  // Taken before the files are changed below. The second snapshot then differs by one edited, one
  // removed and one added file.
  snapshotFor("ok-1");
  save([&] {
    store::Build ok = build("ok-1", "success", "2025-03-01T09:00:00Z");
    ok.SnapshotID = "ok-1";
    return ok;
  }());
  // A later success, an unrelated pipeline and a success without snapshot are not compared with.
  store::Build other = build("other-1", "success", "2025-03-01T09:30:00Z");
  // This success starts nearer to the failure than ok-1 and has a usable snapshot, so only its
  // pipeline name rules it out.
  other.PipelineName = "other";
  other.SnapshotID = "ok-1";
  save(other);
  // The nearest earlier success of the same pipeline. It is passed over because it has no snapshot
  // to compare with.
  save(build("nosnap-1", "success", "2025-03-01T09:40:00Z"));
  // Starts a day after the failure, so it cannot be a previous build even though it is the newest
  // success.
  store::Build later = build("later-1", "success", "2025-03-03T00:00:00Z");
  later.SnapshotID = "ok-1";
  save(later);

  write("main.c", "int main() { return 1; }\n");
  fs::remove(path("old.txt"));
  write("new.txt", "fresh\n");
  snapshotFor("fail-1");
  store::Build b = failedBuild("fail-1", "2025-03-02T10:00:00Z");
  b.SnapshotID = "fail-1";
  save(b);
  // Forty numbered lines plus five more make 45, of which the excerpt keeps the last 40. Among the
  // five, the first repeats the step error, the third repeats the second apart from spacing, and
  // the fourth is no error, which leaves two detected hints.
  write(".mirvek-ci/logs/fail-1.log",
        logLines(40) + "Error: step \"compile\" failed after 3 attempts\n"
                       "make: *** No such file or directory\n"
                       "make:   ***   No such file or directory\r\n"
                       "docker build started\nERROR: Cannot connect to the Docker daemon\n");

  // The expected comparison comes from the snapshot code itself, so this test does not depend on
  // how a diff is laid out. The searches for file names further down make sure it is not empty.
  std::ostringstream diff;
  snapshot::printSnapshotDiff(diff, *snapshot::DiffByID(store_.Root, "ok-1", "fail-1"));
  std::string excerpt;
  for (int i = 6; i <= 40; ++i) excerpt += "line " + std::to_string(i) + "\n";
  excerpt +=
      "Error: step \"compile\" failed after 3 attempts\nmake: *** No such file or directory\n"
      "make:   ***   No such file or directory\r\n"  // a line keeps its carriage return
      "docker build started\nERROR: Cannot connect to the Docker daemon\n";
  // latest-failed finds fail-1 although later-1 is the newer build.
  const std::string text = diagnose("latest-failed");
  EXPECT_EQ(text, failedHead(b, "fail-1") + excerpt +
                      "\nComparison with previous successful build:\n"
                      "Previous successful build: ok-1\n" +
                      diff.str() +
                      "\nPossible hints:\n"
                      "- Step error: step \"compile\" failed after 3 attempts\n"
                      "- Detected error: make: *** No such file or directory\n"
                      "- Detected error: ERROR: Cannot connect to the Docker daemon\n");
  // The comparison really is between the two snapshots.
  EXPECT_NE(diff.str().find("new.txt"), std::string::npos);
  EXPECT_NE(diff.str().find("main.c"), std::string::npos);
  EXPECT_NE(diff.str().find("old.txt"), std::string::npos);
  // The raw matrix value must appear nowhere in the text, not just be masked in the Matrix
  // section.
  EXPECT_EQ(text.find("tok-9"), std::string::npos);
}

// A suitable earlier success with a snapshot exists, but the failed build has none of its own, so
// there is nothing to compare. The empty log gets a placeholder line, and the step error still
// supplies a hint.
TEST_F(DiagnoseTest, NoComparisonWithoutASnapshot) {
  snapshotFor("ok-1");
  store::Build ok = build("ok-1", "success", "2025-03-01T09:00:00Z");
  ok.SnapshotID = "ok-1";
  save(ok);
  store::Build b = failedBuild("fail-1", "2025-03-02T10:00:00Z");
  save(b);
  write(".mirvek-ci/logs/fail-1.log", "");
  EXPECT_EQ(diagnose("fail-1"),
            failedHead(b, "-") +
                "(log file is empty)\n"
                "\nComparison with previous successful build:\n"
                "No previous successful build with snapshot was found for comparison.\n"
                "\nPossible hints:\n- Step error: step \"compile\" failed after 3 attempts\n");
}

TEST_F(DiagnoseTest, TheStepThatFailedTheBuildIsDiagnosed) {
  struct Case {
    std::string name;
    bool laterFailure;  // a step after the continued one fails the job
    std::string wantStep, wantError;
  };
  // A step whose failure was continued did not stop the job, so a later real failure takes
  // precedence. If there is no other failed step, the continued one is reported rather than
  // nothing.
  std::vector<Case> cases = {
      {"a continued failure comes first", true, "make", "exit status 3"},
      {"only a continued failure", false, "lint", "exit status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Build b = build("fail-1", "failed", "2025-03-02T10:00:00Z");
    b.LogFilePath = path(".mirvek-ci/logs/fail-1.log");
    store::BuildJob j{.Name = "compile", .Status = "failed"};
    j.Steps.push_back({.Name = "lint", .Status = "failed", .Error = "exit status 1", .Continued = true});
    j.Steps.push_back({.Name = "make", .Status = c.laterFailure ? "failed" : "success",
                       .Error = c.laterFailure ? "exit status 3" : ""});
    b.Stages = {store::BuildStage{.Name = "build", .Jobs = {j}}};
    save(b);
    // The log repeats the error of lint, not of make. In the first case this line must not take
    // the place of the step error as the first hint.
    write(".mirvek-ci/logs/fail-1.log", "Error: exit status 1\n");
    const std::string text = diagnose("fail-1");
    EXPECT_NE(text.find("\nFailed step: " + c.wantStep + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nFailed step error: " + c.wantError + "\n"), std::string::npos) << text;
    // The search text ends with the first hint, so further hints after it do not matter here.
    EXPECT_NE(text.find("\nPossible hints:\n- Step error: " + c.wantError + "\n"), std::string::npos)
        << text;
  }
}

TEST_F(DiagnoseTest, UnreadableLogs) {
  struct Case {
    std::string name;
    std::string logPath;  // recorded path
    std::string warning;
  };
  // Holds a line that would count as a detected error. If the file were read, its text would show
  // up in the excerpt and again in the hints.
  write("secret.txt", "Error: private key material\n");
  write(".mirvek-ci/logs/dir.log/x", "");
  // The first log is simply never written. The last path begins inside the data folder but climbs
  // out of it through "..", so comparing only the start of the path would let it through. The
  // warning quotes the path as recorded.
  std::vector<Case> cases = {
      {"deleted log", path(".mirvek-ci/logs/fail-1.log"),
       "log file does not exist at " + path(".mirvek-ci/logs/fail-1.log")},
      {"no log recorded", "", "log file path is not recorded"},
      // A hand-edited record must not make the diagnosis print files from elsewhere.
      {"outside the data folder", path("secret.txt"),
       "log file path \"" + path("secret.txt") + "\" is outside the data folder \"" +
           store_.Root + "\""},
      {"escaping with ..", path(".mirvek-ci/logs/../../secret.txt"),
       "log file path \"" + path(".mirvek-ci/logs/../../secret.txt") +
           "\" is outside the data folder \"" + store_.Root + "\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Build b = failedBuild("fail-1", "2025-03-02T10:00:00Z");
    // With the step error cleared and no log to search, no hint is left but the fallback, which
    // the last check relies on. The index is that of "compile" in failedBuild().
    b.Stages[0].Jobs[0].Steps[1].Error = "";
    b.LogFilePath = c.logPath;
    save(b);
    const std::string text = diagnose("fail-1");
    EXPECT_NE(text.find("\nLog excerpt (last 40 lines):\nWarning: " + c.warning + "\n\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("private key"), std::string::npos) << text;
    // Checking the end of the text proves that the fallback is the only hint and that an
    // unreadable log does not stop the diagnosis.
    EXPECT_TRUE(text.ends_with("\nPossible hints:\n- " + std::string(kFallback) + "\n")) << text;
  }
}

TEST_F(DiagnoseTest, ComparisonErrorEndsTheDiagnosisAfterItsLines) {
  snapshotFor("ok-1");
  store::Build ok = build("ok-1", "success", "2025-03-01T09:00:00Z");
  ok.SnapshotID = "ok-1";
  save(ok);
  snapshotFor("fail-1");
  store::Build b = failedBuild("fail-1", "2025-03-02T10:00:00Z");
  b.SnapshotID = "fail-1";
  save(b);
  write(".mirvek-ci/logs/fail-1.log", "boom\n");
  // The record of ok-1 still names its snapshot, so that build is chosen and printed before the
  // comparison fails on the missing file.
  fs::remove(path(".mirvek-ci/snapshots/ok-1.json"));
  Status st;
  const std::string text = diagnose("fail-1", &st);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "snapshot \"ok-1\" does not exist");
  // What was already written stays, but nothing follows the chosen build: the hints section is not
  // reached.
  EXPECT_EQ(text, failedHead(b, "fail-1") +
                      "boom\n\nComparison with previous successful build:\n"
                      "Previous successful build: ok-1\n");
}

TEST_F(DiagnoseTest, LookupErrorsPrintNothing) {
  struct Case {
    std::string ref;
    std::string want;
  };
  // The store is still empty here, so "latest" finds nothing. The other references contain a slash
  // or are "..", and are refused as ids instead of being reported as missing builds.
  std::vector<Case> cases = {
      {"latest", "no builds found"},
      {"../builds/x", "invalid build id \"../builds/x\""},
      {"a/b", "invalid build id \"a/b\""},
      {"..", "invalid build id \"..\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    Status st;
    EXPECT_EQ(diagnose(c.ref, &st), "");
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
  // With one success stored, latest-failed has a build to look at but none that failed, which
  // gives a message of its own.
  save(build("ok-1", "success", "2025-03-01T09:00:00Z"));
  Status st;
  EXPECT_EQ(diagnose("latest-failed", &st), "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no failed builds found");
  // A record edited into something that is not a build is reported, not diagnosed.
  write(".mirvek-ci/builds/broken-1.json", "{\"build_id\": \"broken-1\", \"stages\": 7}");
  // The stages field is a number where a list belongs, so loading fails before anything is
  // printed. Only the presence of a message is checked, which leaves its wording free to change.
  EXPECT_EQ(diagnose("broken-1", &st), "");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().message().empty());
}

}  // namespace
}  // namespace vrk::inspect
