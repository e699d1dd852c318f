// The server's frame as a client sees it: start lines, the event log, the envelope and method
// rules, the plain 404, the server-log endpoint, refusals of what another site could send, and
// the stop on a signal.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "e2e/server_harness.h"

namespace vrk::e2e {
namespace {

// Holds a listening socket on 127.0.0.1:port for the test's lifetime (-1 when the port was taken).
struct PortHolder {
  int fd = -1;
  // Binds to loopback only, and listens without ever accepting: holding the address is enough to
  // make another bind to it fail.
  explicit PortHolder(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      // Forgets the closed descriptor, so the destructor does not close a number that may by then
      // belong to something else.
      fd = -1;
    }
  }
  ~PortHolder() {
    if (fd >= 0) ::close(fd);
  }
};

// The order matters: the requests made here, the refused ones included, leave events in the log,
// which is read only after the server has exited and written its last line.
TEST(ServeFrame, StartsAnswersTheFrameRoutesAndStopsOnASignal) {
  Sandbox sb;
  ServerProcess srv(sb, {"--open"});
  ASSERT_TRUE(srv.up()) << srv.err();
  const std::string url = "http://127.0.0.1:" + std::to_string(srv.port());
  const std::string logPath = sb.root() + "/appdata/logs/ui-server.log";
  // Compares the whole output, so an extra or reordered start line fails too. The last line is the
  // one about the browser, with --open given.
  EXPECT_EQ(srv.out(), "Mirvek CI/CD Studio UI started\nURL: " + url + "\nServer log: " + logPath +
                           "\nOpen " + url + " in your browser.\n");

  HttpReply health = srv.Get("/api/health");
  EXPECT_EQ(health.body, "{\"ok\":true,\"data\":{\"status\":\"ok\"}}\n");
  EXPECT_EQ(health.headers["Content-Type"], "application/json");
  EXPECT_EQ(health.headers["Cache-Control"], "no-store");
  EXPECT_EQ(srv.Get("/api/version").json()["data"]["name"], "Mirvek CI/CD Studio");

  // A known route with the wrong method answers in the JSON envelope, while the unknown paths
  // below get a plain-text 404.
  HttpReply wrong = srv.Post("/api/health", "{}");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "{\"ok\":false,\"error\":{\"message\":\"Method not allowed.\"}}\n");

  for (const char* path : {"/index.html", "/api/nothing", "/api/projects/p/unknown"}) {
    HttpReply r = srv.Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
  }
  HttpReply index = srv.Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_NE(index.body.find("/app.js"), std::string::npos);
  EXPECT_EQ(srv.Get("/app.css").headers["Content-Type"], "text/css; charset=utf-8");
  EXPECT_EQ(srv.Get("/app.js").headers["Content-Type"], "application/javascript; charset=utf-8");
  // A browser accepts compressed replies; they still go out plain (compression only costs time on
  // a local connection).
  for (const char* path : {"/api/health", "/app.js"}) {
    HttpReply r = srv.Send("GET", path, "", {{"Accept-Encoding", "gzip, deflate, br"}});
    EXPECT_EQ(r.status, 200) << path;
    // count() tells a header that is absent from one that is present but empty.
    EXPECT_EQ(r.headers.count("Content-Encoding"), 0u) << path;
  }
  EXPECT_EQ(srv.Send("GET", "/api/health", "", {{"Accept-Encoding", "br"}}).body, health.body);

  // The event log's tail: the rules of the "tail" parameter.
  HttpReply tail = srv.Get("/api/server-log?tail=5000");
  ASSERT_EQ(tail.status, 200) << tail.body;
  auto data = tail.json()["data"];
  // A tail above the limit is lowered to 1000 and not refused.
  EXPECT_EQ(data["tail"], 1000);
  EXPECT_EQ(data["path"], logPath);
  ASSERT_FALSE(data["lines"].empty());
  // The log is new in this sandbox and still shorter than the tail asked for, so its first line is
  // the server's first event.
  EXPECT_NE(data["lines"][0].get<std::string>().find("event=server starting url=\"" + url + "\""),
            std::string::npos);
  EXPECT_EQ(srv.Get("/api/server-log?tail=2").json()["data"]["lines"].size(), 2u);
  // Leading digits are enough: "7x" reads as 7, while "abc" below has none and is refused, as are
  // 0 and -3, which are not positive.
  EXPECT_EQ(srv.Get("/api/server-log?tail=7x").json()["data"]["tail"], 7);
  for (const char* bad : {"0", "abc", "-3"}) {
    HttpReply r = srv.Get(std::string("/api/server-log?tail=") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.json()["error"]["message"], "tail must be a positive integer") << bad;
  }

  srv.Signal(SIGINT);
  EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0) << srv.err();
  const std::string log = ReadText(logPath);
  // The failure events rely on the bad requests above, and "server stopped" on the signal.
  // Dropping either part of the test would make this loop fail.
  for (const char* want : {"event=server starting", "event=server started",
                           "event=server-log started path=\"/api/server-log\"",
                           "event=server-log failed", "event=API errors", "event=server stopped"}) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

TEST(ServeFrame, RefusesRequestsAnotherSiteCouldMake) {
  Sandbox sb;
  ServerProcess srv(sb, {"--no-file-log"});
  ASSERT_TRUE(srv.up()) << srv.err();
  EXPECT_EQ(srv.out().find("Server log:"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sb.root() + "/appdata/logs/ui-server.log"));
  // Without a file the endpoint still answers, with nothing in it.
  auto empty = srv.Get("/api/server-log").json()["data"];
  // lines must be an empty list and text an empty string, so a client can read both without
  // checking whether a log file is in use.
  EXPECT_TRUE(empty["lines"].empty());
  EXPECT_EQ(empty["text"], "");

  // A Host the server accepts. The cases below that use it are therefore refused for their Origin,
  // content type or size, and not for the Host.
  const std::string own = "localhost:" + std::to_string(srv.port());
  // The first three cases are a foreign Host, a foreign Origin and a form content type, which a
  // browser can post to another site without asking first; each gets 403. The last two are bodies
  // of blanks, 2u << 20 = 2,097,152 bytes for a project and 5u << 20 = 5,242,880 for an analysis,
  // and get 413 for their size.
  struct Case {
    const char* method;
    const char* path;
    std::map<std::string, std::string> headers;
    std::string body;
    int status;
  } cases[] = {
      {"GET", "/api/health", {{"Host", "attacker.example:" + std::to_string(srv.port())}}, "", 403},
      {"POST", "/api/projects",
       {{"Host", own}, {"Origin", "http://attacker.example"}, {"Content-Type", "application/json"}},
       "{\"name\":\"x\"}", 403},
      {"POST", "/api/projects",
       {{"Host", own}, {"Content-Type", "application/x-www-form-urlencoded"}}, "name=x", 403},
      {"POST", "/api/projects", {{"Host", own}, {"Content-Type", "application/json"}},
       std::string(2u << 20, ' '), 413},
      {"POST", "/api/migrations/analyze", {{"Host", own}, {"Content-Type", "application/json"}},
       std::string(5u << 20, ' '), 413},
  };
  for (const Case& c : cases) {
    HttpReply r = srv.Send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // Even a request turned away this early is answered in the JSON envelope, so a client can
    // parse every refusal in this table the same way.
    EXPECT_EQ(r.json()["ok"], false) << r.body;
  }
  // Its own pages pass.
  HttpReply same = srv.Send("GET", "/api/health", "",
                            {{"Host", own}, {"Origin", "http://" + own}});
  // Here Origin names the same host and port as Host, which is what sets it apart from the refused
  // POST with a foreign Origin.
  EXPECT_EQ(same.status, 200);

  srv.Signal(SIGTERM);
  EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0) << srv.err();
}

TEST(ServeFrame, OptionAndPortErrors) {
  Sandbox sb;
  const std::string usage =
      "usage: vrk serve [--host 127.0.0.1] [--port 37687] [--open] [--debug] [--log-file path] "
      "[--no-file-log]";
  // A stray argument and an unknown option end alike: the usage line as the error, on the error
  // stream, with status 1. Asking for help succeeds and prints to standard output.
  for (std::vector<std::string> args : {std::vector<std::string>{"serve", "extra"},
                                        std::vector<std::string>{"serve", "--bogus"}}) {
    RunResult r = sb.run(args);
    EXPECT_EQ(r.status, 1) << Describe(r);
    EXPECT_EQ(r.err, "Error: " + usage + "\n") << Describe(r);
  }
  RunResult help = sb.run({"serve", "--help"});
  EXPECT_EQ(help.status, 0) << Describe(help);
  EXPECT_TRUE(help.out.starts_with("Usage:\n  vrk serve [--host 127.0.0.1]")) << Describe(help);

  const int port = FreePort();
  PortHolder held(port);
  // Another process could take the port between FreePort and the bind, and the check below would
  // then prove nothing about this holder.
  ASSERT_GE(held.fd, 0);
  RunResult busy = sb.run({"serve", "--port", std::to_string(port)});
  EXPECT_EQ(busy.status, 1) << Describe(busy);
  EXPECT_NE(busy.err.find("listen tcp 127.0.0.1:" + std::to_string(port) +
                          ": bind: address already in use"),
            std::string::npos)
      << Describe(busy);

  // Whoever holds the default port (this test, or anyone else), the server must not start there.
  PortHolder standard(37687);
  // Port 0 does not pick a free port here: the server falls back to its default, as the number in
  // the message shows. The time limit ends the wait if it starts after all.
  RunResult r = sb.run({"serve", "--port", "0"}, std::chrono::seconds(10));
  EXPECT_EQ(r.status, 1) << Describe(r);
  // On the default port the error suggests another port, whereas the explicit port above gets the
  // plain listen error.
  EXPECT_NE(r.err.find("Port 37687 is already in use. Try: vrk serve --port <another-port>"),
            std::string::npos)
      << Describe(r);
}

TEST(ServeFrame, EveryInterfacePrintsTheWarning) {
  Sandbox sb;
  ServerProcess srv(sb, {"--host", "0.0.0.0", "--no-file-log"});
  ASSERT_TRUE(srv.up()) << srv.err();
  // The warning goes to the error stream and does not stop the start: up() has already succeeded.
  EXPECT_NE(srv.err().find("Warning: vrk serve is accessible from your network. Use only in "
                           "trusted environments."),
            std::string::npos);
  srv.Signal(SIGINT);
  EXPECT_EQ(srv.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace vrk::e2e
