// `vrk run` with part of a pipeline chosen, the variables every step can rely on, artifacts of
// matrix jobs and of tools, paths that a link would lead out of the project, the steps' outputs
// files and the temporary files that killed runs leave.
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// build: compile (matrix linux, mac) each storing bin/tool-<variant> (mode 755), lint, pkg needing
// compile (downloads and runs both tools); deploy: ship.
constexpr const char* kSelectPipeline =
    "schema: mirvek/v1\n"
    "name: select\n"
    "stages:\n"
    "  - name: build\n"
    "    maxParallel: 2\n"
    "    jobs:\n"
    "      - name: compile\n"
    "        strategy:\n"
    "          matrix:\n"
    "            linux:\n"
    "              os: linux\n"
    "            mac:\n"
    "              os: mac\n"
    "        steps:\n"
    "          - name: make\n"
    "            run: mkdir -p bin && printf '#!/bin/sh\\necho ran-${matrix.name}\\n' > bin/tool-${matrix.name} && chmod 755 bin/tool-${matrix.name}\n"
    "            artifacts:\n"
    "              - bin/tool-${matrix.name}\n"
    "      - name: lint\n"
    "        steps:\n"
    "          - name: check\n"
    "            run: echo linted\n"
    "      - name: pkg\n"
    "        needs: compile\n"
    "        steps:\n"
    "          - name: fetch\n"
    "            downloadArtifacts:\n"
    "              from: compile\n"
    "              to: dl\n"
    "          - name: use\n"
    "            run: ./dl/bin/tool-linux && ./dl/bin/tool-mac\n"
    "  - name: deploy\n"
    "    jobs:\n"
    "      - name: ship\n"
    "        steps:\n"
    "          - name: go\n"
    "            run: echo shipped\n";

// Flattens a build record into one map from name to status, so a test can compare a whole build in
// one step. Stages and jobs share the keys: a job named like a stage, or like a job of an earlier
// stage, would overwrite that entry. The pipeline used here has no such names, and its matrix
// variants stay apart as compile[linux] and compile[mac].
std::map<std::string, std::string> jobStatuses(const json& rec) {
  std::map<std::string, std::string> out;
  for (const json& stage : rec["stages"]) {
    out[stage["name"].get<std::string>()] = stage["status"].get<std::string>();
    for (const json& job : stage["jobs"]) {
      out[job["name"].get<std::string>()] = job["status"].get<std::string>();
    }
  }
  return out;
}

// Each case states the status of every stage and job, so a job that ran without being chosen fails
// the test just as a chosen one that did not run.
TEST(RunSelect, OnlyChosenJobsAndWhatTheyNeedRun) {
  using Statuses = std::map<std::string, std::string>;
  const std::string ok = "success", no = "skipped";
  struct Case {
    std::vector<std::string> args;
    Statuses want;  // stages and jobs by name
  };
  // A choice follows needs in one direction. "pkg" brings in both variants of "compile", but
  // choosing "compile" does not bring in "pkg", which depends on it. In the third case the two
  // options add up: all of "deploy" runs, and from "build" only "lint".
  const std::vector<Case> cases = {
      {{"--job", "pkg"},
       {{"build", ok}, {"compile[linux]", ok}, {"compile[mac]", ok}, {"lint", no}, {"pkg", ok},
        {"deploy", no}, {"ship", no}}},
      {{"--job", "compile"},
       {{"build", ok}, {"compile[linux]", ok}, {"compile[mac]", ok}, {"lint", no}, {"pkg", no},
        {"deploy", no}, {"ship", no}}},
      {{"--stage", "deploy", "--job", "lint"},
       {{"build", ok}, {"compile[linux]", no}, {"compile[mac]", no}, {"lint", ok}, {"pkg", no},
        {"deploy", ok}, {"ship", ok}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Sandbox sb;
    sb.write("mirvek-ci.yaml", kSelectPipeline);
    std::vector<std::string> args{"run"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = sb.run(args);
    ASSERT_EQ(r.status, 0) << Describe(r);
    const json rec = BuildRecord(sb, r);
    EXPECT_EQ(jobStatuses(rec), c.want);
    for (const json& stage : rec["stages"]) {
      for (const json& job : stage["jobs"]) {
        // Jobs that ran have no skip reason to check.
        if (job["status"] != "skipped") continue;
        EXPECT_EQ(job["skipReason"], "Not selected for this run.") << job["name"];
        // A stage skipped whole shows one line for itself instead (see below).
        if (stage["status"] == "skipped") continue;
        EXPECT_NE(r.out.find("-- Job: " + job["name"].get<std::string>() +
                             " --\nJob skipped: Not selected for this run.\n"),
                  std::string::npos)
            << r.out;
      }
    }
    // Comparing two booleans covers both directions. Where "lint" is to be skipped, the text must
    // be absent, so false is compared with false.
    EXPECT_EQ(r.out.find("linted\n") != std::string::npos, c.want.at("lint") == ok) << r.out;
    EXPECT_EQ(r.out.find("shipped\n") != std::string::npos, c.want.at("ship") == ok) << r.out;
  }
}

// "lint" belongs to "build", so nothing in "deploy" is chosen and the second stage has no job to
// run.
TEST(RunSelect, AStageWithNothingChosenIsSkippedWhole) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kSelectPipeline);
  const RunResult r = sb.run({"run", "--job", "lint"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // The text runs from the stage's header to the build's result, so any line about the job "ship"
  // in between would break the match. The stage sets no maxParallel and is shown with 1.
  EXPECT_NE(r.out.find("\n== Stage: deploy == maxParallel=1\nStage skipped: Not selected for this run.\n"
                       "\nBuild succeeded: "),
            std::string::npos)
      << r.out;
  const json rec = BuildRecord(sb, r);
  EXPECT_EQ(rec["stages"][1]["status"], "skipped");
  // A stage that never started has no start time, and the member is left out instead of being
  // stored empty.
  EXPECT_FALSE(rec["stages"][1].contains("startedAt")) << rec["stages"][1];
  // The skip reaches down to the steps, which stay in the record.
  EXPECT_EQ(rec["stages"][1]["jobs"][0]["steps"][0]["status"], "skipped");
}

// Names are checked before a run writes anything, so a mistyped option leaves no build behind.
TEST(RunSelect, UnknownNamesAreUsageErrorsThatCreateNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // A matrix job is listed under its plain name and under each variant, since both can be chosen.
  // In the second case "lint" is valid, yet the unknown stage still refuses the whole run. The
  // third case lacks the value after --job.
  const std::vector<Case> cases = {
      {{"run", "--job", "nope"},
       "Error: unknown job \"nope\" (known jobs: compile, compile[linux], compile[mac], lint, pkg, ship)\n"},
      {{"run", "--job", "lint", "--stage", "test"},
       "Error: unknown stage \"test\" (known stages: build, deploy)\n"},
      {{"run", "--job"}, "Error: usage: vrk run [--param key=value] [--job name] [--stage name]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Sandbox sb;
    sb.write("mirvek-ci.yaml", kSelectPipeline);
    const RunResult r = sb.run(c.args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    // The whole error stream is compared, so no further message may accompany the error.
    EXPECT_EQ(r.err, c.err);
    // The data folder itself must be absent, not merely empty of builds.
    EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci")));
  }
}

// Every variant's artifacts arrive, and a tool stored with mode 755 still runs once downloaded.
TEST(RunSelect, MatrixDownloadsBringEveryVariantWithItsModes) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml", kSelectPipeline);
  const RunResult r = sb.run({"run", "--job", "pkg"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  // A download keeps the artifact's own folders below the target: bin/tool-linux fetched to dl
  // becomes dl/bin/tool-linux.
  EXPECT_NE(r.out.find("Downloaded artifacts from compile:\n"
                       "  bin/tool-linux -> dl/bin/tool-linux\n"
                       "  bin/tool-mac -> dl/bin/tool-mac\n"),
            std::string::npos)
      << r.out;
  // The step joins the two tools with &&, so the second line appears only if both files could be
  // executed.
  EXPECT_NE(r.out.find("ran-linux\nran-mac\n"), std::string::npos) << r.out;
  const json rec = BuildRecord(sb, r);
  for (const json& a : rec["artifacts"]) {
    // The keyword "struct" is needed because stat is also the name of a function.
    struct stat st {};
    std::string stored = a["stored_path"].get<std::string>();
    // A stored path may be absolute or relative to the project; only a relative one is joined to
    // the sandbox's project folder.
    if (stored.front() != '/') stored = sb.path(stored);
    ASSERT_EQ(::stat(stored.c_str(), &st), 0) << a;
    // 0100 is the owner's execute bit in octal, which mode 755 includes.
    EXPECT_NE(st.st_mode & 0100, 0u) << "stored copy lost its executable bit: " << a;
  }
  // The variants of "compile" take places 0 and 1 and "lint" takes 2, so "pkg" is job 3. Its first
  // step is the download.
  const json& fetch = rec["stages"][0]["jobs"][3]["steps"][0];
  EXPECT_EQ(fetch["downloadArtifacts"]["downloaded"].size(), 2u) << fetch;
}

// Both variants store an artifact under the same path, out.txt, so the second download finds
// dl/out.txt already there. The two passes differ only in the overwrite line.
TEST(RunSelect, ClashingMatrixDownloadsNeedOverwrite) {
  for (bool overwrite : {false, true}) {
    SCOPED_TRACE(overwrite);
    Sandbox sb;
    // The std::string is needed because the conditional below gives a plain character pointer, and
    // two pointers cannot be added. The extra line has the indent of "from" and "to", which puts
    // it inside downloadArtifacts.
    sb.write("mirvek-ci.yaml",
             std::string("schema: mirvek/v1\n"
                         "name: clash\n"
                         "stages:\n"
                         "  - name: build\n"
                         "    jobs:\n"
                         "      - name: compile\n"
                         "        strategy:\n"
                         "          matrix:\n"
                         "            a:\n"
                         "              x: one\n"
                         "            b:\n"
                         "              x: two\n"
                         "        steps:\n"
                         "          - name: make\n"
                         "            run: echo ${matrix.name} > out.txt\n"
                         "            artifacts:\n"
                         "              - out.txt\n"
                         "      - name: use\n"
                         "        needs: compile\n"
                         "        steps:\n"
                         "          - name: fetch\n"
                         "            downloadArtifacts:\n"
                         "              from: compile\n"
                         "              to: dl\n") +
                 (overwrite ? "              overwrite: true\n" : ""));
    const RunResult r = sb.run({"run"});
    if (overwrite) {
      ASSERT_EQ(r.status, 0) << Describe(r);
      EXPECT_EQ(sb.read("dl/out.txt"), "b\n");  // the later variant wins
    } else {
      EXPECT_EQ(r.status, 1) << Describe(r);
      EXPECT_NE(r.err.find("artifact download target already exists: dl/out.txt"), std::string::npos)
          << r.err;
    }
  }
}

// Checks the order of precedence: a step's own env wins over the run's variables, and those win
// over the environment vrk was started with.
TEST(RunSelect, StepsSeeTheRunVariablesUnlessThePipelineSetsThem) {
  Sandbox sb;
  sb.setEnv("CI", "from-the-shell");  // the machine's value gives way
  // The bars keep the fields apart, so an unset variable would show as an empty field. The job
  // works in "sub", which makes the project folder differ from the current directory.
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: vars\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: show\n"
           "        workingDir: sub\n"
           "        steps:\n"
           "          - name: print\n"
           "            run: echo \"[$CI|$VRK_BUILD_ID|$VRK_STAGE|$VRK_JOB|$VRK_STEP|$VRK_PROJECT_DIR]\"\n"
           "          - name: mine\n"
           "            env:\n"
           "              VRK_STAGE: custom\n"
           "            run: echo \"<$VRK_STAGE>\"\n");
  // Writing a file creates the folder "sub", which the job needs as its working directory.
  sb.write("sub/.keep", "");
  const RunResult r = sb.run({"run"});
  ASSERT_EQ(r.status, 0) << Describe(r);
  const std::string id = LineValue(r.out, "Build ID");
  // The path is resolved because the expected value has no links in it, even where the sandbox is
  // itself reached through one.
  const std::string project = fs::canonical(sb.project()).string();
  EXPECT_NE(r.out.find("[true|" + id + "|build|show|print|" + project + "]\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("<custom>\n"), std::string::npos) << r.out;
}

// A link inside the project that points out of it must not carry a download or a step there.
TEST(RunSelect, LinksOutOfTheProjectAreRefusedAtRunTime) {
  struct Case {
    std::string name;
    std::string step;     // the consumer's step
    std::string message;  // part of the error
  };
  // The second case names a folder that does not exist behind the link, so looking only at the
  // last part of the path would not notice the link. The third case has no download: there the
  // step's own command would write outside.
  const std::vector<Case> cases = {
      {"download to a link",
       "          - name: fetch\n"
       "            downloadArtifacts:\n"
       "              from: make\n"
       "              to: link\n",
       "artifact download target \"link\" leads outside the project through a symbolic link"},
      {"download below a link",
       "          - name: fetch\n"
       "            downloadArtifacts:\n"
       "              from: make\n"
       "              to: link/deeper\n",
       "artifact download target \"link/deeper\" leads outside the project through a symbolic link"},
      {"working directory on a link",
       "          - name: write\n"
       "            workingDir: link\n"
       "            run: echo escaped > escaped.txt\n",
       "working directory \"link\" leads outside the project through a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    // The link's text is relative to the folder holding the link, so "../outside" reaches this
    // folder only while the project lies directly below sb.root().
    fs::create_directories(sb.root() + "/outside");
    fs::create_directory_symlink("../outside", sb.path("link"));
    // "make" gives the download cases an artifact to fetch. The case's text is appended last and
    // becomes the only step of "consume", so it must bring its own indentation.
    sb.write("mirvek-ci.yaml",
             "schema: mirvek/v1\n"
             "name: links\n"
             "stages:\n"
             "  - name: build\n"
             "    jobs:\n"
             "      - name: make\n"
             "        steps:\n"
             "          - name: package\n"
             "            run: echo app > app.txt\n"
             "            artifacts:\n"
             "              - app.txt\n"
             "      - name: consume\n"
             "        needs: make\n"
             "        steps:\n" +
                 c.step);
    const RunResult r = sb.run({"run"});
    // This check does not end the test on a mismatch, so the outside folder is still examined
    // below.
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The error alone would not be enough, since a run could write first and fail afterwards.
    EXPECT_TRUE(fs::is_empty(sb.root() + "/outside")) << "something was written outside";
  }
}

// The outputs file lives in the data folder, and whatever a step puts in its place cannot hang
// the run or flood it.
TEST(RunSelect, OutputsFilesStayInTheDataFolderAndAreReadSafely) {
  struct Case {
    std::string name;
    std::string run;
    std::string message;  // empty: the step succeeds
  };
  // The first step writes only if its outputs path lies in the project's data folder, so any other
  // place leaves the output missing. Opening a pipe for reading can block until something opens it
  // for writing, which is how the second case could hang. In the last case each "K=v" line takes 4
  // bytes, so 1100000 bytes are 275000 whole lines: the content is well formed and only its size
  // exceeds 1048576.
  const std::vector<Case> cases = {
      {"regular file in the data folder",
       "case \"$VRK_OUTPUT\" in \"$(pwd -P)\"/.mirvek-ci/tmp/vrk-output-*) echo where=data >> \"$VRK_OUTPUT\";; esac",
       ""},
      {"replaced by a pipe", "rm \"$VRK_OUTPUT\" && mkfifo \"$VRK_OUTPUT\"", "not a regular file"},
      {"replaced by a link", "rm \"$VRK_OUTPUT\" && ln -s /etc/hostname \"$VRK_OUTPUT\"",
       "symbolic link"},
      {"more than 1 MiB", "yes K=v | head -c 1100000 >> \"$VRK_OUTPUT\"",
       "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox sb;
    sb.write("mirvek-ci.yaml",
             "schema: mirvek/v1\n"
             "name: outputs\n"
             "stages:\n"
             "  - name: build\n"
             "    jobs:\n"
             "      - name: out\n"
             "        steps:\n"
             "          - name: write\n"
             "            timeout: 20s\n"
             "            run: " +
                 c.run + "\n");
    // The 15s here are shorter than the step's own 20s, so a blocked read or step shows up as a
    // hung run and not as an ordinary step timeout.
    const RunResult r = sb.run({"run"}, std::chrono::seconds(15));
    ASSERT_FALSE(r.timedOut) << "the run hung";
    const json rec = BuildRecord(sb, r);
    const json& step = rec["stages"][0]["jobs"][0]["steps"][0];
    if (c.message.empty()) {
      ASSERT_EQ(r.status, 0) << Describe(r);
      EXPECT_EQ(step["details"]["outputs"], "where=data") << step;
    } else {
      EXPECT_EQ(r.status, 1) << Describe(r);
      // value() gives an empty text if the step has no error, so the check then fails with the
      // step printed instead of throwing.
      EXPECT_NE(step.value("error", "").find(c.message), std::string::npos) << step;
    }
    // Nothing is left in the data folder's tmp, and nothing of ours in the system's.
    EXPECT_TRUE(!fs::exists(sb.path(".mirvek-ci/tmp")) || fs::is_empty(sb.path(".mirvek-ci/tmp")));
  }
}

// Sets a file's times back by whole hours; 2 means 7200 seconds before now. The file must already
// exist, or utimes fails. A failed ASSERT leaves only this helper, and the calling test carries
// on.
void ageFile(const std::string& path, int hours) {
  struct timeval tv[2];
  ::gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= hours * 3600;
  // utimes takes the access time first and the modification time second; both get the same value.
  tv[1] = tv[0];
  ASSERT_EQ(::utimes(path.c_str(), tv), 0) << path;
}

// What a killed run leaves: a record writer's temporary file and an outputs file. They go at the
// next run and with a confirmed cleanup, except a recent temporary file of no known run.
TEST(RunSelect, LeftoversOfKilledRunsAreSwept) {
  // Both commands must sweep the same files, and each gets a fresh sandbox because the first would
  // leave nothing for the second.
  for (const std::string how : {"run", "cleanup"}) {
    SCOPED_TRACE(how);
    Sandbox sb;
    sb.write("mirvek-ci.yaml", kSelectPipeline);
    // One file of each kind, both made two hours old below.
    const std::vector<std::string> old = {".mirvek-ci/builds/.20260101-000000.000000001.json.tmp-AbCd12",
                                          ".mirvek-ci/tmp/vrk-output-42"};
    // A record writer's temporary file of no known run stays while it is recent.
    const std::vector<std::string> recent = {".mirvek-ci/builds/.20260101-000000.000000002.json.tmp-EfGh34"};
    // An outputs file is open for as long as its step runs: one open nowhere goes at any age.
    const std::string unheldOutputs = ".mirvek-ci/tmp/vrk-output-43";
    sb.write(unheldOutputs, "x");
    for (const auto& f : old) {
      // Written before it is aged, because writing sets the modification time to now.
      sb.write(f, "x");
      ageFile(sb.path(f), 2);
    }
    for (const auto& f : recent) sb.write(f, "x");
    // "lint" is a single echo with no needs, so the run does little besides the sweep. For cleanup
    // the sandbox holds no finished builds, which leaves only the temporary files to delete.
    const RunResult r = how == "run" ? sb.run({"run", "--job", "lint"})
                                     : sb.run({"cleanup", "--confirm", "--keep-last", "5"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    if (how == "cleanup") {
      // The three are the two old files and the outputs file that nothing holds open; the recent
      // one is not counted.
      EXPECT_NE(r.out.find("Deleted temporary files: 3\n"), std::string::npos) << r.out;
    }
    EXPECT_FALSE(fs::exists(sb.path(unheldOutputs)));
    for (const auto& f : old) EXPECT_FALSE(fs::exists(sb.path(f))) << f;
    // This guards against sweeping too much: the file looks like the first old one and differs in
    // age.
    for (const auto& f : recent) EXPECT_TRUE(fs::exists(sb.path(f))) << f;
  }
}

}  // namespace
}  // namespace vrk::e2e
