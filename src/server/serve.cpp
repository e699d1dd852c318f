#include "server/serve.h"

#include <httplib.h>
#include <malloc.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "inspect/references.h"
#include "server/current_api.h"
#include "server/pipelines.h"
#include "server/plan_api.h"
#include "server/registry.h"
#include "server/runs.h"
#include "server/runs_api.h"
#include "server/snapshots_api.h"
#include "server/web_assets.h"

namespace vrk::server {

namespace {

constexpr int kDefaultPort = 37687;
constexpr auto kSlowRequest = std::chrono::seconds(5);
constexpr size_t kRequestThreads = 64;

std::string_view asset(std::string_view name) {
  for (const auto& [n, body] : web::Assets()) {
    if (n == name) return body;
  }
  return {};
}

Handler staticAsset(std::string_view name, std::string contentType) {
  return [name, contentType = std::move(contentType)](const Request&, Reply& r) {
    r.status = 200;
    r.contentType = contentType;
    r.body = std::string(asset(name));
  };
}

// The "tail" query: absent or empty is 200; else the leading decimal integer, at least 1 and
// at most 1000.
Result<size_t> tailCount(const Request& req) {
  const std::string raw = req.Query("tail");
  if (raw.empty()) return 200;
  std::string_view s = raw;
  bool negative = false;
  if (s.starts_with("-") || s.starts_with("+")) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  size_t digits = 0;
  uint64_t n = 0;
  while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') {
    if (n < 1000000) n = n * 10 + static_cast<uint64_t>(s[digits] - '0');
    ++digits;
  }
  if (digits == 0 || negative || n < 1) return Fail("tail must be a positive integer");
  return static_cast<size_t>(std::min<uint64_t>(n, 1000));
}

Result<Json> serverLogData(ServerEnv& env, const std::string& display, const Request& req) {
  auto tail = tailCount(req);
  if (!tail) return Fail(tail.error());
  Json data = Json::object();
  const std::string path = env.Log ? env.Log->Path() : DefaultServerLogPath();
  if (!Exists(path)) {
    data["lines"] = Json::array();
    data["path"] = display;
    data["tail"] = *tail;
    data["text"] = "";
    return data;
  }
  auto read = inspect::tailFile(path, *tail);
  if (!read) return Fail(read.error());
  Json lines = Json::array();
  for (std::string& l : read->lines) {
    while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
    lines.push_back(std::move(l));
  }
  data["lines"] = std::move(lines);
  data["path"] = display;
  data["tail"] = *tail;
  data["text"] = read->text;
  return data;
}

// The error of binding host:port, from a probe socket of our own (the HTTP library reports only
// that binding failed). Go-style text: "listen tcp 127.0.0.1:8080: bind: address already in use".
std::optional<std::string> probeBind(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  const std::string where = "listen tcp " + host + ":" + std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0) {
    return where + ": lookup " + host + ": " + gai_strerror(rc);
  }
  std::optional<std::string> failure;
  const int fd = socket(res->ai_family, res->ai_socktype | SOCK_CLOEXEC, res->ai_protocol);
  if (fd < 0) {
    failure = where + ": socket: " + ErrnoText(errno);
  } else {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0) failure = where + ": bind: " + ErrnoText(errno);
    close(fd);
  }
  freeaddrinfo(res);
  return failure;
}

std::vector<std::string> ownAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    const int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char buf[NI_MAXHOST];
    const socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(a->ifa_addr, len, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) {
      std::string addr = buf;
      addr = addr.substr(0, addr.find('%'));  // zone of a link-local address
      out.push_back(ToLower(addr));
    }
  }
  freeifaddrs(list);
  char name[256];
  if (gethostname(name, sizeof name) == 0) {
    name[sizeof name - 1] = '\0';
    out.push_back(ToLower(name));
  }
  return out;
}

Request fromHttp(const httplib::Request& in) {
  Request req;
  req.method = in.method;
  req.path = in.path;
  for (const auto& [k, v] : in.params) req.query.emplace(k, v);
  for (const auto& [k, v] : in.headers) req.headers.emplace(ToLower(k), v);
  req.body = in.body;
  return req;
}

}  // namespace

void BuildRoutes(Router& router, ServerEnv& env, const ServeOptions& opts) {
  router.Fallback([](const Request& req, Reply& r) {
    if (req.path != "/") return WriteNotFound(r);
    staticAsset("index.html", "text/html; charset=utf-8")(req, r);
  });
  router.Exact("/app.css", staticAsset("app.css", "text/css; charset=utf-8"));
  router.Exact("/app.js", staticAsset("app.js", "application/javascript; charset=utf-8"));
  router.Exact("/api/health", JsonGet([](const Request&) -> Result<Json> {
                 return Json{{"status", "ok"}};
               }));
  router.Exact("/api/version",
               JsonGet([version = opts.Version](const Request&) -> Result<Json> { return version; }));
  const std::string display = env.Log ? env.Log->DisplayPath() : DefaultServerLogPath();
  router.Exact("/api/server-log",
               JsonGet(LoggedData(env, "server-log", [&env, display](const Request& req) {
                 return serverLogData(env, display, req);
               })));
  AddProjectRoutes(router, env);
  AddPipelineRoutes(router, env);
  AddPlanSubroute(env);
  AddSnapshotSubroutes(env);
  AddRunSubroutes(env);
  AddCurrentProjectRoutes(router, env);
}

void Middleware(ServerEnv& env, const RequestGuard& guard, const Router& router,
                const Request& req, Reply& reply) {
  const auto start = std::chrono::steady_clock::now();
  if (!guard.Allow(req, reply)) return;
  std::optional<std::string> panic;
  try {
    router.Serve(req, reply);
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  if (panic) {
    env.Event("panic recovered", {{"method", req.method}, {"path", req.path}, {"panic", *panic}});
    reply = Reply{};
    reply.status = 500;
    reply.contentType = "text/plain; charset=utf-8";
    reply.body = "internal server error\n";
  }
  const auto took = std::chrono::steady_clock::now() - start;
  if (took > kSlowRequest) {
    env.Event("slow request", {{"method", req.method}, {"path", req.path}, {"duration", took}});
  } else if (env.Log && env.Log->Debug()) {
    env.Event("request", {{"method", req.method}, {"path", req.path}, {"duration", took}});
  }
}

struct Server::Impl {
  ServeOptions opts;
  std::unique_ptr<ServerLog> log;
  ServerEnv env;
  std::unique_ptr<RunManager> runs;
  Router router;
  RequestGuard guard;
  httplib::Server http;
  std::atomic<bool> stopping{false};
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

int Server::Port() const { return impl_->guard.port; }

Status Server::Start(ServeOptions opts, std::ostream& out, std::ostream& err) {
  Impl& s = *impl_;
  if (opts.Host.empty()) opts.Host = "127.0.0.1";
  if (opts.Port == 0) opts.Port = kDefaultPort;
  if (opts.Host == "0.0.0.0") {
    err << "Warning: vrk serve is accessible from your network. Use only in trusted environments.\n";
    err.flush();
  }
  auto busy = [&](const std::string& cause) -> Status {
    if (opts.Port == kDefaultPort) {
      return Fail("Port 37687 is already in use. Try: vrk serve --port <another-port>");
    }
    return Fail(cause);
  };
  if (auto failure = probeBind(opts.Host, opts.Port)) return busy(*failure);

  // Requests are served by a pool of threads; a keep-alive connection holds one while it is open,
  // so the pool is much larger than the cores (a browser opens six at most; tools open more).
  s.http.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  // Every pool thread would otherwise get a malloc arena of its own and keep what a burst of
  // large replies (a thousand run records) once needed.
  mallopt(M_ARENA_MAX, 2);
  s.http.set_payload_max_length(kMaxDefinitionBody);
  // SO_REUSEADDR alone: a restart binds at once even while connections of a killed server are
  // still closing, and a second server can never share the port (which SO_REUSEPORT, the
  // library's default, would allow).
  int listener = -1;
  s.http.set_socket_options([&listener](int sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    listener = sock;
  });
  s.http.set_keep_alive_timeout(2);
  // A reply goes out in two writes (head, body); without this the second waits for the client's
  // delayed acknowledgement, some 40 ms on every keep-alive request.
  s.http.set_tcp_nodelay(true);
  if (!s.http.bind_to_port(opts.Host.c_str(), opts.Port)) {
    return busy("listen tcp " + opts.Host + ":" + std::to_string(opts.Port) + ": bind failed");
  }
  // The library listens with a backlog of 5: a burst of connections beyond that has its
  // handshakes dropped and retried a second or more later. Listening again sets the queue.
  if (listener >= 0) ::listen(listener, SOMAXCONN);
  s.http.set_socket_options(httplib::default_socket_options);

  auto log = ServerLog::Open(opts.LogFile, opts.Debug, !opts.NoFileLog);
  if (!log) return Fail(std::move(log.error()));
  s.log = std::move(*log);
  s.env.Log = s.log.get();
  s.env.WorkDir = CleanPath(std::filesystem::current_path().string());
  if (auto paths = setup::DefaultPaths()) s.env.Paths = *paths;
  s.runs = std::make_unique<RunManager>(s.log.get());
  s.env.Runs = s.runs.get();
  s.env.ForegroundRun = opts.ForegroundRun;

  s.guard.host = opts.Host;
  s.guard.port = opts.Port;
  if (opts.Host == "0.0.0.0" || opts.Host == "::") s.guard.ownAddresses = ownAddresses();
  BuildRoutes(s.router, s.env, opts);

  const std::string url = "http://" + opts.Host + ":" + std::to_string(opts.Port);
  const ReconcileOutcome repaired = ReconcileInterruptedRuns(s.env);
  if (repaired.Err) {
    s.env.Event("running run reconciliation failed", {{"error", *repaired.Err}});
  }
  if (repaired.Count > 0) {
    s.env.Event("running runs reconciled", {{"count", repaired.Count}});
  }
  s.env.Event("server starting", {{"url", url}});
  out << "Mirvek CI/CD Studio UI started\n";
  out << "URL: " << url << '\n';
  if (!opts.NoFileLog) out << "Server log: " << s.log->DisplayPath() << '\n';
  if (opts.Open) out << "Open " << url << " in your browser.\n";
  out.flush();
  s.env.Event("server started", {{"url", url}});

  auto handle = [&s](const httplib::Request& in, httplib::Response& res) {
    // Replies go out uncompressed. The library would otherwise compress every JSON reply a
    // browser accepts compressed, at a level that costs far more time than a local connection
    // saves (a 600 KB node log took 80 times longer). The request object is the library's own,
    // not a constant, and is read for the encoding only after this handler returns.
    const_cast<httplib::Request&>(in).headers.erase("Accept-Encoding");
    const Request req = fromHttp(in);
    Reply reply;
    Middleware(s.env, s.guard, s.router, req, reply);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (!reply.stream) {
      res.set_content(std::move(reply.body), reply.contentType);
      return;
    }
    // Sent in chunks as it is produced: a long log never sits whole in memory.
    res.set_chunked_content_provider(
        reply.contentType,
        [stream = std::move(reply.stream)](size_t, httplib::DataSink& sink) {
          bool ok = false;
          try {
            ok = stream([&sink](std::string_view piece) {
              return piece.empty() || sink.write(piece.data(), piece.size());
            });
          } catch (...) {
            ok = false;
          }
          if (ok) sink.done();
          return ok;
        });
  };
  const std::string any = ".*";
  s.http.Get(any, handle);
  s.http.Post(any, handle);
  s.http.Put(any, handle);
  s.http.Patch(any, handle);
  s.http.Delete(any, handle);
  s.http.Options(any, handle);
  // A body over the largest limit is refused by the library before any handler; it gets the
  // same envelope as the per-route limits.
  s.http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    if (res.status == 413 && res.body.empty()) {
      Reply r;
      WriteMessageError(r, Error("Request body too large."), 413);
      res.set_content(r.body, r.contentType);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  s.opts = std::move(opts);
  return Ok();
}

Status Server::Run() {
  Impl& s = *impl_;
  // Stop may come before the library has started serving, when its own stop would do nothing;
  // this keeps asking until serving has ended.
  std::jthread stopper([&s](std::stop_token t) {
    while (!t.stop_requested()) {
      if (s.stopping.load()) s.http.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool served = s.stopping.load() ? true : s.http.listen_after_bind();
  stopper.request_stop();
  stopper.join();
  // Every active run is cancelled through its own context and settles its record before the
  // process goes.
  s.runs->CancelAll();
  s.runs->WaitAll();
  Status result = Ok();
  if (!served && !s.stopping.load()) result = Fail("serve: listener failed");
  if (result) s.env.Event("server stopped");
  else s.env.Event("server stopped", {{"error", result.error()}});
  s.log->Close();
  return result;
}

void Server::Stop() {
  impl_->stopping.store(true);
  // The library waits for the requests in progress; a foreground run must end for that.
  impl_->env.Stopping.request_stop();
  impl_->http.stop();
}

}  // namespace vrk::server
