/*
 * Carries a request from its path to a finished reply. Router picks a handler; the JsonGet,
 * JsonPost and JsonDelete wrappers check the method, run an Operation and turn its Result into a
 * reply, and LoggedData can wrap the operation to record its start, end and duration. JSON replies
 * share one envelope built by WriteJSON, but errors take a different form for GET, POST and
 * DELETE. The remaining helpers read members out of request bodies and chain handlers for the
 * routes below a pipeline.
 */
#include "server/frame.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/text.h"

namespace vrk::server {

namespace {

constexpr char kMethodNotAllowed[] = "Method not allowed.";

// The JSON text with the HTML-special characters written as escapes. Outside strings JSON never
// holds "<", ">" or "&", so replacing them everywhere touches only string contents.
std::string htmlSafe(const std::string& json) {
  std::string out;
  out.reserve(json.size() + 16);
  size_t from = 0;
  while (true) {
    const size_t at = json.find_first_of("<>&", from);
    out.append(json, from, at == std::string::npos ? std::string::npos : at - from);
    if (at == std::string::npos) break;
    // In {"m":"a<b"} the "<" is at index 7: the seven characters before it are copied, the escape
    // is added, and the search goes on from index 8. A JSON reader decodes the escape back to the
    // same character.
    out += json[at] == '<' ? "\\u003c" : json[at] == '>' ? "\\u003e" : "\\u0026";
    from = at + 1;
  }
  return out;
}

// The status of an error reply: a coded error's own status when it has one (409 for an
// immutable name), else 400.
int statusOf(const Error& err) {
  const Error* coded = err.Find(ErrorKind::Coded);
  if (coded != nullptr && coded->status != 0) return coded->status;
  return 400;
}

// Empty for an error without a code, and WriteJSON then leaves "code" out.
std::string codeOf(const Error& err) {
  const Error* coded = err.Find(ErrorKind::Coded);
  return coded ? coded->code : std::string();
}

}  // namespace

// A missing parameter and an empty one look the same to the caller.
std::string Request::Query(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

std::string Request::Header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// Null `data`, a null `err`, an empty code and null details are each left out of the envelope
// rather than written as null. The header is appended, so a reply should be written once.
void WriteJSON(Reply& r, int status, bool ok, const Json& data, const ErrorBody* err) {
  Json env = Json::object();
  env["ok"] = ok;
  if (!data.is_null()) env["data"] = data;
  if (err != nullptr) {
    Json e = Json::object();
    if (!err->code.empty()) e["code"] = err->code;
    e["message"] = err->message;
    if (!err->details.is_null()) e["details"] = err->details;
    env["error"] = std::move(e);
  }
  r.status = status;
  r.contentType = "application/json";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.body = EncodeJson(env);
  r.body.push_back('\n');
}

std::string EncodeJson(const Json& value) {
  // Invalid UTF-8 in a message (a file name, a command's output) is replaced, never a throw.
  return htmlSafe(value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

// Turns a reply that would be sent in pieces into one held whole in `body`. The source is taken
// out of the reply before it runs, so a second call finds nothing to do, returns true and keeps
// the body. On a false result the body may hold only part of the content.
bool CollectBody(Reply& r) {
  if (r.filePart) {
    auto part = std::move(r.filePart);
    // A moved-from function object has no guaranteed state, so it is cleared explicitly.
    r.filePart = nullptr;
    r.body.clear();
    return part(0, r.fileLength, [&r](std::string_view piece) {
      r.body.append(piece);
      return true;
    });
  }
  if (!r.stream) return true;
  BodyStream stream = std::move(r.stream);
  r.stream = nullptr;
  r.body.clear();
  return stream([&r](std::string_view piece) {
    r.body.append(piece);
    return true;
  });
}

// Appends only the inside of a JSON string, so the caller writes the quotes around it. The
// HTML-special characters get the same escapes as in htmlSafe. Bytes from 0x80 up are copied as
// they are, without the UTF-8 repair that EncodeJson does.
void AppendJsonStringContent(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as a control
        // character without the cast.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xf]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
}

void WriteData(Reply& r, const Json& data, int status) { WriteJSON(r, status, true, data, nullptr); }

// The GET form carries the error's code and no details, so a client can tell cases apart by code.
void WriteGetError(Reply& r, const Error& err) {
  ErrorBody body{codeOf(err), err.message(), nullptr};
  WriteJSON(r, statusOf(err), false, nullptr, &body);
}

void WritePostError(Reply& r, const Error& err) {
  // Every non-empty line of the message becomes one issue; a plain one-line error is one issue.
  Error plain(err.message());
  // Only a validation error is passed on with its structure; any other is reduced to its message
  // text first, so its issues come from the lines of that text.
  const Error* source = err.Is(ErrorKind::Validation) ? &err : &plain;
  // The code is left empty on purpose of this form: a coded error keeps its status here, but its
  // code does not reach the client.
  ErrorBody body{"", err.message(),
                 ValidationIssuesJson(pipeline::validationIssuesFromError(source))};
  WriteJSON(r, statusOf(err), false, nullptr, &body);
}

void WriteMessageError(Reply& r, const Error& err, int status) {
  ErrorBody body{"", err.message(), nullptr};
  WriteJSON(r, status, false, nullptr, &body);
}

void WriteMethodNotAllowed(Reply& r) { WriteMessageError(r, Error(kMethodNotAllowed), 405); }

// Unlike the other error replies this one is plain text without the JSON envelope.
void WriteNotFound(Reply& r) {
  r.status = 404;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = "404 page not found\n";
}

void ReplyGet(Reply& r, const Result<Json>& result) {
  if (result) WriteData(r, *result);
  else WriteGetError(r, result.error());
}

void ReplyPost(Reply& r, const Result<Json>& result, int status) {
  if (result) WriteData(r, *result, status);
  else WritePostError(r, result.error());
}

// Errors keep their own status as in the other forms, but the body holds the message alone, with
// neither code nor details.
void ReplyDelete(Reply& r, const Result<Json>& result) {
  if (result) WriteData(r, *result);
  else WriteMessageError(r, result.error(), statusOf(result.error()));
}

// With the wrong method the operation is not run at all, so nothing is logged or changed by it;
// the same holds for the two wrappers below.
Handler JsonGet(Operation op) {
  return [op = std::move(op)](const Request& req, Reply& r) {
    if (req.method != "GET") return WriteMethodNotAllowed(r);
    ReplyGet(r, op(req));
  };
}

Handler JsonPost(Operation op) {
  return [op = std::move(op)](const Request& req, Reply& r) {
    if (req.method != "POST") return WriteMethodNotAllowed(r);
    ReplyPost(r, op(req));
  };
}

Handler JsonDelete(Operation op) {
  return [op = std::move(op)](const Request& req, Reply& r) {
    if (req.method != "DELETE") return WriteMethodNotAllowed(r);
    ReplyDelete(r, op(req));
  };
}

// The returned operation keeps a reference to `env`, which must outlive every route built from it.
// A failed result is logged twice, under the operation's name and under the common name "API
// errors". An exception is logged and thrown on, so a caller further up still has to deal with it.
Operation LoggedData(ServerEnv& env, std::string name, Operation op) {
  return [&env, name = std::move(name), op = std::move(op)](const Request& req) -> Result<Json> {
    const auto start = std::chrono::steady_clock::now();
    auto since = [&] { return std::chrono::steady_clock::now() - start; };
    env.Event(name + " started", {{"path", req.path}});
    try {
      Result<Json> result = op(req);
      if (result) {
        env.Event(name + " finished", {{"path", req.path}, {"duration", since()}});
      } else {
        env.Event(name + " failed",
                  {{"path", req.path}, {"duration", since()}, {"error", result.error()}});
        env.Event("API errors", {{"path", req.path}, {"error", result.error()}});
      }
      return result;
    } catch (const std::exception& e) {
      env.Event(name + " panic", {{"path", req.path}, {"duration", since()}, {"panic", e.what()}});
      throw;
    } catch (...) {
      env.Event(name + " panic",
                {{"path", req.path}, {"duration", since()}, {"panic", "unknown exception"}});
      throw;
    }
  };
}

// Lookup failures answer status 400, not 404; the code is what names the case, and it is sent only
// in the GET form.
Error ProjectNotFoundError() { return Error::Coded(400, "project_not_found", "Project not found"); }
Error PipelineNotFoundError() {
  return Error::Coded(400, "pipeline_not_found", "Pipeline not found");
}
Error RunNotActiveError() { return Error::Coded(400, "run_not_active", "Run is not active."); }
Error NodeNotFoundError() { return Error::Coded(400, "node_not_found", "node log not found"); }

Result<nlohmann::json> DecodeBody(std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // An empty body does not parse either, so it ends here too.
  if (doc.is_discarded()) return Fail("invalid JSON body");
  if (!doc.is_object()) return Fail("request body must be a JSON object");
  return doc;
}

// Finds a member without regard to letter case. Keys are visited in sorted order, so with both
// "Path" and "path" present the first, "Path", wins. The pointer leads into `object` and is valid
// only as long as that lives unchanged.
const nlohmann::json* FindKeyFold(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const std::string want = ToLower(key);
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (ToLower(it.key()) == want) return &it.value();
  }
  return nullptr;
}

Result<std::string> TextMember(const nlohmann::json& object, std::string_view key,
                               std::string_view context) {
  const nlohmann::json* v = FindKeyFold(object, key);
  // Absent and null both read as an empty text, so callers that need a value must check for
  // emptiness themselves.
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return Fail(std::string(context) + ": " + std::string(key) + " must be a text");
  return v->get<std::string>();
}

Result<bool> BoolMember(const nlohmann::json& object, std::string_view key,
                        std::string_view context) {
  const nlohmann::json* v = FindKeyFold(object, key);
  if (v == nullptr || v->is_null()) return false;
  // Nothing is converted: 1 or "true" is refused, while an absent member or null counts as false.
  if (!v->is_boolean()) {
    return Fail(std::string(context) + ": " + std::string(key) + " must be true or false");
  }
  return v->get<bool>();
}

Json ValidationOutputJson(const pipeline::validationOutput& v) {
  return Json::parse(pipeline::validationOutputJson(v));
}

// The issues are passed through a whole validation output and taken out again, so error details
// have the same shape as the "errors" of a validation result.
Json ValidationIssuesJson(const std::vector<pipeline::validationOutputIssue>& issues) {
  pipeline::validationOutput v;
  v.Errors = issues;
  return ValidationOutputJson(v)["errors"];
}

std::vector<std::string> SplitSegments(std::string_view rest) { return Split(rest, "/"); }

void AddPipelineSubroute(ServerEnv& env, PipelineSubroute handler) {
  // The handler added last is asked first. After adding A and then B, a request goes to B, then to
  // A, then to the plain 404. A handler that returns false must leave the reply untouched, because
  // the next one writes into it.
  env.PipelineSubroutes = [handler = std::move(handler), previous = env.PipelineSubroutes](
                              const std::string& project, const std::string& pipeline,
                              const std::vector<std::string>& rest, const Request& req,
                              Reply& reply) {
    if (handler(project, pipeline, rest, req, reply)) return;
    if (previous) return previous(project, pipeline, rest, req, reply);
    WriteNotFound(reply);
  };
}

void Router::Exact(std::string path, Handler h) { exact_[std::move(path)] = std::move(h); }

void Router::Subtree(std::string prefix, Handler h) {
  subtrees_.emplace_back(std::move(prefix), std::move(h));
  // Longest prefix first, so the first match in Serve is the most specific one. The sort is
  // stable: of two equal prefixes the one added first keeps answering, whereas a repeated Exact
  // path replaces the earlier handler.
  std::stable_sort(subtrees_.begin(), subtrees_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

void Router::Fallback(Handler h) { fallback_ = std::move(h); }

void Router::Serve(const Request& req, Reply& reply) const {
  if (auto it = exact_.find(req.path); it != exact_.end()) return it->second(req, reply);
  for (const auto& [prefix, h] : subtrees_) {
    // The prefix is compared as plain text, so "/a/b" would also match "/a/bc"; a trailing slash
    // limits it to whole segments. The chosen handler's answer is final, even a 404.
    if (req.path.starts_with(prefix)) return h(req, reply);
  }
  if (fallback_) return fallback_(req, reply);
  WriteNotFound(reply);
}

}  // namespace vrk::server
