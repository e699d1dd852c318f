/*
 * Checks reply envelopes, routing, event logging, the exception barrier and the request guard by
 * calling them on Request and Reply objects built in memory. A wrapped operation sits innermost:
 * LoggedData records its start and end, JsonGet, JsonPost or JsonDelete turns its result into an
 * envelope, Router picks the handler by path, and Middleware runs the router with the guard at
 * hand. The log tests share one ServerLog through ServerEnv and close it before reading the file
 * back. The remaining tests need no environment and feed tables of requests to one object.
 */
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "server/frame.h"
#include "server/serve.h"
#include "server/server_log.h"
#include "unit/temp_tree.h"

namespace vrk::server {
namespace {

// The comparison is case-sensitive and the first match wins. An absent header and an empty one
// both give "", so this cannot tell the two apart.
std::string headerOf(const Reply& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

// A file that cannot be opened reads as "", so a missing log shows up as failed text searches in
// the caller and not as an error here.
std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Envelope, SuccessAndErrorRepliesFollowTheWrapperRules) {
  Reply ok;
  WriteData(ok, Json{{"b", "<a&b>"}, {"a", 1}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.contentType, "application/json");
  EXPECT_EQ(headerOf(ok, "Cache-Control"), "no-store");
  EXPECT_EQ(ok.body, "{\"ok\":true,\"data\":{\"b\":\"\\u003ca\\u0026b\\u003e\",\"a\":1}}\n");

  // A coded error found anywhere in the wrap chain gives its code to GET replies only.
  const Error wrapped = Error::Wrap("lookup: Project not found", ProjectNotFoundError());
  Reply get;
  WriteGetError(get, wrapped);
  EXPECT_EQ(get.status, 400);
  // The message is the outer text of the wrap, while the code comes from the error inside it.
  EXPECT_EQ(get.body,
            "{\"ok\":false,\"error\":{\"code\":\"project_not_found\",\"message\":\"lookup: Project "
            "not found\"}}\n");
  Reply del;
  WriteMessageError(del, wrapped);
  EXPECT_EQ(del.body, "{\"ok\":false,\"error\":{\"message\":\"lookup: Project not found\"}}\n");

  // POST: every non-empty line of the message is one issue, and no code.
  Reply post;
  // The message has four lines: the not-found text, "second", an empty one and "third". The empty
  // line is dropped, which leaves three details with "third" at index 2.
  WritePostError(post, Error(ProjectNotFoundError().message() + "\nsecond\n\nthird"));
  auto doc = Json::parse(post.body);
  EXPECT_FALSE(doc["error"].contains("code"));
  // ASSERT ends the test here on a wrong count, before index 2 is read.
  ASSERT_EQ(doc["error"]["details"].size(), 3u);
  EXPECT_EQ(doc["error"]["details"][2]["message"], "third");
  EXPECT_FALSE(doc.contains("data"));

  Reply conflict;
  // A coded error brings its own status: 409 reaches the reply, where the wrapped lookup error
  // above gave 400.
  WriteGetError(conflict, Error::Coded(409, "project_name_immutable", "no"));
  EXPECT_EQ(conflict.status, 409);
}

TEST(Envelope, MethodWrappersAcceptOnlyTheirMethod) {
  int calls = 0;
  // All three wrappers are built from this one operation and so add to the same counter.
  Operation op = [&](const Request&) -> Result<Json> {
    ++calls;
    return Json{{"x", 1}};
  };
  struct Case {
    Handler h;
    const char* method;
  } cases[] = {{JsonGet(op), "GET"}, {JsonPost(op), "POST"}, {JsonDelete(op), "DELETE"}};
  for (auto& c : cases) {
    for (const char* m : {"GET", "POST", "DELETE", "PUT", "PATCH"}) {
      Request req;
      req.method = m;
      Reply r;
      c.h(req, r);
      if (std::string(m) == c.method) {
        EXPECT_EQ(r.status, 200) << m;
      } else {
        EXPECT_EQ(r.status, 405) << m;
        EXPECT_EQ(r.body, "{\"ok\":false,\"error\":{\"message\":\"Method not allowed.\"}}\n");
      }
    }
  }
  // Three wrappers times five methods make 15 requests, and one per wrapper matches. A count above
  // 3 would mean that an operation ran although its caller was told 405.
  EXPECT_EQ(calls, 3);
}

TEST(Router, ExactThenLongestSubtreeThenFallback) {
  Router router;
  std::string hit;
  // The returned handler copies name, because the parameter is gone once mark returns, and refers
  // to hit, which outlives the router calls.
  auto mark = [&](std::string name) {
    return [&hit, name](const Request&, Reply&) { hit = name; };
  };
  router.Exact("/api/runs", mark("runs"));
  router.Subtree("/api/runs/", mark("runs-tree"));
  router.Subtree("/api/", mark("api-tree"));
  router.Fallback(mark("fallback"));
  // "/api/runs/x/y" lies under both subtrees and goes to the longer one. "/api/runsx" is not the
  // exact path and lacks the slash of "/api/runs/", so it drops to "/api/".
  const std::pair<const char*, const char*> cases[] = {
      {"/api/runs", "runs"},          {"/api/runs/x/y", "runs-tree"},
      {"/api/runsx", "api-tree"},     {"/api/", "api-tree"},
      {"/index.html", "fallback"},    {"/", "fallback"},
  };
  for (const auto& [path, want] : cases) {
    Request req;
    req.path = path;
    Reply r;
    router.Serve(req, r);
    EXPECT_EQ(hit, want) << path;
  }
  // Without a fallback the router answers by itself, in plain text and not in the JSON envelope.
  Router bare;
  Request req;
  req.path = "/nothing";
  Reply r;
  bare.Serve(req, r);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST(ServerLog, EventLinesAndOperationEvents) {
  using namespace std::chrono;
  // The 900 ms are there to show that fractions are cut and not rounded: the line says 05:06:07Z,
  // not 05:06:08Z.
  const auto at = sys_days{2025y / 3 / 4} + 5h + 6min + 7s + 900ms;
  EXPECT_EQ(ServerLog::FormatEvent(at, "server started", {{"url", "http://127.0.0.1:1"}}),
            "2025-03-04T05:06:07Z event=server started url=\"http://127.0.0.1:1\"\n");
  // A boolean is written bare and a number in quotes; 1500 ms becomes "1.5s". Quotes, backslashes
  // and the newline in the error text are escaped, so one event stays on one line.
  EXPECT_EQ(ServerLog::FormatEvent(at, "x", {{"ok", true},
                                             {"count", 3},
                                             {"duration", milliseconds(1500)},
                                             {"error", Error("say \"hi\"\\\n")}}),
            "2025-03-04T05:06:07Z event=x ok=true count=\"3\" duration=\"1.5s\" "
            "error=\"say \\\"hi\\\"\\\\\\n\"\n");

  test_support::TempTree tmp;
  // The test does not create logs/deep, so Open has to make the missing folders.
  const std::string path = tmp.path("logs/deep/ui-server.log");
  auto log = ServerLog::Open(path, false, true);
  ASSERT_TRUE(log) << log.error().message();
  ServerEnv env;
  // env gets a plain pointer to the log, so log must live as long as the operations that use env.
  env.Log = log->get();
  Request req;
  req.path = "/api/x";
  auto okOp = LoggedData(env, "thing", [](const Request&) -> Result<Json> { return Json{}; });
  auto badOp = LoggedData(env, "thing", [](const Request&) -> Result<Json> { return Fail("boom"); });
  auto panicOp = LoggedData(env, "thing", [](const Request&) -> Result<Json> {
    throw std::runtime_error("kaput");
  });
  EXPECT_TRUE(okOp(req));
  EXPECT_FALSE(badOp(req));
  // The wrapper records the exception and lets it go on. Middleware depends on that: a swallowed
  // exception would never become a 500.
  EXPECT_THROW(panicOp(req), std::runtime_error);
  (*log)->Close();
  (*log)->Event("after close");
  // Reading comes after Close, and the event sent after Close must have left no trace in the file.
  const std::string text = readAll(path);
  // Durations differ from run to run, so the wanted pieces stop at "duration=" and the text that
  // follows the value is looked for separately.
  for (const char* want :
       {"event=thing started path=\"/api/x\"\n", "event=thing finished path=\"/api/x\" duration=",
        "event=thing failed path=\"/api/x\" duration=", " error=\"boom\"\n",
        "event=API errors path=\"/api/x\" error=\"boom\"\n",
        "event=thing panic path=\"/api/x\" duration=", " panic=\"kaput\"\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  EXPECT_EQ(text.find("after close"), std::string::npos);
}

TEST(Middleware, AFailingHandlerIsA500AndTheNextRequestIsServed) {
  test_support::TempTree tmp;
  auto log = ServerLog::Open(tmp.path("ui-server.log"), /*debug=*/true, true);
  ASSERT_TRUE(log);
  ServerEnv env;
  env.Log = log->get();
  Router router;
  // The exception has to pass through LoggedData, JsonGet and the router before Middleware can
  // catch it.
  router.Exact("/boom", JsonGet(LoggedData(env, "boom", [](const Request&) -> Result<Json> {
                 throw std::runtime_error("index out of range");
               })));
  router.Exact("/fine", JsonGet([](const Request&) -> Result<Json> { return Json{{"a", 1}}; }));
  RequestGuard guard;
  guard.host = "127.0.0.1";
  guard.port = 1234;
  Request req;
  req.method = "GET";
  // The guard wants a host and port that match its own. With an empty Host it answers 403, as the
  // next test shows, and the request would not reach the route.
  req.headers["host"] = "127.0.0.1:1234";
  req.path = "/boom";
  Reply boom;
  Middleware(env, guard, router, req, boom);
  EXPECT_EQ(boom.status, 500);
  // The client gets a fixed text; the exception's own words are looked for only in the log below.
  EXPECT_EQ(boom.body, "internal server error\n");
  EXPECT_EQ(boom.contentType, "text/plain; charset=utf-8");
  // The same router, guard and environment serve this second request, so the failure must not
  // leave any of them unusable.
  req.path = "/fine";
  Reply fine;
  Middleware(env, guard, router, req, fine);
  EXPECT_EQ(fine.status, 200);
  (*log)->Close();
  const std::string text = readAll(tmp.path("ui-server.log"));
  // The failure is logged twice, by the operation's wrapper and by Middleware, and only the second
  // entry names the method.
  for (const char* want : {"event=boom panic path=\"/boom\"",
                           "event=panic recovered method=\"GET\" path=\"/boom\" panic=\"index out of range\"",
                           "event=request method=\"GET\" path=\"/fine\" duration="}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

TEST(RequestGuard, RefusesWhatAnotherSiteCouldSend) {
  RequestGuard guard;
  guard.host = "127.0.0.1";
  guard.port = 37687;
  struct Case {
    const char* method;
    const char* path;
    const char* host;
    const char* origin;  // nullptr: no header
    const char* type;
    size_t bodySize;
    int status;  // 0: allowed
  } cases[] = {
      {"GET", "/api/health", "127.0.0.1:37687", nullptr, "", 0, 0},
      {"GET", "/api/health", "localhost:37687", nullptr, "", 0, 0},
      {"GET", "/api/health", "[::1]:37687", nullptr, "", 0, 0},
      {"GET", "/api/health", "127.5.6.7:37687", nullptr, "", 0, 0},
      {"GET", "/api/health", "evil.example:37687", nullptr, "", 0, 403},  // rebinding
      {"GET", "/api/health", "localhost:80", nullptr, "", 0, 403},
      {"GET", "/api/health", "localhost", nullptr, "", 0, 403},
      {"GET", "/api/health", "", nullptr, "", 0, 403},
      {"POST", "/api/projects", "localhost:37687", "http://localhost:37687", "application/json", 10, 0},
      {"POST", "/api/projects", "localhost:37687", "http://evil.example", "application/json", 10, 403},
      {"DELETE", "/api/projects/p", "localhost:37687", "null", "", 0, 403},
      {"GET", "/api/projects", "localhost:37687", "http://evil.example", "", 0, 0},
      {"POST", "/api/projects", "localhost:37687", nullptr, "text/plain", 10, 403},
      {"POST", "/api/projects", "localhost:37687", nullptr,
       "application/x-www-form-urlencoded", 10, 403},
      {"POST", "/api/projects", "localhost:37687", nullptr, "Application/JSON; charset=utf-8", 10, 0},
      // State changes declare JSON even without a body (a plain form or a no-preflight fetch
      // from another page sends none of it).
      {"POST", "/api/projects/p/pipelines/q/run", "localhost:37687", nullptr, "", 0, 403},
      {"POST", "/api/projects/p/pipelines/q/run", "localhost:37687", nullptr, "text/plain", 0, 403},
      {"DELETE", "/api/projects/p", "localhost:37687", nullptr, "", 0, 403},
      {"POST", "/api/projects/p/pipelines/q/run", "localhost:37687", nullptr, "application/json",
       0, 0},
      {"GET", "/api/projects", "localhost:37687", nullptr, "text/plain", 0, 0},
      {"POST", "/api/projects", "localhost:37687", nullptr, "application/json", kMaxBody + 1, 413},
      {"POST", "/api/projects/p/pipelines/q/yaml", "localhost:37687", nullptr, "application/json",
       kMaxBody + 1, 0},
      {"POST", "/api/migrations/analyze", "localhost:37687", nullptr, "application/json",
       kMaxDefinitionBody + 1, 413},
  };
  // The port has to match as well, so localhost:80 and a bare localhost are refused. The foreign
  // Origin that stops a POST does not stop a GET. The size limit depends on the path: kMaxBody + 1
  // bytes give 413 on /api/projects but pass on the pipeline's yaml path.
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    // Host is set even when it is empty, so that row tests an empty value. Origin and Content-Type
    // are left out altogether when the row has none.
    req.headers["host"] = c.host;
    if (c.origin) req.headers["origin"] = c.origin;
    if (*c.type) req.headers["content-type"] = c.type;
    // A body of x's is not JSON, yet rows that declare application/json pass: the guard goes by
    // headers and size and leaves the content to the handler.
    req.body.assign(c.bodySize, 'x');
    Reply r;
    const bool allowed = guard.Allow(req, r);
    const std::string label = std::string(c.method) + " " + c.path + " host=" + c.host;
    EXPECT_EQ(allowed, c.status == 0) << label;
    if (c.status != 0) {
      EXPECT_EQ(r.status, c.status) << label;
      EXPECT_EQ(Json::parse(r.body)["ok"], false) << label;
    }
  }
  // Bound to every interface, the machine's own addresses are accepted too.
  guard.host = "0.0.0.0";
  guard.ownAddresses = {"192.168.1.20"};
  EXPECT_TRUE(guard.HostAllowed("192.168.1.20:37687"));
  EXPECT_FALSE(guard.HostAllowed("192.168.1.21:37687"));
}

TEST(RequestGuard, OnlyLoopbackHostsCountAsLocal) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1",
                           "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"0.0.0.0", "::", "192.168.1.20", "10.0.0.1", "fe80::1", "::ffff:10.0.0.1",
                           "example.com", "128.0.0.1", ""}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

}  // namespace
}  // namespace vrk::server
