// Ending a run from outside: Ctrl-C, SIGTERM and SIGHUP cancel it cleanly (record settled, held
// output written, nothing left running), a second signal ends it at once, and a `kill -9` still
// leaves nothing the steps started. Also what a person watching the run sees: output as it comes,
// and on a terminal the status line and coloured result lines, none of which reach the log.
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Two jobs side by side: the first (whose block is written as it comes) starts a three-level tree
// and a setsid daemon, the second prints a line that stays held until its turn. A later stage
// never starts.
std::string cancelPipeline() {
  return "schema: mirvek/v1\n"
         "name: long\n"
         "stages:\n"
         "  - name: build\n"
         "    maxParallel: 2\n"
         "    jobs:\n"
         "      - name: front\n"
         "        steps:\n"
         "          - name: quick\n"
         "            run: echo quick done\n"
         "          - name: nap\n"
         "            run: |\n"
         "              setsid sleep 1000 > /dev/null 2>&1 < /dev/null &\n"
         "              sh -c 'sh -c \"sleep 100\"' &\n"
         "              touch ../started\n"
         "              wait\n"
         "          - name: never\n"
         "            run: echo never runs\n"
         "      - name: side\n"
         "        steps:\n"
         "          - name: held\n"
         "            run: echo held side output; sleep 100\n"
         "  - name: later\n"
         "    jobs:\n"
         "      - name: after\n"
         "        steps:\n"
         "          - name: unreached\n"
         "            run: echo unreached\n";
}

// Starts `vrk run` in a process group of its own (setsid does not fork here, so $! is vrk), waits until the step has
// started, sends `signal` to the process or its whole group, and prints the exit status and the
// milliseconds from the signal to the exit.
RunResult runAndSignal(const Sandbox& sb, const std::string& signal, bool wholeGroup, int times = 1) {
  const std::string target = wholeGroup ? "-$pid" : "$pid";
  std::string kills;
  for (int i = 0; i < times; ++i) kills += "kill -" + signal + " " + target + "; ";
  return sb.exec({"/bin/sh", "-c",
                  "setsid \"$0\" run > run.out 2> run.err & pid=$!; i=0; "
                  "while [ ! -e ../started ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
                  "sleep 0.3; t0=$(date +%s%N); " + kills +
                  "wait $pid; s=$?; t1=$(date +%s%N); "
                  "echo \"status=$s ms=$(( (t1 - t0) / 1000000 ))\"",
                  VrkBinary()},
                 std::chrono::seconds(60));
}

int statusOf(const RunResult& r) {
  size_t at = r.out.find("status=");
  return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 7));
}

int millisOf(const RunResult& r) {
  size_t at = r.out.find("ms=");
  return at == std::string::npos ? -1 : std::stoi(r.out.substr(at + 3));
}

std::string nodeStatus(const json& rec, size_t stage, size_t job, int step = -1) {
  const json& j = rec["stages"][stage]["jobs"][job];
  return step < 0 ? j.value("status", "") : j["steps"][static_cast<size_t>(step)].value("status", "");
}

TEST(RunCancel, SignalsCancelTheRunCleanly) {
  struct Case {
    const char* signal;
    bool wholeGroup;
    int status;
  };
  for (const Case& c : {Case{"INT", false, 130}, Case{"TERM", false, 143}, Case{"HUP", false, 129},
                        Case{"INT", true, 130}, Case{"TERM", true, 143}}) {
    SCOPED_TRACE(std::string(c.signal) + (c.wholeGroup ? " to the group" : " to vrk"));
    Sandbox sb;
    const std::string marker = "VRK_E2E_CANCEL_MARK=" + sb.root();
    sb.setEnv("VRK_E2E_CANCEL_MARK", sb.root());
    sb.write("mirvek-ci.yaml", cancelPipeline());
    const RunResult r = runAndSignal(sb, c.signal, c.wholeGroup);
    const std::vector<int> left = SurvivorsWith(marker, std::chrono::milliseconds(200));
    ASSERT_EQ(statusOf(r), c.status) << Describe(r) << sb.read("run.out") << sb.read("run.err");
    EXPECT_LT(millisOf(r), 2000);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);

    const std::string out = sb.read("run.out");
    const std::string id = LineValue(out, "Build ID");
    const std::string log = sb.read(".mirvek-ci/logs/" + id + ".log");
    // The held block of the second job is written, on the console and in the log alike.
    for (const std::string* text : {&out, &log}) {
      EXPECT_NE(text->find("quick done\n"), std::string::npos) << *text;
      EXPECT_NE(text->find("held side output\n"), std::string::npos) << *text;
      EXPECT_NE(text->find("Step cancelled by user.\n"), std::string::npos) << *text;
      EXPECT_EQ(text->find("unreached"), std::string::npos) << *text;
      ASSERT_GE(text->size(), 16u);
      EXPECT_EQ(text->substr(text->size() - 16), "\nRun cancelled.\n") << *text;
    }
    EXPECT_EQ(out, log);
    EXPECT_EQ(sb.read("run.err"), "");

    const json rec = BuildRecord(sb, id);
    EXPECT_EQ(rec["status"], "cancelled");
    EXPECT_EQ(rec["error"], "Run cancelled.");
    EXPECT_TRUE(rec.contains("finished_at"));
    EXPECT_EQ(nodeStatus(rec, 0, 0, 0), "success");
    EXPECT_EQ(nodeStatus(rec, 0, 0, 1), "cancelled");
    EXPECT_EQ(nodeStatus(rec, 0, 0, 2), "skipped");
    EXPECT_EQ(nodeStatus(rec, 0, 1, 0), "cancelled");
    EXPECT_EQ(nodeStatus(rec, 0, 0), "cancelled");
    EXPECT_EQ(rec["stages"][0].value("status", ""), "cancelled");
    EXPECT_EQ(rec["stages"][1].value("status", ""), "skipped");
    EXPECT_EQ(nodeStatus(rec, 1, 0, 0), "skipped");

    // The inspection commands see a finished, cancelled build.
    const RunResult hist = sb.run({"history"});
    EXPECT_NE(hist.out.find("cancelled"), std::string::npos) << Describe(hist);
  }
}

// A second Ctrl-C does not wait for the run to settle, and the record left behind still parses.
TEST(RunCancel, SecondInterruptEndsAtOnce) {
  Sandbox sb;
  const std::string marker = "VRK_E2E_CANCEL2_MARK=" + sb.root();
  sb.setEnv("VRK_E2E_CANCEL2_MARK", sb.root());
  sb.write("mirvek-ci.yaml", cancelPipeline());
  const RunResult r = runAndSignal(sb, "INT", false, 2);
  const std::vector<int> left = SurvivorsWith(marker, std::chrono::seconds(2));
  ASSERT_EQ(statusOf(r), 130) << Describe(r);
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
  const std::vector<std::string> files = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sb.path(".mirvek-ci/builds"))) {
      const std::string n = e.path().filename();
      if (n.size() > 5 && n.substr(n.size() - 5) == ".json") names.push_back(n);
    }
    return names;
  }();
  ASSERT_EQ(files.size(), 1u);
  const json rec = BuildRecord(sb, files[0].substr(0, files[0].size() - 5));
  EXPECT_TRUE(rec["status"] == "cancelled" || rec["status"] == "running") << rec["status"];
}

// `kill -9` gives vrk no chance to clean up: the supervisor below each job ends every process the
// step started, daemons in sessions of their own included.
TEST(RunCancel, KilledRunLeavesNoDaemons) {
  Sandbox sb;
  const std::string marker = "VRK_E2E_KILL9_MARK=" + sb.root();
  sb.setEnv("VRK_E2E_KILL9_MARK", sb.root());
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: daemons\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: spawn\n"
           "        steps:\n"
           "          - name: three daemons\n"
           "            run: |\n"
           "              for i in 1 2 3; do setsid sleep 1000 > /dev/null 2>&1 < /dev/null & done\n"
           "              sh -c 'sleep 1000' &\n"
           "              touch ../started\n"
           "              wait\n");
  const RunResult r = runAndSignal(sb, "KILL", false);
  ASSERT_EQ(statusOf(r), 137) << Describe(r);
  const std::vector<int> left = SurvivorsWith(marker, std::chrono::seconds(3));
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// The one record a sandbox's runs left, parsed (the test runs a single build).
json onlyRecord(const Sandbox& sb) {
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(sb.path(".mirvek-ci/builds"))) {
    if (e.path().extension() == ".json") records.push_back(e.path());
  }
  EXPECT_EQ(records.size(), 1u);
  if (records.empty()) return json();
  return json::parse(sb.read(".mirvek-ci/builds/" + records.front().filename().string()));
}

// Polls `probe` every 50 ms for up to `limit`.
template <class Probe>
bool waitFor(Probe probe, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (probe()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return probe();
}

// A run killed with SIGKILL cannot settle its record; the next command that reads records sees
// that nobody holds the run's lock any more and settles it, nodes included.
TEST(RunCancel, KilledRunIsSettledByTheNextReader) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: killed\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: main\n"
           "        steps:\n"
           "          - name: nap\n"
           "            run: touch ../started; sleep 100\n"
           "          - name: after\n"
           "            run: echo after\n");
  const RunResult r = runAndSignal(sb, "KILL", false);
  ASSERT_EQ(statusOf(r), 137) << Describe(r);
  EXPECT_EQ(onlyRecord(sb)["status"], "running") << "the kill left nothing to repair";

  const RunResult history = sb.run({"history"});
  ASSERT_EQ(history.status, 0) << Describe(history);
  EXPECT_NE(history.out.find("cancelled"), std::string::npos) << history.out;
  EXPECT_EQ(history.out.find("running"), std::string::npos) << history.out;
  const json rec = onlyRecord(sb);
  EXPECT_EQ(rec["status"], "cancelled");
  EXPECT_EQ(rec["error"], "Run was interrupted: the process running it ended.");
  EXPECT_TRUE(rec.contains("finished_at"));
  const json& job = rec["stages"][0]["jobs"][0];
  EXPECT_EQ(rec["stages"][0]["status"], "cancelled");
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_EQ(job["steps"][0]["status"], "cancelled");
  EXPECT_TRUE(job["steps"][0].contains("finished_at")) << job["steps"][0].dump();
  EXPECT_EQ(job["steps"][1]["status"], "skipped");

  const RunResult status = sb.run({"status"});
  EXPECT_NE(status.out.find("Latest status: cancelled"), std::string::npos) << status.out;
  const RunResult show = sb.run({"build", "show", "latest"});
  EXPECT_NE(show.out.find("Run was interrupted: the process running it ended."), std::string::npos)
      << show.out;
  // The run's lock and its temporary files went with the repair. (The pipeline's own lock file
  // stays by design: it is never removed, only let go of, and the kill let go of it.)
  for (const auto& e : fs::recursive_directory_iterator(sb.path(".mirvek-ci"))) {
    const std::string name = e.path().filename().string();
    if (e.path() == fs::path(sb.path(".mirvek-ci/pipeline.lock"))) continue;
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << e.path();
    EXPECT_NE(e.path().extension(), ".lock") << e.path();
  }
}

// A reader that goes away early (`| head -1`) stops the printing, not the run: every step runs,
// the record says how the run ended and vrk's exit status is the run's outcome.
TEST(RunCancel, ClosedOutputKeepsTheRunGoing) {
  Sandbox sb;
  std::string yaml =
      "schema: mirvek/v1\nname: piped\nstages:\n  - name: build\n    jobs:\n      - name: main\n"
      "        steps:\n";
  for (int i = 0; i < 4; ++i) {
    yaml += "          - name: s" + std::to_string(i) + "\n            run: seq 1 20000; sleep 0.1\n";
  }
  yaml += "          - name: last\n            run: touch ../finished\n";
  sb.write("mirvek-ci.yaml", yaml);
  const RunResult r =
      sb.exec({"/bin/sh", "-c", "{ \"$0\" run; echo $? > ../rc; } | head -1", VrkBinary()},
              std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << Describe(r);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(fs::exists(sb.root() + "/finished")) << "the run stopped with its output";
  EXPECT_EQ(sb.read("../rc"), "0\n");
  EXPECT_EQ(onlyRecord(sb)["status"], "success");
}

// The next run sweeps what killed runs left (their lock files, temporary record and snapshot
// files, steps' outputs files), and never the files of a run that is still going.
TEST(RunCancel, NextRunSweepsLeftoversButNotALiveRunsFiles) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\nname: sweep\nstages:\n  - name: build\n    jobs:\n"
           "      - name: main\n        steps:\n"
           "          - name: nap\n"
           "            run: if [ ! -e ../started ]; then touch ../started; sleep 100; fi\n");
  // A live run, holding its lock and its step's outputs file.
  const RunResult live = sb.exec(
      {"/bin/sh", "-c", "\"$0\" run > live.out 2>&1 & echo $!", VrkBinary()});
  ASSERT_EQ(live.status, 0) << Describe(live);
  const int livePid = std::stoi(live.out);
  ASSERT_TRUE(waitFor([&] { return fs::exists(sb.root() + "/started"); }));
  const json liveRec = onlyRecord(sb);
  const std::string liveID = liveRec["build_id"];
  std::vector<std::string> liveOutputs;
  for (const auto& e : fs::directory_iterator(sb.path(".mirvek-ci/tmp"))) {
    liveOutputs.push_back(e.path().string());
  }
  ASSERT_FALSE(liveOutputs.empty());
  // What a run killed before its first save leaves.
  const std::string dead = "20200101-000000.000000001";
  sb.write(".mirvek-ci/builds/" + dead + ".lock", "");
  sb.write(".mirvek-ci/snapshots/." + dead + ".json.tmp-Ab12Cd", "{");
  sb.write(".mirvek-ci/tmp/vrk-output-99", "");

  // The live run holds the pipeline: the next one is refused, naming it, after its sweep.
  const RunResult next = sb.run({"run"}, std::chrono::seconds(60));
  EXPECT_EQ(next.status, 1) << Describe(next);
  EXPECT_NE(next.err.find("a run is already queued or running for this pipeline (build " + liveID + ")"),
            std::string::npos)
      << Describe(next);
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci/builds/" + dead + ".lock")));
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci/snapshots/." + dead + ".json.tmp-Ab12Cd")));
  EXPECT_FALSE(fs::exists(sb.path(".mirvek-ci/tmp/vrk-output-99")));
  for (const std::string& f : liveOutputs) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(sb.path(".mirvek-ci/builds/" + liveID + ".lock")));
  EXPECT_EQ(BuildRecord(sb, liveID)["status"], "running");

  ::kill(livePid, SIGTERM);
  EXPECT_TRUE(waitFor([&] { return BuildRecord(sb, liveID)["status"] == "cancelled"; }));
}

// With one job at a time, a step's output is on the console while the step still runs.
TEST(RunConsole, OutputAppearsAsItComes) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: live\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: one\n"
           "        steps:\n"
           "          - name: talk\n"
           "            run: echo first line; touch ../started; sleep 3; echo second line\n");
  const RunResult r = sb.exec(
      {"/bin/sh", "-c",
       "\"$0\" run > run.out 2>&1 & pid=$!; i=0; "
       "while [ ! -e ../started ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; "
       "sleep 0.3; cp run.out during.out; wait $pid; echo status=$?",
       VrkBinary()},
      std::chrono::seconds(30));
  ASSERT_EQ(r.out, "status=0\n") << Describe(r);
  const std::string during = sb.read("during.out");
  EXPECT_NE(during.find("> Step: talk\n"), std::string::npos) << during;
  EXPECT_NE(during.find("first line\n"), std::string::npos) << during;
  EXPECT_EQ(during.find("second line"), std::string::npos) << during;
  const std::string out = sb.read("run.out");
  EXPECT_EQ(out.compare(0, during.size(), during), 0);
  EXPECT_NE(out.find("second line\n"), std::string::npos);
}

// On a terminal: the status line names the running job and step, result lines are coloured; the
// log keeps the plain text, and NO_COLOR turns both off.
TEST(RunConsole, TerminalShowsStatusAndColourButTheLogStaysPlain) {
  Sandbox sb;
  sb.write("mirvek-ci.yaml",
           "schema: mirvek/v1\n"
           "name: tty\n"
           "stages:\n"
           "  - name: build\n"
           "    jobs:\n"
           "      - name: compile\n"
           "        steps:\n"
           "          - name: wait a bit\n"
           "            run: sleep 0.6; echo compiled\n");
  for (bool noColour : {false, true}) {
    SCOPED_TRACE(noColour ? "NO_COLOR" : "colour");
    sb.setEnv("TERM", "xterm");
    sb.setEnv("NO_COLOR", noColour ? "1" : "");
    // script gives vrk a terminal for both standard output and standard error.
    const RunResult r = sb.exec({"/usr/bin/script", "-qec", VrkBinary() + " run", "/dev/null"},
                                std::chrono::seconds(30));
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string id = LineValue(r.out, "Build ID");
    const std::string log = sb.read(".mirvek-ci/logs/" + id.substr(0, id.find('\r')) + ".log");
    EXPECT_EQ(log.find('\x1b'), std::string::npos) << log;
    EXPECT_EQ(log.find("Running:"), std::string::npos) << log;
    if (noColour) {
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("Running: compile > wait a bit ("), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\x1b[32mBuild succeeded: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\x1b[32m< Step completed in "), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace vrk::e2e
