// The checks that keep a web page open in the user's browser from driving the server: the API
// writes pipeline files and runs them, so only requests addressed to this server by name (no DNS
// rebinding), from its own pages (no cross-site posts) and with JSON declared as JSON (no plain
// HTML form) get through, and no body may be larger than its route needs.
#include <arpa/inet.h>

#include "base/text.h"
#include "server/serve.h"

namespace vrk::server {

namespace {

// Splits "host:port" or "[v6]:port"; a missing port is 80 (plain HTTP). Nullopt when malformed.
std::optional<std::pair<std::string, int>> splitHostPort(std::string_view hp) {
  std::string host;
  std::string_view rest;
  if (hp.starts_with("[")) {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(hp.substr(1, close - 1));
    rest = hp.substr(close + 1);
  } else {
    const size_t colon = hp.rfind(':');
    host = std::string(hp.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : hp.substr(colon);
  }
  int port = 80;
  if (!rest.empty()) {
    if (!rest.starts_with(":") || rest.size() < 2 || rest.size() > 6) return std::nullopt;
    port = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
  }
  if (host.empty()) return std::nullopt;
  return std::make_pair(ToLower(host), port);
}

bool isDefinitionRoute(std::string_view path) {
  return path == "/api/migrations/analyze" || path == "/api/pipeline/save" ||
         path == "/api/pipeline/validate" || path == "/api/pipeline/create" ||
         (path.starts_with("/api/projects/") &&
          (path.ends_with("/pipelines") || path.ends_with("/yaml") || path.ends_with("/validate")));
}

}  // namespace

bool IsLoopbackHost(std::string_view hostIn) {
  const std::string host = ToLower(hostIn);
  if (host == "localhost") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) == 1) return (ntohl(a.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  // ::ffff:127.x.y.z is the IPv4 loopback seen through an IPv6 socket.
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

size_t BodyLimit(std::string_view path) {
  return isDefinitionRoute(path) ? kMaxDefinitionBody : kMaxBody;
}

bool RequestGuard::HostAllowed(std::string_view hostHeader) const {
  auto hp = splitHostPort(TrimSpace(hostHeader));
  if (!hp || hp->second != port) return false;
  const std::string& h = hp->first;
  if (h == ToLower(host) || IsLoopbackHost(h)) return true;
  for (const std::string& own : ownAddresses) {
    if (h == own) return true;
  }
  return false;
}

bool RequestGuard::OriginAllowed(std::string_view origin) const {
  if (!origin.starts_with("http://")) return false;
  std::string_view rest = origin.substr(7);
  if (rest.ends_with("/")) rest.remove_suffix(1);
  if (rest.find('/') != std::string_view::npos) return false;
  return HostAllowed(rest);
}

bool RequestGuard::AllowHead(const Request& req, Reply& reply) const {
  if (!HostAllowed(req.Header("host"))) {
    WriteMessageError(
        reply, Error("Host not allowed: vrk serve answers only requests addressed to it."), 403);
    return false;
  }
  const bool changes = req.method == "POST" || req.method == "PATCH" || req.method == "DELETE" ||
                       req.method == "PUT";
  if (changes && req.headers.count("origin") != 0 && !OriginAllowed(req.Header("origin"))) {
    WriteMessageError(reply, Error("Cross-origin request refused."), 403);
    return false;
  }
  // Every state-changing request declares JSON, even without a body: a plain form or a
  // text/plain fetch from another page (which needs no preflight and may carry no Origin) is
  // refused whether or not it sends anything.
  if (changes) {
    std::string type = ToLower(req.Header("content-type"));
    type = std::string(TrimSpace(type.substr(0, type.find(';'))));
    if (type != "application/json") {
      WriteMessageError(
          reply, Error("Request must be JSON (Content-Type: application/json)."), 403);
      return false;
    }
  }
  return true;
}

bool RequestGuard::Allow(const Request& req, Reply& reply) const {
  if (!AllowHead(req, reply)) return false;
  if (req.body.size() > BodyLimit(req.path)) {
    WriteMessageError(reply, Error("Request body too large."), 413);
    return false;
  }
  return true;
}

}  // namespace vrk::server
