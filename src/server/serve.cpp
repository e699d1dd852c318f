#include "server/serve.h"

#include <httplib.h>
#include <malloc.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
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
#include "server/folder_projects.h"
#include "server/http_loop.h"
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
// Pages and scripts of this server only: no inline script or style, no framing by another site.
constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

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
  // Every file of the UI under its own name: the page, its style sheet and its script modules.
  for (const auto& [name, body] : web::Assets()) {
    if (name.ends_with(".css")) {
      router.Exact("/" + std::string(name), staticAsset(name, "text/css; charset=utf-8"));
    } else if (name.ends_with(".js")) {
      router.Exact("/" + std::string(name),
                   staticAsset(name, "application/javascript; charset=utf-8"));
    }
  }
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
  AddFolderRoutes(router, env);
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

namespace {

// The headers every reply carries (a reply's own value wins).
void secure(httplib::Response& res) {
  if (!res.has_header("X-Content-Type-Options")) res.set_header("X-Content-Type-Options", "nosniff");
  if (!res.has_header("X-Frame-Options")) res.set_header("X-Frame-Options", "DENY");
  if (!res.has_header("Content-Security-Policy")) {
    res.set_header("Content-Security-Policy", kContentSecurityPolicy);
  }
}

void send(Reply reply, httplib::Response& res) {
  res.status = reply.status;
  for (const auto& [k, v] : reply.headers) {
    res.headers.erase(k);
    res.set_header(k, v);
  }
  secure(res);
  if (reply.filePart) {
    // The library asks for each part it sends (the whole body, or the ranges a client asked
    // for) by position; every call writes its part whole. A plain success leaves the status to
    // the library, which answers a Range request with 206 (or 416).
    if (reply.status == 200) res.status = -1;
    res.set_content_provider(
        static_cast<size_t>(reply.fileLength), reply.contentType,
        [part = std::move(reply.filePart)](size_t offset, size_t length, httplib::DataSink& sink) {
          try {
            return part(offset, length, [&sink](std::string_view piece) {
              return piece.empty() || sink.write(piece.data(), piece.size());
            });
          } catch (...) {
            return false;
          }
        });
    return;
  }
  if (!reply.stream) {
    res.set_content(std::move(reply.body), reply.contentType);
    return;
  }
  // Sent in chunks as it is produced: a long log never sits whole in memory.
  res.set_chunked_content_provider(
      reply.contentType, [stream = std::move(reply.stream)](size_t, httplib::DataSink& sink) {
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
}

bool hasBody(const httplib::Request& in) {
  return in.has_header("Content-Length") || in.has_header("Transfer-Encoding");
}

enum class BodyRead { Ok, TooLarge, Bad };

// Reads a request body of at most `limit` bytes, stopping the moment more arrives: the declared
// length is checked before anything is read, and a chunked body is cut off at the limit, so a
// refused upload never sits in memory. A request with neither a length nor chunks has no body.
BodyRead readBody(const httplib::Request& in, const httplib::ContentReader& read, size_t limit,
                  std::string& out) {
  if (!hasBody(in)) return BodyRead::Ok;
  if (in.has_header("Content-Length") && !in.has_header("Transfer-Encoding")) {
    const std::string text = in.get_header_value("Content-Length");
    uint64_t length = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
    if (ec != std::errc() || end != text.data() + text.size()) return BodyRead::Bad;
    if (length > limit) return BodyRead::TooLarge;
    if (length == 0) return BodyRead::Ok;
  } else if (in.method == "DELETE") {
    return BodyRead::Bad;  // the library reads a DELETE body only by its length
  }
  bool over = false;
  const bool ok = read([&](const char* data, size_t n) {
    if (out.size() + n > limit) {
      over = true;
      return false;
    }
    out.append(data, n);
    return true;
  });
  if (over) return BodyRead::TooLarge;
  return ok ? BodyRead::Ok : BodyRead::Bad;
}

}  // namespace

struct Server::Impl {
  ServeOptions opts;
  std::unique_ptr<ServerLog> log;
  ServerEnv env;
  std::unique_ptr<RunManager> runs;
  Router router;
  RequestGuard guard;
  HttpLoop http{HttpLoop::Limits{}};
};

Server::Server() : impl_(std::make_unique<Impl>()) {}
Server::~Server() = default;

int Server::Port() const { return impl_->guard.port; }

Status Server::Start(ServeOptions opts, std::ostream& out, std::ostream& err) {
  Impl& s = *impl_;
  if (opts.Host.empty()) opts.Host = "127.0.0.1";
  if (opts.Port == 0) opts.Port = kDefaultPort;
  if (!IsLoopbackHost(opts.Host)) {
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

  // Every pool thread would otherwise get a malloc arena of its own and keep what a burst of
  // large replies (a thousand run records) once needed.
  mallopt(M_ARENA_MAX, 2);
  s.http.set_payload_max_length(kMaxDefinitionBody);
  // Idle connections cost no thread: they may stay open for the next request a while.
  s.http.set_keep_alive_timeout(5);
  s.http.set_keep_alive_max_count(1000);
  if (auto failure = s.http.Listen(opts.Host, opts.Port)) {
    return busy("listen tcp " + opts.Host + ":" + std::to_string(opts.Port) + ": " + *failure);
  }

  auto log = ServerLog::Open(opts.LogFile, opts.Debug, !opts.NoFileLog);
  if (!log) return Fail(std::move(log.error()));
  s.log = std::move(*log);
  s.env.Log = s.log.get();
  s.env.WorkDir = CleanPath(std::filesystem::current_path().string());
  if (auto paths = setup::DefaultPaths()) s.env.Paths = *paths;
  s.runs = std::make_unique<RunManager>(s.log.get());
  s.env.Runs = s.runs.get();
  s.env.ForegroundRun = opts.ForegroundRun;
  s.env.ForegroundRunWith = opts.ForegroundRunWith;

  s.guard.host = opts.Host;
  s.guard.port = opts.Port;
  if (opts.Host == "0.0.0.0" || opts.Host == "::") s.guard.ownAddresses = ownAddresses();
  BuildRoutes(s.router, s.env, opts);

  // An IPv6 address is written in brackets, as a URL needs it.
  const std::string shownHost =
      opts.Host.find(':') != std::string::npos ? "[" + opts.Host + "]" : opts.Host;
  const std::string url = "http://" + shownHost + ":" + std::to_string(opts.Port);
  const ReconcileOutcome repaired = ReconcileInterruptedRuns(s.env);
  if (repaired.Err) {
    s.env.Event("running run reconciliation failed", {{"error", *repaired.Err}});
  }
  if (repaired.Count > 0) {
    s.env.Event("running runs reconciled", {{"count", repaired.Count}});
  }
  // Started in a folder with a pipeline file: that folder is a project, and the page to open is
  // its own.
  std::string openURL = url;
  auto folder = EnsureFolderProject(s.env, s.env.WorkDir);
  if (!folder) {
    s.env.Event("folder project failed", {{"path", s.env.WorkDir}, {"error", folder.error()}});
  } else if (*folder) {
    s.env.Event("folder project", {{"project_id", (*folder)->ID}, {"path", (*folder)->Path}});
    openURL = url + "/#/projects/" + (*folder)->ID;
  }
  s.env.Event("server starting", {{"url", url}});
  out << "Mirvek CI/CD Studio UI started\n";
  out << "URL: " << url << '\n';
  if (!opts.NoFileLog) out << "Server log: " << s.log->DisplayPath() << '\n';
  if (opts.Open) out << "Open " << openURL << " in your browser.\n";
  out.flush();
  s.env.Event("server started", {{"url", url}});

  auto serve = [&s](const Request& req, httplib::Response& res) {
    Reply reply;
    Middleware(s.env, s.guard, s.router, req, reply);
    send(std::move(reply), res);
  };
  auto handle = [serve](const httplib::Request& in, httplib::Response& res) {
    // Replies go out uncompressed. The library would otherwise compress every JSON reply a
    // browser accepts compressed, at a level that costs far more time than a local connection
    // saves (a 600 KB node log took 80 times longer). The request object is the library's own,
    // not a constant, and is read for the encoding only after this handler returns.
    const_cast<httplib::Request&>(in).headers.erase("Accept-Encoding");
    // The library reads no body for these methods; whatever was sent must not be taken for the
    // next request.
    if (hasBody(in)) HttpLoop::CloseAfterReply();
    serve(fromHttp(in), res);
  };
  // State-changing methods read their body here, after every check that needs none, and only
  // up to the route's limit.
  auto handleWithBody = [&s, serve](const httplib::Request& in, httplib::Response& res,
                                    const httplib::ContentReader& read) {
    const_cast<httplib::Request&>(in).headers.erase("Accept-Encoding");
    Request req = fromHttp(in);
    Reply refused;
    if (!s.guard.AllowHead(req, refused)) {
      if (hasBody(in)) HttpLoop::CloseAfterReply();
      return send(std::move(refused), res);
    }
    switch (readBody(in, read, BodyLimit(req.path), req.body)) {
      case BodyRead::Ok:
        return serve(req, res);
      case BodyRead::TooLarge:
        WriteMessageError(refused, Error("Request body too large."), 413);
        break;
      case BodyRead::Bad:
        if (HttpLoop::RequestTimedOut()) {
          WriteMessageError(refused, Error("Request body took too long to arrive."), 408);
        } else {
          WriteMessageError(refused, Error("Request body could not be read."), 400);
        }
        break;
    }
    HttpLoop::CloseAfterReply();
    send(std::move(refused), res);
  };
  const std::string any = ".*";
  s.http.Get(any, handle);
  s.http.Options(any, handle);
  s.http.Post(any, httplib::Server::HandlerWithContentReader(handleWithBody));
  s.http.Put(any, httplib::Server::HandlerWithContentReader(handleWithBody));
  s.http.Patch(any, httplib::Server::HandlerWithContentReader(handleWithBody));
  s.http.Delete(any, httplib::Server::HandlerWithContentReader(handleWithBody));
  // Replies the library makes itself (a malformed request, a method it does not know) close the
  // connection, whose unread rest cannot be trusted; a body over the largest limit gets the same
  // envelope as the per-route limits.
  s.http.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty() || res.content_provider_) return httplib::Server::HandlerResponse::Unhandled;
    HttpLoop::CloseAfterReply();
    secure(res);
    if (res.status == 413) {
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
  const bool served = s.http.Serve();
  // Every active run is cancelled through its own context and settles its record before the
  // process goes.
  s.runs->CancelAll();
  s.runs->WaitAll();
  Status result = Ok();
  if (!served) result = Fail("serve: listener failed");
  if (result) s.env.Event("server stopped");
  else s.env.Event("server stopped", {{"error", result.error()}});
  s.log->Close();
  return result;
}

void Server::Stop() {
  // The requests in progress finish first; a foreground run must end for that.
  impl_->env.Stopping.request_stop();
  impl_->http.Shutdown();
}

}  // namespace vrk::server
