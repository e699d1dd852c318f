// The frame around every endpoint: requests and replies as plain values, the JSON envelope
// {"ok", "data", "error": {"code", "message", "details"}}, the method wrappers that turn an
// operation's result into a reply, event logging around operations, and the router with its
// matching rules. HTTP itself (httplib) stays in serve.cpp.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "pipeline/validation_issues.h"
#include "server/env.h"

namespace vrk::server {

// Reply data. Objects keep the order in which members are inserted: records are written in
// their own key order, ad-hoc maps in alphabetical order (insert them sorted).
using Json = nlohmann::ordered_json;

struct Request {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the decoded URL path
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The first value of a query parameter, or "".
  std::string Query(const std::string& key) const;
  bool HasQuery(const std::string& key) const { return query.count(key) != 0; }
  // A header by lower-case name, or "".
  std::string Header(const std::string& lowerName) const;
};

// A body produced piece by piece after the status and headers have gone out, for replies too
// large to hold (a long log). The stream hands every piece to `write` and stops when `write`
// returns false (the client went away); it returns false when the body could not be completed,
// and the connection is then closed so the client never takes a cut body for a whole one.
using BodyWriter = std::function<bool(std::string_view piece)>;
using BodyStream = std::function<bool(const BodyWriter& write)>;

struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this stream instead of `body`, sent in chunks.
  BodyStream stream;
  // When set, the body is `fileLength` bytes that `filePart` writes from any position (a file),
  // sent with Content-Length so that a download shows its progress; a Range request gets just
  // the parts it asked for (each written by one call of `filePart`, exactly `length` bytes).
  std::function<bool(uint64_t offset, uint64_t length, const BodyWriter& write)> filePart;
  uint64_t fileLength = 0;
};

// Runs a streamed body into `body` (for callers without a connection, such as tests); false when
// the stream failed.
bool CollectBody(Reply& r);

// Appends `text` as the inside of a JSON string, escaped exactly as WriteJSON escapes strings
// (HTML-special characters included). `text` must be valid UTF-8.
void AppendJsonStringContent(std::string& out, std::string_view text);

using Handler = std::function<void(const Request&, Reply&)>;
using Operation = std::function<Result<Json>(const Request&)>;

// The envelope: Content-Type application/json, Cache-Control no-store, the JSON text (HTML-special
// characters in strings escaped as \u003c \u003e \u0026) and a line feed. `data` is left out when
// null; `err` null means a successful reply.
struct ErrorBody {
  std::string code;     // left out when empty
  std::string message;  // always written
  Json details;         // left out when null
};
void WriteJSON(Reply& r, int status, bool ok, const Json& data, const ErrorBody* err);
// A value as WriteJSON writes it: compact, HTML-special characters escaped, invalid UTF-8
// replaced.
std::string EncodeJson(const Json& value);

// Successful reply with data.
void WriteData(Reply& r, const Json& data, int status = 200);
// Error replies by the rules of each method wrapper (status 400 unless the error is a Coded error
// with its own status, e.g. 409):
//  GET: the message and the code of the first Coded error in the wrap chain;
//  POST: the message and "details", the validation issues made from the message's lines; no code;
//  DELETE (and "message only" replies): the message alone.
void WriteGetError(Reply& r, const Error& err);
void WritePostError(Reply& r, const Error& err);
void WriteMessageError(Reply& r, const Error& err, int status = 400);
// 405 {"ok":false,"error":{"message":"Method not allowed."}}.
void WriteMethodNotAllowed(Reply& r);
// The plain-text 404 "404 page not found".
void WriteNotFound(Reply& r);

// Own routes that follow a wrapper's rules for their method: success writes `status` and the
// data, an error is written by that method's rules.
void ReplyGet(Reply& r, const Result<Json>& result);
void ReplyPost(Reply& r, const Result<Json>& result, int status = 200);
void ReplyDelete(Reply& r, const Result<Json>& result);

// The method wrappers: only their method reaches the operation, any other gets 405.
Handler JsonGet(Operation op);
Handler JsonPost(Operation op);
Handler JsonDelete(Operation op);

// Wraps an operation with the events "<name> started|finished|failed|panic" (and "API errors"
// after a failure). A thrown exception is logged as a panic and passed on.
Operation LoggedData(ServerEnv& env, std::string name, Operation op);

// The four errors that carry a code beside their message.
Error ProjectNotFoundError();   // "project_not_found" / "Project not found"
Error PipelineNotFoundError();  // "pipeline_not_found" / "Pipeline not found"
Error RunNotActiveError();      // "run_not_active" / "Run is not active."
Error NodeNotFoundError();      // "node_not_found" / "node log not found"

// Parses a request body as a JSON object. Keys are kept as sent; see FindKeyFold.
Result<nlohmann::json> DecodeBody(std::string_view body);
// The member whose key equals `key` without regard to letter case (the first such), or null.
const nlohmann::json* FindKeyFold(const nlohmann::json& object, std::string_view key);

// The validation report (and a list of its issues) as reply data, keys as in `vrk validate --json`.
Json ValidationOutputJson(const pipeline::validationOutput& v);
Json ValidationIssuesJson(const std::vector<pipeline::validationOutputIssue>& issues);

// A member found by FindKeyFold, typed: "" or false when it is missing or null; another type is
// the error "<context>: <key> must be a text" (or "... must be true or false").
Result<std::string> TextMember(const nlohmann::json& object, std::string_view key,
                               std::string_view context);
Result<bool> BoolMember(const nlohmann::json& object, std::string_view key,
                        std::string_view context);

// Splits a path's part after `prefix` at "/" (empty segments kept, so "a//b" has three).
std::vector<std::string> SplitSegments(std::string_view rest);

// A handler for some of the routes below a pipeline (see PipelineSubrouteHandler): true when it
// answered the request.
using PipelineSubroute =
    std::function<bool(const std::string& project, const std::string& pipeline,
                       const std::vector<std::string>& rest, const Request&, Reply&)>;
// Puts `handler` in front of env.PipelineSubroutes: what it leaves goes to the routes that were
// there before, and with none the plain 404.
void AddPipelineSubroute(ServerEnv& env, PipelineSubroute handler);

// Routes by path: exact paths first, then the longest subtree ("/api/runs/" matches everything
// below it), then the fallback for "/" and everything unmatched.
class Router {
 public:
  void Exact(std::string path, Handler h);
  void Subtree(std::string prefix, Handler h);  // prefix ends with "/"
  void Fallback(Handler h);
  void Serve(const Request& req, Reply& reply) const;

 private:
  std::map<std::string, Handler, std::less<>> exact_;
  std::vector<std::pair<std::string, Handler>> subtrees_;  // longest first
  Handler fallback_;
};

}  // namespace vrk::server
