// Ending a run from outside: Ctrl-C, SIGTERM and SIGHUP cancel it cleanly (record settled, held
// output written, nothing left running), a second signal ends it at once, and a `kill -9` still
// leaves nothing the steps started. Also what a person watching the run sees: output as it comes,
// and on a terminal the status line and coloured result lines, none of which reach the log.
#include <signal.h>

#include <filesystem>
#include <string>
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
