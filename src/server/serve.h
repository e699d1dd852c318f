// `vrk serve`: the local HTTP server. It listens on one address, answers the JSON API and the
// embedded browser UI through the router, refuses requests a web page from another site could
// make, and stops cleanly: every active run is cancelled and settled before it exits.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/error.h"
#include "server/env.h"
#include "server/frame.h"

namespace vrk::server {

struct ServeOptions {
  std::string Host = "127.0.0.1";
  int Port = 37687;
  bool Open = false;
  bool Debug = false;
  std::string LogFile;  // empty: the default server log path
  bool NoFileLog = false;
  Json Version;         // the program's version record, for /api/version
  ForegroundRunHook ForegroundRun;  // the run behind POST /api/run (see ServerEnv)
  ForegroundRunWithHook ForegroundRunWith;  // the run behind POST /api/runs/{build}/rerun
};

// Request bodies larger than these are refused with 413 before any handler runs. The larger limit
// is for definitions: pipeline saves, validations, creations and import analysis.
inline constexpr size_t kMaxDefinitionBody = 4u << 20;
inline constexpr size_t kMaxBody = 1u << 20;

// The body limit of a path: kMaxDefinitionBody for the definition routes, else kMaxBody.
size_t BodyLimit(std::string_view path);

// True for "localhost", 127.0.0.0/8, ::1 and ::ffff:127.x.y.z: a server bound there is reachable
// from this machine only.
bool IsLoopbackHost(std::string_view host);

// The checks every request passes before routing (host, origin, content type, body size). On a
// refusal the reply is written and false returned. AllowHead is every check that needs no body;
// it runs before a body is read, so a refused request never has its body taken in. `port` is the bound port, `host` the bound
// host; `ownAddresses` holds the machine's addresses when bound to every interface.
struct RequestGuard {
  std::string host;
  int port = 0;
  std::vector<std::string> ownAddresses;
  bool AllowHead(const Request& req, Reply& reply) const;
  bool Allow(const Request& req, Reply& reply) const;
  bool HostAllowed(std::string_view hostHeader) const;
  bool OriginAllowed(std::string_view origin) const;
};

// The route table of the server for `env` (the middleware is separate: see Middleware).
void BuildRoutes(Router& router, ServerEnv& env, const ServeOptions& opts);

// Runs the handler with the guard, panic recovery and the slow/debug request events.
void Middleware(ServerEnv& env, const RequestGuard& guard, const Router& router,
                const Request& req, Reply& reply);

class Server {
 public:
  Server();
  ~Server();
  // Steps 1 to 9 of the start: binds, opens the event log, repairs interrupted runs, prints the
  // start lines to `out`. Errors come back before anything is printed.
  Status Start(ServeOptions opts, std::ostream& out, std::ostream& err);
  // Serves until Stop; then cancels every active run, waits until each has saved its record,
  // writes "server stopped" and closes the log.
  Status Run();
  // Thread-safe; may be called before Run has started serving.
  void Stop();
  int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrk::server
