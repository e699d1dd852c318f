// Managed runs as a client of `vrk serve` sees them: a run started over the API goes on in the
// background with its record and node logs, a cancel or a stop of the server ends every process
// it started and settles the record, a killed server's run is repaired at the next start, and the
// server stays whole under bad input and many requests at once.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "e2e/harness.h"
#include "e2e/server_harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs are driven through a real server process over HTTP and then checked from two sides: the
// JSON replies, and the records and logs on disk under the pipeline's .mirvek-ci folder. Tests
// that end a run early share the pipeline below. Its first step starts one sleep in a session of
// its own and one under nested shells, then creates the file "started" and waits; a test has to
// see that file before it cancels, stops or kills. The second step must never be reached. Leftover
// processes are found by an environment variable set on the sandbox.
const char* kTreePipeline =
    "schema: mirvek/v1\n"
    "stages:\n"
    "  - name: build\n"
    "    jobs:\n"
    "      - name: nap\n"
    "        steps:\n"
    "          - name: tree\n"
    "            run: |\n"
    "              setsid sleep 1000 > /dev/null 2>&1 < /dev/null &\n"
    "              sh -c 'sh -c \"sleep 100\"' &\n"
    "              touch started\n"
    "              wait\n"
    "          - name: never\n"
    "            run: echo never\n";

TEST(ServeRuns, ARunGoesOnInTheBackgroundWithItsRecordAndNodeLogs) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  // The name "Two Jobs" becomes the id "two-jobs" used in the paths below. Step a prints the
  // secret on purpose and step b prints colour codes, so masking and stripping both have something
  // to act on.
  const fs::path dir = createPipeline(srv, sb, "Two Jobs",
                                      "schema: mirvek/v1\n"
                                      "parameters:\n"
                                      "  - name: api_token\n"
                                      "    secret: true\n"
                                      "stages:\n"
                                      "  - name: build\n"
                                      "    jobs:\n"
                                      "      - name: one\n"
                                      "        steps:\n"
                                      "          - name: a\n"
                                      "            run: echo token=${params.api_token}\n"
                                      "          - name: b\n"
                                      "            run: printf 'b\\033[1;32mee\\033[0m\\n'\n"
                                      "      - name: two\n"
                                      "        steps:\n"
                                      "          - name: c\n"
                                      "            run: echo sea\n"
                                      "          - name: d\n"
                                      "            run: echo dee\n");
  const std::string build = startRun(srv, "two-jobs", R"({"params":{"api_token":"hunter2-secret"}})");
  ASSERT_FALSE(build.empty());
  json rec = waitTerminal(srv, "two-jobs", build);
  ASSERT_EQ(rec["status"], "success") << rec.dump(2);
  EXPECT_EQ(rec["nodeLogsVersion"], 1);

  const fs::path nodes = dir / ".mirvek-ci" / "logs" / "nodes" / build;
  // A set is used so that two nodes sharing one log file would make the count too small.
  std::set<std::string> refs;
  for (const auto& stage : rec["stages"]) {
    refs.insert(stage["logFile"].get<std::string>());
    for (const auto& job : stage["jobs"]) {
      refs.insert(job["logFile"].get<std::string>());
      for (const auto& step : job["steps"]) refs.insert(step["logFile"].get<std::string>());
    }
  }
  // One stage, two jobs and four steps give 1 + 2 + 4 = 7.
  EXPECT_EQ(refs.size(), 7u);
  // One log per node, and beside each step's log the times of its lines.
  std::map<std::string, int> kinds;
  // A times file is named after the whole log name, as in x.log.times, and extension() takes only
  // the last suffix, so it counts as ".times".
  for (const auto& e : fs::directory_iterator(nodes)) ++kinds[e.path().extension().string()];
  EXPECT_EQ(kinds, (std::map<std::string, int>{{".log", 7}, {".times", 4}}));
  const std::string stepLog = ReadText(nodes / "stage-000-job-000-step-000.log");
  EXPECT_TRUE(stepLog.starts_with("Starting step: a\nWorking directory: ")) << stepLog;
  EXPECT_NE(stepLog.find("token=***"), std::string::npos) << stepLog;
  EXPECT_NE(stepLog.find("< Step completed in "), std::string::npos) << stepLog;
  const std::string runLog = ReadText(dir / ".mirvek-ci" / "logs" / (build + ".log"));
  // The step echoed the secret, so it must be masked in each place that keeps text: the node log,
  // the run log and the record.
  for (const std::string& text : {stepLog, runLog, rec.dump()}) {
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
  }
  EXPECT_NE(runLog.find("Build succeeded: " + build), std::string::npos) << runLog;
  // A tool's colours stay in its node log; the run log is plain text.
  EXPECT_NE(ReadText(nodes / "stage-000-job-000-step-001.log").find("b\x1b[1;32mee\x1b[0m\n"),
            std::string::npos);
  // The colour codes sit between "b" and "ee"; once they are removed the letters join up as "bee".
  EXPECT_NE(runLog.find("bee\n"), std::string::npos) << runLog;
  EXPECT_EQ(runLog.find('\x1b'), std::string::npos) << runLog;
  // The endpoint gives them only to a reader that asks.
  const std::string bLog = "/api/projects/demo/pipelines/two-jobs/runs/" + build +
                           "/logs?nodeId=stage-000-job-000-step-001";
  // With no ansi value the reply is the same as with ansi=0: plain text.
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "bee\n"}, {"&ansi=0", "bee\n"}, {"&ansi=1", "b\x1b[1;32mee\x1b[0m\n"}}) {
    HttpReply r = srv.Get(bLog + query);
    ASSERT_EQ(r.status, 200) << query << r.body;
    EXPECT_NE(r.json()["data"]["content"].get<std::string>().find(want), std::string::npos)
        << query << r.body;
  }
  EXPECT_EQ(srv.Get(bLog + "&ansi=yes").status, 400);
  // "Raw log": the same text alone, as a file to save under a name made of the ids.
  for (const auto& [query, want] : std::vector<std::pair<std::string, std::string>>{
           {"&download=1", "bee\n"}, {"&download=1&ansi=1", "b\x1b[1;32mee\x1b[0m\n"}}) {
    HttpReply raw = srv.Get(bLog + query);
    ASSERT_EQ(raw.status, 200) << query << raw.body;
    EXPECT_EQ(raw.headers["Content-Type"], "text/plain; charset=utf-8") << query;
    // The file name joins the build id and the node id, so logs saved from different runs or steps
    // do not overwrite each other.
    const std::string name = build + "-stage-000-job-000-step-001.log";
    EXPECT_EQ(raw.headers["Content-Disposition"],
              "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name);
    EXPECT_TRUE(raw.body.starts_with("Starting step: b\n")) << raw.body;
    EXPECT_NE(raw.body.find(want), std::string::npos) << query << raw.body;
    // The download must match the JSON content for the same ansi choice, byte for byte. The query
    // is mapped to its counterpart without download: "&download=1" is compared with the plain
    // reply, and the other with "&ansi=1".
    EXPECT_EQ(raw.body, srv.Get(bLog + (query.find("ansi") != std::string::npos ? "&ansi=1" : ""))
                            .json()["data"]["content"]
                            .get<std::string>());
  }
  EXPECT_EQ(srv.Get(bLog + "&download=yes").status, 400);
  // A limited first piece stops after its last whole line and says more is held back; the rest
  // follows from its nextOffset.
  const json all = srv.Get(bLog + "&offset=0").json()["data"];
  // "Starting step: b" and its newline take 17 bytes, so a limit of 20 ends inside the next line
  // and the piece is cut back to 17.
  const json first = srv.Get(bLog + "&offset=0&limit=20").json()["data"];
  EXPECT_EQ(first["content"], "Starting step: b\n") << first.dump();
  EXPECT_EQ(first["more"], true);
  // The offset is taken from the reply and handed back unchanged. The two pieces joined must equal
  // the full text, with no byte lost or sent twice.
  const json rest =
      srv.Get(bLog + "&offset=" + std::to_string(first["nextOffset"].get<uint64_t>())).json()["data"];
  EXPECT_FALSE(rest.contains("more"));
  EXPECT_EQ(first["content"].get<std::string>() + rest["content"].get<std::string>(),
            all["content"].get<std::string>());
  // A limit larger than the log holds nothing back, so "more" is left out rather than sent as
  // false.
  EXPECT_FALSE(srv.Get(bLog + "&offset=0&limit=1000000").json()["data"].contains("more"));
  // A limit needs an offset beside it and must be a number above zero; anything else is refused
  // rather than ignored.
  for (const std::string bad : {"&limit=20", "&offset=0&limit=0", "&offset=0&limit=x"}) {
    EXPECT_EQ(srv.Get(bLog + bad).status, 400) << bad;
  }

  // The node log endpoint: one step, the whole run, and an unknown node.
  HttpReply one = srv.Get("/api/projects/demo/pipelines/two-jobs/runs/" + build +
                          "/logs?nodeId=stage-000-job-001-step-001");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.json()["data"]["nodeType"], "step");
  EXPECT_NE(one.json()["data"]["content"].get<std::string>().find("dee"), std::string::npos);
  EXPECT_EQ(one.json()["data"]["complete"], true);
  HttpReply whole = srv.Get("/api/projects/demo/pipelines/two-jobs/runs/" + build + "/logs");
  EXPECT_EQ(whole.json()["data"]["scope"], "run");
  // A node id that climbs out of the folder gets the plain "node_not_found" answer, which tells
  // nothing about files elsewhere.
  HttpReply unknown = srv.Get("/api/projects/demo/pipelines/two-jobs/runs/" + build +
                              "/logs?nodeId=../x");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"]["code"], "node_not_found");
}

// Each line of a step's output is noted with the time it began to arrive; a reader asks for the
// times with times=1 and gets them by line of the content it was sent.
TEST(ServeRuns, NodeLogLinesCarryTheTimeTheyArrived) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  const fs::path dir = createPipeline(srv, sb, "Slow",
                                      "schema: mirvek/v1\n"
                                      "stages:\n"
                                      "  - name: s\n"
                                      "    jobs:\n"
                                      "      - name: j\n"
                                      "        steps:\n"
                                      "          - name: two lines\n"
                                      "            run: echo first; sleep 0.5; echo second\n");
  const std::string build = startRun(srv, "slow", "{}");
  ASSERT_FALSE(build.empty());
  // The log and its times are compared only after the run has ended, so neither can grow between
  // the requests.
  ASSERT_EQ(waitTerminal(srv, "slow", build)["status"], "success");
  const std::string node = "stage-000-job-000-step-000";
  const fs::path log = dir / ".mirvek-ci" / "logs" / "nodes" / build / (node + ".log");
  ASSERT_TRUE(fs::exists(fs::path(log.string() + ".times")));
  const std::string url =
      "/api/projects/demo/pipelines/slow/runs/" + build + "/logs?nodeId=" + node + "&times=1";

  // The whole log: the header's lines have no time; "first" and "second" have theirs.
  json whole = srv.Get(url).json()["data"];
  // The times refer to lines by index, so the content is split the same way to turn an index back
  // into its text.
  std::vector<std::string> lines = vrk::Split(whole["content"].get<std::string>(), "\n");
  std::map<std::string, int64_t> at;
  // Each entry is a pair of line index and time. Keying by text works because "first" and "second"
  // each appear as a whole line of their own, and at() throws if an index points past the content.
  for (const auto& t : whole["times"]) at[lines.at(t[0].get<size_t>())] = t[1].get<int64_t>();
  ASSERT_TRUE(at.contains("first") && at.contains("second")) << whole.dump();
  // The step sleeps half a second between the lines, about 500 in milliseconds. The lower bound
  // allows for some jitter and the upper one for a slow machine.
  EXPECT_GE(at["second"] - at["first"], 400);
  EXPECT_LT(at["second"] - at["first"], 5000);

  // From an offset, lines are counted from the start of what is sent.
  const size_t second = ReadText(log).find("second\n");
  json tail = srv.Get(url + "&offset=" + std::to_string(second)).json()["data"];
  EXPECT_TRUE(tail["content"].get<std::string>().starts_with("second\n")) << tail.dump();
  // "second", then the step's own closing line.
  ASSERT_EQ(tail["times"].size(), 2u) << tail.dump();
  // The line number starts again at 0 because "second" is now the first line sent, but its time is
  // the one given with the whole log.
  EXPECT_EQ(tail["times"][0][0], 0);
  EXPECT_EQ(tail["times"][0][1], at["second"]);
  // Without the query the reply is as it was.
  EXPECT_FALSE(srv.Get("/api/projects/demo/pipelines/slow/runs/" + build + "/logs?nodeId=" + node)
                   .json()["data"]
                   .contains("times"));
  // This makes the query times=1x, which is refused rather than read as 1.
  EXPECT_EQ(srv.Get(url + "x").status, 400);
}

// A step's log read again and again while the step writes it: every reply is whole JSON, says
// the run is not complete, and holds a prefix of what the log finally holds.
TEST(ServeRuns, ANodeLogReadWhileItIsWrittenIsNeverTorn) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  createPipeline(srv, sb, "chatty",
                 "schema: mirvek/v1\n"
                 "stages:\n"
                 "  - name: build\n"
                 "    jobs:\n"
                 "      - name: talk\n"
                 "        steps:\n"
                 "          - name: lines\n"
                 "            run: |\n"
                 "              i=0\n"
                 "              while [ $i -lt 40 ]; do\n"
                 "                seq -f \"line $i-%g <&> \\\"q\\\" caf\u00e9\" 1 500\n"
                 "                i=$((i+1)); sleep 0.05\n"
                 "              done\n");
  // The step writes 40 batches of 500 lines with a pause of 0.05 seconds after each, so it lasts
  // at least two seconds. The lines hold quotes, angle brackets and a two-byte letter, which would
  // break the JSON or the text if a read were cut or escaped badly.
  const std::string build = startRun(srv, "chatty");
  ASSERT_FALSE(build.empty());
  const std::string url = "/api/projects/demo/pipelines/chatty/runs/" + build +
                          "/logs?nodeId=stage-000-job-000-step-000";
  std::vector<std::string> seen;
  int incomplete = 0;
  // The loop normally ends when the run is complete. The limit of 400 reads, 10 milliseconds
  // apart, keeps a stuck run from hanging the test.
  for (int i = 0; i < 400; ++i) {
    HttpReply r = srv.Get(url);
    ASSERT_EQ(r.status, 200) << r.body;
    // The same address gives a longer text each time, so a cached reply would show an old state of
    // the log.
    EXPECT_EQ(r.headers["Cache-Control"], "no-store");
    const json data = r.json()["data"];
    ASSERT_TRUE(data.is_object()) << r.body.substr(0, 200);
    seen.push_back(data["content"].get<std::string>());
    if (data["complete"] == true) break;
    ++incomplete;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The final text is fetched only after the run is terminal; otherwise the log could still grow
  // and the comparison below would prove little.
  ASSERT_EQ(waitTerminal(srv, "chatty", build)["status"], "success");
  // Without several reads of an unfinished log the prefix check would pass without testing
  // anything.
  EXPECT_GT(incomplete, 3) << "the run ended before the log could be read while it grew";
  const std::string final =
      srv.Get(url).json()["data"]["content"].get<std::string>();
  // The counter goes from 0 to 39 and each batch from 1 to 500, so this is the last line the step
  // prints.
  EXPECT_NE(final.find("line 39-500 <&> \"q\" caf\u00e9"), std::string::npos);
  for (const std::string& text : seen) {
    // On failure only the last 80 bytes are shown, since the text can be thousands of lines long.
    EXPECT_TRUE(final.starts_with(text)) << "not a prefix: ..." << text.substr(text.size() > 80 ? text.size() - 80 : 0);
  }
}

TEST(ServeRuns, CancelAndServerStopEndEveryProcessAndSettleTheRecord) {
  // Both ways of ending a run must leave the same result, so the same pipeline goes through each,
  // with a fresh sandbox and server every time.
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "server stop" : "cancel request");
    Sandbox sb;
    const std::string mark = byStop ? "VRK_E2E_SRV_STOP" : "VRK_E2E_SRV_CANCEL";
    // Child processes inherit the variable, so even the sleep that moved to its own session can be
    // found by it. The sandbox path as value keeps other sandboxes' processes out of the search.
    // It has to be set before the server starts.
    sb.setEnv(mark, sb.root());
    ServerProcess srv(sb);
    ASSERT_TRUE(srv.up()) << srv.err();
    const fs::path dir = createPipeline(srv, sb, "nap", kTreePipeline);
    const std::string build = startRun(srv, "nap");
    // The step touches the file after it has put both sleeps in the background, so from here there
    // is a process tree to end.
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir / "started"); })) << srv.err();

    if (byStop) {
      const auto t0 = std::chrono::steady_clock::now();
      srv.Signal(SIGTERM);
      EXPECT_EQ(srv.Wait(std::chrono::seconds(15)), 0) << srv.err();
      // The wait above allows 15 seconds so that a slow stop is still reported with its exit
      // status, but a stop is expected within 5. The sleeps would last 100 and 1000 seconds if
      // left alone.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
      // The server is gone and cannot be asked, so the record is read from disk; it must have been
      // settled before the process exited.
      const json rec = json::parse(ReadText(dir / ".mirvek-ci" / "builds" / (build + ".json")));
      EXPECT_EQ(rec["status"], "cancelled");
      EXPECT_EQ(rec["error"], "Run cancelled.");
      EXPECT_NE(ReadText(sb.root() + "/appdata/logs/ui-server.log").find("event=server stopped"),
                std::string::npos);
    } else {
      // The 202 only says the request was taken. The record is settled later, hence the wait for a
      // terminal state.
      HttpReply c = srv.Post("/api/projects/demo/pipelines/nap/runs/" + build + "/cancel");
      EXPECT_EQ(c.status, 202) << c.body;
      EXPECT_EQ(c.json()["data"]["cancelRequested"], true);
      const json rec = waitTerminal(srv, "nap", build);
      EXPECT_EQ(rec["status"], "cancelled");
      EXPECT_EQ(rec["error"], "Run cancelled.");
      const auto& steps = rec["stages"][0]["jobs"][0]["steps"];
      // The step that was running is cancelled; the one after it never began and is skipped.
      EXPECT_EQ(steps[0]["status"], "cancelled");
      EXPECT_EQ(steps[1]["status"], "skipped");
      // Cancelling a run that has already ended gets the same reply, so a client may safely send
      // the request twice.
      HttpReply again = srv.Post("/api/projects/demo/pipelines/nap/runs/" + build + "/cancel");
      EXPECT_EQ(again.status, 202);
      EXPECT_EQ(again.json()["data"]["cancelRequested"], true);
      // The pipeline is free for the next run.
      const std::string next = startRun(srv, "nap");
      ASSERT_FALSE(next.empty());
      // This cancel comes right after the start, without waiting for the "started" file, so it may
      // arrive before the step has done anything.
      EXPECT_EQ(srv.Post("/api/projects/demo/pipelines/nap/runs/" + next + "/cancel").status, 202);
      EXPECT_EQ(waitTerminal(srv, "nap", next)["status"], "cancelled");
    }
    // The server itself carries the mark too; only what the steps started counts.
    std::vector<int> left;
    // Processes may need a moment to disappear, so the search is repeated for up to three seconds.
    // The list is cleared on each try and ends up holding what the last one found.
    Eventually(
        [&] {
          left.clear();
          for (int pid : ProcessesWith(mark + "=" + sb.root())) {
            if (pid != srv.pid()) left.push_back(pid);
          }
          return left.empty();
        },
        std::chrono::seconds(3));
    EXPECT_TRUE(left.empty()) << left.size() << " processes left";
    // If the check failed, the leftovers are ended here so that they do not sleep on after the
    // test.
    KillAll(left);
  }
}

TEST(ServeRuns, AKilledServersRunIsRepairedAtTheNextStart) {
  Sandbox sb;
  sb.setEnv("VRK_E2E_SRV_KILL9", sb.root());
  // These outlive the inner block because the second server has to find the same folder, run and
  // port.
  fs::path dir;
  std::string build;
  // The port is chosen once and given to both servers, so the restart has to take over the address
  // the first one used.
  const int port = FreePort();
  int keepAlive = -1;
  {
    ServerProcess srv(sb, {}, port);
    ASSERT_TRUE(srv.up()) << srv.err();
    dir = createPipeline(srv, sb, "nap", kTreePipeline);
    build = startRun(srv, "nap");
    ASSERT_TRUE(Eventually([&] { return fs::exists(dir / "started"); }));
    // A browser keeps its connection open; the restart must not wait for it to close.
    keepAlive = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(keepAlive, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string get = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nConnection: keep-alive\r\n\r\n";
    ASSERT_EQ(::write(keepAlive, get.data(), get.size()), static_cast<ssize_t>(get.size()));
    char buf[512];
    // Reading the reply proves that the server accepted this connection, so it is truly open when
    // the server is killed.
    ASSERT_GT(::read(keepAlive, buf, sizeof buf), 0);
    srv.Signal(SIGKILL);
    // A process ended by a signal is reported as 128 plus the signal number: 128 + 9 = 137.
    EXPECT_EQ(srv.Wait(std::chrono::seconds(5)), 128 + SIGKILL);
  }
  // The server had no chance to clean up, yet the step's processes must be gone before a second
  // server exists to end them.
  EXPECT_TRUE(SurvivorsWith("VRK_E2E_SRV_KILL9=" + sb.root(), std::chrono::seconds(3)).empty());
  const fs::path recPath = dir / ".mirvek-ci" / "builds" / (build + ".json");
  // Nothing could write the end of the run, so the record still says "running". This is the state
  // the next start has to repair.
  EXPECT_EQ(json::parse(ReadText(recPath))["status"], "running");

  // The client's socket is still open while this server starts, and is closed only afterwards.
  ServerProcess again(sb, {}, port);
  ::close(keepAlive);
  ASSERT_TRUE(again.up()) << again.err();
  // The record is read as soon as the server is up, with no polling, so the repair has to be
  // finished by then.
  const json rec = json::parse(ReadText(recPath));
  EXPECT_EQ(rec["status"], "cancelled");
  EXPECT_EQ(rec["error"], "Run was interrupted: the process running it ended.");
  EXPECT_TRUE(rec.contains("finished_at"));
  EXPECT_NE(ReadText(sb.root() + "/appdata/logs/ui-server.log")
                .find("event=running runs reconciled count=\"1\""),
            std::string::npos);
  // The registries are whole and no temporary file is left anywhere.
  EXPECT_EQ(again.Get("/api/projects").json()["data"]["projects"].size(), 1u);
  EXPECT_EQ(again.Get("/api/projects/demo/pipelines").json()["data"]["pipelines"].size(), 1u);
  for (const auto& e : fs::recursive_directory_iterator(sb.root())) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

TEST(ServeRuns, BadInputAndManyRequestsLeaveTheServerWhole) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  createPipeline(srv, sb, "nap", kTreePipeline);
  // The run stays active through the whole test; the delete refusal and the parallel requests
  // below rely on that.
  const std::string build = startRun(srv, "nap");

  // Identifiers that try to leave their folder or break the path never reach a file.
  const std::string longId(10000, 'a');
  // The encoded forms stand for a slash, a backslash, a zero byte and an accented letter, so the
  // check has to hold for the decoded id as well as the raw one.
  for (const std::string& id : {std::string(".."), std::string("..%2f..%2fetc"),
                                std::string("%2e%2e"), std::string("a%5cb"), std::string("x%00y"),
                                std::string("%C3%A9t%C3%A9"), longId}) {
    // Each id takes the place of the project, the pipeline and the run in turn, since each of them
    // is looked up separately.
    for (const std::string& path :
         {"/api/projects/" + id, "/api/projects/demo/pipelines/" + id,
          "/api/projects/demo/pipelines/" + id + "/yaml",
          "/api/projects/demo/pipelines/nap/runs/" + id,
          "/api/projects/demo/pipelines/nap/runs/" + id + "/logs"}) {
      HttpReply r = srv.Get(path);
      // 414: a request line longer than the server reads at all.
      EXPECT_TRUE(r.status == 400 || r.status == 404 || (id == longId && r.status == 414))
          << path.substr(0, 80) << " " << r.status;
    }
  }
  // Node ids and deletions of runs that try the same.
  for (const std::string& node : {std::string("..%2fx"), std::string("a%2fb"), std::string("a%5cb"),
                                  std::string("x%00y"), std::string("..")}) {
    // Here the id is a query value, so a decoded slash does not change the route and every case
    // must give the same error.
    HttpReply r = srv.Get("/api/projects/demo/pipelines/nap/runs/" + build + "/logs?nodeId=" + node);
    EXPECT_EQ(r.status, 400) << node;
    EXPECT_EQ(r.json()["error"]["code"], "node_not_found") << node << " " << r.body;
  }
  // (A decoded "/" makes more path segments: no such route.)
  for (const std::string& id : {std::string(".."), std::string("a%5cb"), std::string("..%2f..")}) {
    HttpReply r = srv.Delete("/api/projects/demo/pipelines/nap/runs/" + id);
    EXPECT_TRUE(r.status == 400 || r.status == 404) << id << " " << r.body;
  }
  // The run's record must still be there after all the attempted deletions.
  EXPECT_TRUE(fs::exists(fs::path(sb.root()) / "workspace/demo/pipelines/nap/.mirvek-ci/builds" /
                         (build + ".json")));
  // This id is valid, but the run is still going, so deleting it is refused.
  HttpReply active = srv.Delete("/api/projects/demo/pipelines/nap/runs/" + build);
  EXPECT_EQ(active.json()["error"]["message"], "run is active; cancel it first");

  // The bodies are broken JSON, an array instead of an object, or fields of the wrong type. Each
  // must end in a 400 with a JSON error.
  struct BadBody {
    const char* method;
    std::string path;
    std::string body;
  } bodies[] = {
      {"POST", "/api/projects", "{"},
      {"POST", "/api/projects", "[1,2]"},
      {"POST", "/api/projects", R"({"name":5})"},
      {"PATCH", "/api/projects/demo", R"({"description":7})"},
      {"POST", "/api/projects/demo/pipelines", R"({"name":null})"},
      {"POST", "/api/projects/demo/pipelines/nap/yaml", R"({"yaml":["x"]})"},
      {"POST", "/api/migrations/analyze", R"({"sourceSystem":1,"content":2})"},
  };
  for (const BadBody& b : bodies) {
    HttpReply r = srv.Send(b.method, b.path, b.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 400) << b.method << " " << b.path << " " << b.body << " -> " << r.body;
    EXPECT_EQ(r.json()["ok"], false);
  }

  // 200 requests at once while the run is active.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  const char* paths[] = {"/api/health", "/api/projects", "/api/projects/demo",
                         "/api/projects/demo/pipelines", "/api/projects/demo/pipelines/nap"};
  for (int i = 0; i < 200; ++i) {
    // The index is captured by value because the loop changes it while threads run. The other
    // names are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      // Successes are counted in an atomic and checked once after the joins: 200 requests over 5
      // paths, 40 for each.
      if (srv.Get(paths[i % 5]).status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);

  // A corrupt registry fails every project request and is never overwritten.
  const std::string registry = sb.root() + "/appdata/projects.json";
  { std::ofstream(registry) << "{ not json"; }
  for (const char* path : {"/api/projects", "/api/projects/demo"}) {
    HttpReply r = srv.Get(path);
    EXPECT_EQ(r.status, 400) << path << " " << r.body;
  }
  // Creating a project would normally write the registry, so this is the request that could
  // replace the damaged file; the bytes are compared next.
  EXPECT_EQ(srv.Post("/api/projects", R"({"name":"other"})").status, 400);
  EXPECT_EQ(ReadText(registry), "{ not json");
}

TEST(ServeRuns, AProjectFolderDeletedWhileServingDisappears) {
  Sandbox sb;
  ServerProcess srv(sb);
  ASSERT_TRUE(srv.up()) << srv.err();
  ASSERT_EQ(srv.Post("/api/projects", R"({"name":"gone"})").status, 200);
  ASSERT_EQ(srv.Post("/api/projects", R"({"name":"kept"})").status, 200);
  // The folder is removed directly on disk, without the API, so the server has to notice by
  // itself.
  fs::remove_all(fs::path(sb.root()) / "workspace" / "gone");
  json list = srv.Get("/api/projects").json()["data"]["projects"];
  ASSERT_EQ(list.size(), 1u);
  // Only the project whose folder is gone is dropped; the other keeps its entry.
  EXPECT_EQ(list[0]["id"], "kept");
  EXPECT_EQ(srv.Get("/api/projects/gone").status, 400);
  // Dropping the entry must leave something in the backups folder. is_empty throws when the folder
  // does not exist, so that case fails the test too.
  EXPECT_FALSE(fs::is_empty(fs::path(sb.root()) / "appdata" / "backups"));
}

}  // namespace
}  // namespace vrk::e2e
