// What no client may do to the server: make it take in a body past its limit, hold its threads
// with connections that trickle, fill a reply with its own input, make a read write files, start
// anything without declaring JSON, or frame its pages.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "e2e/harness.h"
#include "e2e/server_harness.h"

namespace vrk::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Builds the raw text of a request head. Each line in headers must bring its own CRLF, because the
// final one added here is the empty line that ends the head.
std::string head(const ServerProcess& srv, const std::string& requestLine,
                 const std::string& headers) {
  return requestLine + "\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) + "\r\n" + headers +
         "\r\n";
}

// Reads until the server closes the connection or `limit` passes; what arrived.
std::string readUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The wait is at least 1 ms, because the time left may have dropped to zero or below since the
    // loop test, and a negative timeout makes poll wait forever. A timeout or an interrupted call
    // goes back to the loop test.
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 1))) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative value an error such as a reset; both end the reading
    // and keep what came before.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// Looks without waiting; an open, silent connection gives false. When a reply is pending, each
// call takes one byte of it, so the close may show only after several calls, which suits a polled
// check.
bool closedByPeer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
}

TEST(ServeLimits, ABodyPastItsLimitIsRefusedBeforeItIsTakenIn) {
  Sandbox sb;
  ServerProcess srv(sb, {"--no-file-log"});
  ASSERT_TRUE(srv.up()) << srv.err();
  const size_t idleKiB = ProcessMemoryKiB(srv.pid(), "VmRSS");
  // Zero means the figure could not be read, and the memory bound below would then have no
  // baseline.
  ASSERT_GT(idleKiB, 0u);

  // Chunked, with no length: refused once the route's 4 MiB are passed, not at the end of 256.
  {
    const int fd = ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    const std::string h = head(srv, "POST /api/migrations/analyze HTTP/1.1",
                               "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n");
    ASSERT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
    std::atomic<size_t> sent{0};
    // Sending has a thread of its own because the refusal arrives while the body is still going
    // out, and has to be read meanwhile.
    std::thread sender([&] {
      // Chunk sizes are hexadecimal: 10000 is 65536 bytes, so 4 MiB are reached after 64 chunks
      // and the full 256 MiB would take 4096.
      const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
      timeval tv{5, 0};
      // If the server stops reading without closing, the socket buffers fill up and send would
      // block for good; after 5 seconds it gives up, so the join below returns.
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      while (sent < (256u << 20)) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) {
          break;
        }
        sent += 0x10000;
      }
    });
    const std::string reply = readUntilClosed(fd, std::chrono::seconds(30));
    // Joined before the close, since the thread still uses the descriptor.
    sender.join();
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 200);
    EXPECT_NE(reply.find("Request body too large."), std::string::npos);
    // Well above the 4 MiB limit, because bytes waiting in socket buffers also count as sent.
    EXPECT_LT(sent.load(), 64u << 20) << "the server read on after the limit";
  }
  // A declared length past the limit is refused before a byte of the body is sent.
  {
    const int fd = ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    // Declares 1 GiB and sends only the head, so an answer can come only from the declared length.
    const std::string h = head(srv, "POST /api/projects HTTP/1.1",
                               "Content-Type: application/json\r\nContent-Length: 1073741824\r\n");
    ASSERT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
    const std::string reply = readUntilClosed(fd, std::chrono::seconds(10));
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413")) << reply.substr(0, 200);
  }
  // The high-water mark, unlike the current size, also shows memory that was taken and given back.
  // The allowance over the idle size is 16 MiB for both requests together.
  const size_t peakKiB = ProcessMemoryKiB(srv.pid(), "VmHWM");
  EXPECT_LT(peakKiB, idleKiB + 16 * 1024) << "idle " << idleKiB << " KiB, peak " << peakKiB;
  EXPECT_EQ(srv.Get("/api/health").status, 200);
}

// Opens slow connections, times normal requests beside them, then checks that the slow ones are
// cut off. Two threads keep the trickle going until done is set.
TEST(ServeLimits, SlowClientsNeitherStarveOthersNorStayForever) {
  Sandbox sb;
  ServerProcess srv(sb, {"--no-file-log"});
  ASSERT_TRUE(srv.up()) << srv.err();
  // Far more trickling connections than the server has request threads.
  const auto start = Clock::now();
  std::vector<int> slow;
  for (int i = 0; i < 300; ++i) {
    const int fd = ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  // Takes a copy of the list, because the main thread goes on adding to and removing from slow
  // while this thread runs.
  std::thread trickle([&, slow] {
    const std::string text = "GET /api/health HTTP/1.1\r\nX-Slow: ";
    // One byte a second to each connection, at most 14, ending at "GET /api/healt", so not even
    // the request line is ever complete.
    for (size_t i = 0; !done && i < 14; ++i) {
      // The flags keep one full or closed connection from blocking the loop or raising SIGPIPE;
      // failures are ignored because being cut off is expected here.
      for (int fd : slow) (void)::send(fd, &text[std::min(i, text.size() - 1)], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // Sleeps in tenths of a second, so the thread sees done soon after it is set.
      for (int t = 0; t < 10 && !done; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Slow bodies: a head, then one byte a second of what it declares. A small body waits with
  // the slow heads (and is closed with them); a large one is read by a request thread, which
  // gives up at its deadline.
  for (const char* length : {"100", "100000"}) {
    const int fd = ConnectLoopback(srv.port());
    ASSERT_GE(fd, 0);
    const std::string h = head(srv, "POST /api/projects HTTP/1.1",
                               std::string("Content-Type: application/json\r\nContent-Length: ") +
                                   length + "\r\n");
    ASSERT_EQ(::send(fd, h.data(), h.size(), MSG_NOSIGNAL), static_cast<ssize_t>(h.size()));
    slow.push_back(fd);
  }
  // The connection that declared 100000 bytes is taken out of the list, as its reply is read in
  // full below. The one that declared 100 stays and is only checked for being closed.
  const int body = slow.back();
  slow.pop_back();
  std::thread bodyTrickle([&] {
    for (int i = 0; i < 20 && !done; ++i) {
      (void)::send(body, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });

  // Gives the slow connections time to reach the server before the measuring starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ms;
  for (int i = 0; i < 40; ++i) {
    const auto t0 = Clock::now();
    // Alternates between the page and the API. Each Get opens a new connection, so the time
    // includes being accepted beside the slow ones.
    EXPECT_EQ(srv.Get(i % 2 ? "/api/health" : "/").status, 200);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 40 samples the index is 40 * 99 / 100 = 39, the last one, so the slowest request has to
  // stay under half a second.
  EXPECT_LT(ms[ms.size() * 99 / 100], 500.0) << "p99 of a normal client beside 300 slow ones";

  // A head that never ends and a body that never completes are cut off, not waited for.
  const std::string cut = readUntilClosed(body, std::chrono::seconds(20));
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 408")) << cut.substr(0, 200);
  EXPECT_TRUE(Eventually([&] {
    return std::all_of(slow.begin(), slow.end(), closedByPeer);
  }, std::chrono::seconds(15)));
  // Counted from before the first connection, so it bounds the whole test and not only the last
  // wait.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  done = true;
  // Both threads must have ended before the descriptors are closed, or they could write to a
  // number that has been given to another connection.
  trickle.join();
  bodyTrickle.join();
  for (int fd : slow) ::close(fd);
  ::close(body);
  EXPECT_EQ(srv.Get("/api/health").status, 200);
}

TEST(ServeLimits, StateChangesDeclareJsonAndPagesCarryTheirSecurityHeaders) {
  Sandbox sb;
  ServerProcess srv(sb, {"--no-file-log"});
  ASSERT_TRUE(srv.up()) << srv.err();
  const std::string own = "127.0.0.1:" + std::to_string(srv.port());
  // One request and whether it must be refused; the bodiless cases show that an empty body does
  // not excuse a missing type.
  struct Case {
    const char* method;
    const char* type;  // "": no header
    std::string body;
    bool refused;
  } cases[] = {
      {"POST", "text/plain", "", true},
      {"POST", "", "", true},
      {"POST", "application/x-www-form-urlencoded", "", true},
      {"POST", "multipart/form-data; boundary=x", "", true},
      {"POST", "text/plain", "{}", true},
      {"DELETE", "", "", true},
      {"PATCH", "text/plain", "{}", true},
      {"PUT", "", "", true},
      {"POST", "application/json", "", false},
      {"POST", "application/json; charset=utf-8", "", false},
      {"DELETE", "application/json", "", false},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> headers{{"Host", own}};
    if (*c.type) headers["Content-Type"] = c.type;
    // The project does not exist, so an accepted request starts nothing and fails for another
    // reason than its type.
    HttpReply r = srv.Send(c.method, "/api/projects/nope/pipelines/nope/run", c.body, headers);
    const std::string label = std::string(c.method) + " type=" + c.type + " body=" + c.body;
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << label;
      EXPECT_EQ(r.json()["error"]["message"], "Request must be JSON (Content-Type: application/json).")
          << label;
    } else {
      // The exact status does not matter here, only that the type check let the request through
      // and that a reply came.
      EXPECT_NE(r.status, 403) << label;
      EXPECT_NE(r.status, 0) << label;
    }
  }

  // Covers the page, its script and style, an API answer and an unknown path, so the headers have
  // to be on errors as well.
  for (const char* path : {"/", "/app.js", "/app.css", "/api/health", "/api/nothing"}) {
    HttpReply r = srv.Get(path);
    // A missing header reads as an empty string and fails the comparison.
    EXPECT_EQ(r.headers["X-Frame-Options"], "DENY") << path;
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff") << path;
    const std::string csp = r.headers["Content-Security-Policy"];
    EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << path;
    EXPECT_NE(csp.find("style-src 'self'"), std::string::npos) << path;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos) << path;
    EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos) << path;
  }
  // The page itself runs no inline script, which the policy would block.
  const std::string page = srv.Get("/").body;
  for (size_t at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1)) {
    const size_t close = page.find('>', at);
    // Looks only at the text between the tag's start and its closing bracket, so a src further on
    // in the page does not count.
    EXPECT_NE(page.substr(at, close - at).find(" src="), std::string::npos) << page.substr(at, 80);
  }
}

// Every file below `dir` with its content.
std::map<std::string, std::string> snapshotOf(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are kept with a fixed marker, so a new empty folder also makes two snapshots differ.
    out[e.path().string()] = e.is_regular_file() ? ReadText(e.path().string()) : "<dir>";
  }
  return out;
}

TEST(ServeLimits, AReadNeverWritesAndAnErrorQuotesOnlyAnExcerpt) {
  Sandbox sb;
  ServerProcess srv(sb, {"--no-file-log"});
  ASSERT_TRUE(srv.up()) << srv.err();
  ASSERT_EQ(srv.Post("/api/projects", json{{"name", "demo"}}.dump()).status, 200);
  const std::string yaml =
      "schema: mirvek/v1\n\nstages:\n  - name: build\n    jobs:\n      - name: test\n"
      "        steps:\n          - name: hello\n            run: echo hello\n";
  HttpReply made = srv.Post("/api/projects/demo/pipelines", json{{"name", "app"}, {"yaml", yaml}}.dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json()["data"]["ID"];
  const fs::path project = fs::path(sb.root()) / "workspace" / "demo";
  fs::path file;
  for (const auto& e : fs::recursive_directory_iterator(project)) {
    // The file is searched for by name, so the test does not depend on where in the project the
    // server keeps it.
    if (e.path().filename() == "pipeline.yaml") file = e.path();
  }
  ASSERT_FALSE(file.empty());
  // A definition of an older release still names itself.
  { std::ofstream(file) << "name: app\n" << yaml; }
  // Taken after the name line was put in by hand, so the comparison shows whether the read wrote
  // the cleaned text back.
  const auto before = snapshotOf(project);

  HttpReply read = srv.Get("/api/projects/demo/pipelines/" + id);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json()["data"]["yaml"], yaml);  // shown without the name line
  EXPECT_EQ(snapshotOf(project), before);

  // The next save drops the line and keeps the old text in a backup.
  HttpReply saved = srv.Post("/api/projects/demo/pipelines/" + id + "/yaml", json{{"yaml", yaml}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(ReadText(file.string()), yaml);
  size_t backups = 0;
  for (const auto& e : fs::recursive_directory_iterator(project)) {
    if (e.path().filename().string().starts_with("pipeline-before-name-removal-")) {
      ++backups;
      // The backup has to hold the text as it was before the save, name line included; the count
      // below allows exactly one.
      EXPECT_EQ(ReadText(e.path().string()), "name: app\n" + yaml);
    }
  }
  EXPECT_EQ(backups, 1u);

  // A broken 3 MB request is not echoed back.
  for (const std::string& bad : {"{\"content\": \"" + std::string(3u << 20, 'a'),
                                 "{\"content\": " + std::string(3u << 20, '7') + "x}",
                                 std::string(3u << 20, '[')}) {
    // The three bodies break at different points: a string never closed, a number followed by a
    // letter, and brackets nested three million deep. At 3 MiB they stay under this route's 4 MiB
    // limit, so the answer is the parser's 400 and not a 413.
    HttpReply r = srv.Post("/api/migrations/analyze", bad);
    EXPECT_EQ(r.status, 400);
    // The bound covers the whole reply, so the excerpt and the JSON around it have to fit in 2 KiB
    // together.
    EXPECT_LT(r.body.size(), 2048u) << r.body.substr(0, 300);
    EXPECT_NE(r.json()["error"]["message"].get<std::string>().find("Invalid migration request"),
              std::string::npos);
  }
}

TEST(ServeLimits, EveryAddressIsWarnedAboutAndShownAsAUrl) {
  Sandbox sb;
  ServerProcess srv(sb, {"--host", "::"});
  if (!srv.up()) GTEST_SKIP() << "no IPv6 here: " << srv.err();
  // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
  // the port. The line feed makes sure the port ends the line.
  EXPECT_NE(srv.out().find("URL: http://[::]:" + std::to_string(srv.port()) + "\n"),
            std::string::npos) << srv.out();
  EXPECT_NE(srv.err().find("Warning: vrk serve is accessible from your network."), std::string::npos)
      << srv.err();
}

}  // namespace
}  // namespace vrk::e2e
