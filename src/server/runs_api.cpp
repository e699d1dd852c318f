#include "server/runs_api.h"

#include "store/run_owner.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "logs/sanitize.h"
#include "server/artifact_download.h"
#include "server/node_logs.h"
#include "server/pipeline_registry.h"
#include "inspect/report.h"
#include "server/runs.h"
#include "store/ids.h"
#include "store/run_owner.h"
#include "store/run_numbers.h"
#include "store/store.h"

namespace vrk::server {

namespace {

constexpr char kOlderRunNote[] =
    "Exact stage, job, and step logs were not recorded for this older run.\n"
    "Showing the available run log.\n"
    "\n";

// The request's query as text, for the event log.
std::string rawQuery(const Request& req) {
  std::string out;
  for (const auto& [key, value] : req.query) {
    if (!out.empty()) out += '&';
    out += key + "=" + value;
  }
  return out;
}

}  // namespace

Result<store::Build> LoadPipelineBuild(std::string_view pipelineID, std::string_view buildID,
                                       const Project& project) {
  // Checked before anything else: the id names files below the pipeline's data folder.
  if (!store::HasIDShape(store::IDShape::BuildOrLatest, buildID)) return Fail("invalid build id");
  auto paths = ResolvePipelineRuntimePaths(pipelineID, project);
  if (!paths) return Fail("pipeline not found in this project");
  store::Build b;
  if (buildID == "latest") {
    auto runs = ListPipelineBuilds(pipelineID, project);
    if (!runs) return std::unexpected(runs.error());
    if (runs->empty()) return Fail("no builds found");
    b = std::move(runs->front());
  } else {
    const store::Store st = store::New(paths->DataRoot);
    auto loaded = st.LoadBuild(buildID);
    if (!loaded) {
      // Any failure to read the file is a missing run to the client; a record that does not
      // decode keeps its decoding error.
      if (loaded.error().Is(ErrorKind::NotExist) ||
          StartsWith(loaded.error().message(), "load build ")) {
        return Fail("build " + Quote(buildID) + " does not exist");
      }
      return std::unexpected(loaded.error());
    }
    b = std::move(*loaded);
  }
  if (b.PipelineID.empty()) b.PipelineID = std::string(pipelineID);
  return b;
}

Result<Json> CancelProjectRun(ServerEnv& env, const Project& project, std::string_view pipelineID,
                              std::string_view buildID) {
  auto b = LoadPipelineBuild(pipelineID, buildID, project);
  if (!b) return std::unexpected(b.error());
  Json data = Json::object();
  data["buildId"] = std::string(buildID);
  if (store::IsTerminalStatus(b->Status)) {
    data["cancelRequested"] = b->Status == store::StatusCancelled;
    return data;
  }
  auto entry = ResolveProjectPipeline(pipelineID, project);
  if (!entry) return Fail("pipeline not found in this project");
  if (env.Runs == nullptr || !env.Runs->Cancel(project.ID, entry->ID, b->BuildID)) {
    // Not one of ours: a `vrk run` in the folder may be running it. Its process gets what Ctrl-C
    // would give it, once it is confirmed to be the live holder of that run's lock.
    // Once only: a second interrupt makes `vrk` end at once, without settling its record.
    static std::mutex interruptMu;
    static std::set<std::string> interrupted;
    const store::Store st = store::New(PipelineDataRoot(project, entry->ID));
    const std::string key = store::RunLockPath(st, b->BuildID);
    std::lock_guard lock(interruptMu);
    if (interrupted.count(key) == 0) {
      if (!store::InterruptRunOwner(st, b->BuildID)) return std::unexpected(RunNotActiveError());
      interrupted.insert(key);
      env.Event("command-line run interrupted", {{"buildId", b->BuildID}});
    }
  }
  data["cancelRequested"] = true;
  return data;
}

// An optional query member that is a byte count or position, as plain decimal digits.
static Result<std::optional<uint64_t>> byteQuery(const Request& req, const std::string& name) {
  if (!req.HasQuery(name)) return std::optional<uint64_t>{};
  const std::string text = req.Query(name);
  uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || ptr != text.data() + text.size()) {
    return Fail(name + " must be a whole number of bytes");
  }
  return std::optional<uint64_t>{value};
}

// The arrival times noted beside a step's log for the lines starting in [from, to), in order. A
// missing or unreadable times file (older runs, stage and job logs) gives none.
static std::vector<std::pair<uint64_t, int64_t>> lineTimes(const std::string& path, uint64_t from,
                                                            uint64_t to) {
  std::vector<std::pair<uint64_t, int64_t>> out;
  auto text = ReadFile(path);
  if (!text) return out;
  uint64_t last = 0;
  for (std::string_view line : Split(*text, "\n")) {
    size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    auto offset = ParseInt64(line.substr(0, sp));
    auto ms = ParseInt64(line.substr(sp + 1));
    if (!offset || !ms || *offset < 0) continue;
    if (static_cast<uint64_t>(*offset) < from || static_cast<uint64_t>(*offset) >= to) continue;
    if (!out.empty() && static_cast<uint64_t>(*offset) <= last) continue;  // file order only
    last = static_cast<uint64_t>(*offset);
    out.emplace_back(*offset, *ms);
  }
  return out;
}

// The position just after the last line feed in [start, end), or `start` when there is none.
static Result<uint64_t> endOfLastLine(FileReader& file, uint64_t start, uint64_t end) {
  std::string buf(64 * 1024, '\0');
  while (end > start) {
    const uint64_t from = end - start > buf.size() ? end - buf.size() : start;
    size_t have = 0;
    while (from + have < end) {
      auto n = file.ReadAt(from + have, buf.data() + have, static_cast<size_t>(end - from - have));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) return start;  // cut short while read
      have += *n;
    }
    const std::string_view piece(buf.data(), have);
    if (const size_t nl = piece.rfind('\n'); nl != std::string_view::npos) return from + nl + 1;
    end = from;
  }
  return start;
}

namespace {

// The name a downloaded log is offered under: "<build>-<node>.log" ("<build>.log" for the whole
// run), with anything but letters, digits, '.', '-' and '_' made '_' so no browser reads a path
// or a header break out of it.
std::string downloadName(std::string_view buildID, std::string_view nodeID) {
  std::string name(buildID);
  if (!nodeID.empty()) name += "-" + std::string(nodeID);
  for (char& c : name) {
    const bool keep = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    if (!keep) c = '_';
  }
  if (name.empty() || name.front() == '.') name.insert(0, "log");
  return name + ".log";
}

}  // namespace

Result<NodeLogReply> OpenProjectRunNodeLog(ServerEnv& env, const Project& project,
                                           std::string_view pipelineID, std::string_view buildID,
                                           const Request& req) {
  auto b = LoadPipelineBuild(pipelineID, buildID, project);
  if (!b) return std::unexpected(b.error());
  auto paths = ResolvePipelineRuntimePaths(pipelineID, project);
  if (!paths) return std::unexpected(paths.error());

  std::string nodeID(TrimSpace(req.Query("nodeId")));
  if (nodeID.empty()) nodeID = std::string(TrimSpace(req.Query("node")));
  env.Event("node_log_requested", {{"project_id", project.ID},
                                   {"pipeline_id", std::string(pipelineID)},
                                   {"build_id", b->BuildID},
                                   {"raw_query", rawQuery(req)},
                                   {"requested_node_id", nodeID}});

  NodeLogLookup node = LogReferenceForNode(*b, nodeID);
  if (!node.Found) return std::unexpected(NodeNotFoundError());
  auto offset = byteQuery(req, "offset");
  if (!offset) return std::unexpected(offset.error());
  auto limit = byteQuery(req, "limit");
  if (!limit) return std::unexpected(limit.error());
  if (*limit && (!*offset || **limit == 0)) return Fail("limit needs an offset and must be above 0");
  const std::string ansi = req.Query("ansi");
  if (!ansi.empty() && ansi != "0" && ansi != "1") return Fail("ansi must be 0 or 1");
  const std::string times = req.Query("times");
  if (!times.empty() && times != "0" && times != "1") return Fail("times must be 0 or 1");
  const std::string download = req.Query("download");
  if (!download.empty() && download != "0" && download != "1") return Fail("download must be 0 or 1");

  std::string ref = node.LogFile;
  auto path = ResolvePipelineLogPath(ref, *paths);
  if (!path) return std::unexpected(path.error());
  // The file is opened here and read while the reply is sent, so a log of any length is never
  // held whole. Its length is fixed at this point: a step still writing to it cannot tear the
  // reply, it only adds text the next request will see.
  auto file = FileReader::Open(*path);
  NodeLogReply out;
  if (!file && file.error().Is(ErrorKind::NotExist) && !nodeID.empty() &&
      b->NodeLogsVersion != 1) {
    ref = LogReferenceForNode(*b, "").LogFile;
    auto runPath = ResolvePipelineLogPath(ref, *paths);
    if (!runPath) return std::unexpected(runPath.error());
    file = FileReader::Open(*runPath);
    out.note = kOlderRunNote;
    out.fallbackUsed = true;
  }
  if (!file) {
    if (file.error().Is(ErrorKind::NotExist)) {
      env.Event("node_log_missing", {{"node_id", nodeID},
                                     {"relative_log_file", ref},
                                     {"node_logs_version", b->NodeLogsVersion}});
      return Fail("The log for the selected " + (node.Type.empty() ? std::string("node") : node.Type) +
                  " is unavailable.");
    }
    return std::unexpected(file.error());
  }
  const std::string scope = nodeID.empty() ? "run" : "node";
  env.Event("node_log_resolved", {{"requested_node_id", nodeID},
                                  {"returned_node_id", nodeID},
                                  {"node_type", node.Type},
                                  {"scope", scope},
                                  {"relative_log_file", ref},
                                  {"fallback", out.fallbackUsed}});

  Json& head = out.head;
  head = Json::object();
  head["buildId"] = b->BuildID;
  head["nodeId"] = nodeID;
  head["nodeType"] = node.Type;
  head["nodeName"] = node.Name;
  head["status"] = node.Status;
  if (node.DurationMs != 0) head["durationMs"] = node.DurationMs;
  head["scope"] = scope;
  head["fallbackUsed"] = out.fallbackUsed;
  out.complete = store::IsTerminalStatus(b->Status);
  // Step output keeps its colours in the node logs; a reader gets them only when it asks.
  out.colour = ansi == "1";
  if (*offset) {
    // Only the text after `offset` is sent. While the run goes on, the reply stops after the last
    // whole line, so a line still being written is sent once, whole, by a later request. An
    // offset past the end (the log was replaced) starts over from the beginning.
    uint64_t start = **offset <= file->size() ? **offset : 0;
    auto end = out.complete ? Result<uint64_t>(file->size()) : endOfLastLine(*file, start, file->size());
    if (!end) return std::unexpected(end.error());
    // With a limit, the reply stops after the last whole line within it (a page shows the first
    // screen of a long log before the rest has come); "more" tells that text was held back.
    // When not even one whole line fits, the limit is not applied.
    if (*limit && *end - start > **limit) {
      auto cut = endOfLastLine(*file, start, start + **limit);
      if (!cut) return std::unexpected(cut.error());
      if (*cut > start) {
        end = *cut;
        head["more"] = true;
      }
    }
    file->Seek(start);
    file->Limit(*end);
    if (start > 0) out.note.clear();
    head["offset"] = start;
    head["nextOffset"] = *end;
    out.start = start;
  }
  if (times == "1") {
    out.withTimes = true;
    if (!out.fallbackUsed) out.times = lineTimes(*path + kTimesSuffix, out.start, file->size());
  }
  if (download == "1") {
    out.download = true;
    out.fileName = downloadName(b->BuildID, nodeID);
  }
  out.file = std::make_shared<FileReader>(std::move(*file));
  return out;
}

namespace {

// Maps the file positions of noted line times to line indexes of the reply's content while the
// file's text streams by. Cleaning the text for the reply removes sequences but never adds or
// removes a line feed of the file (the engine wrote it cleaned already), so lines match.
class LineCounter {
 public:
  LineCounter(const std::vector<std::pair<uint64_t, int64_t>>& times, uint64_t start,
              std::string_view note)
      : times_(times), pos_(start) {
    for (char c : note) line_ += c == '\n';
  }
  void Feed(std::string_view chunk) {
    const uint64_t end = pos_ + chunk.size();
    size_t scanned = 0;
    while (next_ < times_.size() && times_[next_].first < end) {
      const size_t at = static_cast<size_t>(times_[next_].first - pos_);
      for (; scanned < at; ++scanned) line_ += chunk[scanned] == '\n';
      out_.emplace_back(line_, times_[next_].second);
      ++next_;
    }
    for (; scanned < chunk.size(); ++scanned) line_ += chunk[scanned] == '\n';
    pos_ = end;
  }
  std::string Json() const {
    std::string s = "[";
    for (size_t i = 0; i < out_.size(); ++i) {
      s += fmt::format("{}[{},{}]", i == 0 ? "" : ",", out_[i].first, out_[i].second);
    }
    return s + "]";
  }

 private:
  const std::vector<std::pair<uint64_t, int64_t>>& times_;
  uint64_t pos_;
  uint64_t line_ = 0;
  size_t next_ = 0;
  std::vector<std::pair<uint64_t, int64_t>> out_;
};

// The cleaned text alone, as a file to save; streamed like the JSON reply.
void writeNodeLogDownload(Reply& r, NodeLogReply log) {
  r.status = 200;
  r.contentType = "text/plain; charset=utf-8";
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Content-Disposition", AttachmentDisposition(log.fileName));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.stream = [note = std::move(log.note), file = std::move(log.file),
              colour = log.colour](const BodyWriter& write) {
    logs::Sanitizer clean(4096, colour);
    std::string cleaned;
    auto emit = [&](std::string_view text, bool last) {
      cleaned.clear();
      clean.Feed(text, cleaned);
      if (last) clean.Finish(cleaned);
      return cleaned.empty() || write(cleaned);
    };
    if (!emit(note, false)) return false;
    std::string buf(64 * 1024, '\0');
    while (true) {
      auto n = file->Read(buf.data(), buf.size());
      if (!n) return false;
      if (*n == 0) break;
      if (!emit(std::string_view(buf.data(), *n), false)) return false;
    }
    return emit({}, true);
  };
}

}  // namespace

void WriteNodeLogReply(Reply& r, NodeLogReply log) {
  if (log.download) {
    writeNodeLogDownload(r, std::move(log));
    return;
  }
  r.status = 200;
  r.contentType = "application/json";
  r.headers.emplace_back("Cache-Control", "no-store");
  // {"ok":true,"data":{<head>,"content":"<log>","complete":<bool>}} written as WriteJSON would
  // write it, with the log cleaned and escaped piece by piece.
  std::string prefix = "{\"ok\":true,\"data\":" + EncodeJson(log.head);
  prefix.pop_back();  // the head's closing brace
  prefix += ",\"content\":\"";
  std::string suffix = std::string("\",\"complete\":") + (log.complete ? "true" : "false");
  r.stream = [prefix = std::move(prefix), suffix = std::move(suffix), note = std::move(log.note),
              file = std::move(log.file), colour = log.colour, withTimes = log.withTimes,
              start = log.start, times = std::move(log.times)](const BodyWriter& write) {
    // Lines are counted as the text goes out, to give each noted time the index of its line.
    LineCounter lines(times, start, note);
    // Escape sequences, line endings and multi-byte characters may span pieces; the cleaner
    // holds such bytes back until the next piece. An endless unfinished escape is given up.
    logs::Sanitizer clean(4096, colour);
    std::string cleaned, escaped;
    auto emit = [&](std::string_view text, bool last) {
      cleaned.clear();
      clean.Feed(text, cleaned);
      if (last) clean.Finish(cleaned);
      escaped.clear();
      AppendJsonStringContent(escaped, cleaned);
      return write(escaped);
    };
    if (!write(prefix) || !emit(note, false)) return false;
    std::string buf(64 * 1024, '\0');
    while (true) {
      auto n = file->Read(buf.data(), buf.size());
      if (!n) return false;
      if (*n == 0) break;
      if (withTimes) lines.Feed(std::string_view(buf.data(), *n));
      if (!emit(std::string_view(buf.data(), *n), false)) return false;
    }
    if (!emit({}, true) || !write(suffix)) return false;
    if (withTimes && !write(",\"times\":" + lines.Json())) return false;
    return write("}}\n");
  };
}

Result<Json> PipelineLatestStatus(ServerEnv& env, std::string_view projectID,
                                  std::string_view pipelineID) {
  auto project = ResolveProject(env, projectID);
  if (!project) return std::unexpected(project.error());
  // Only a pipeline of the project has runs to tell of; any other id is refused, not answered
  // with "unknown".
  if (!ResolveProjectPipeline(pipelineID, *project)) return Fail("pipeline not found in this project");
  auto runs = ListPipelineBuilds(pipelineID, *project);
  if (!runs) return std::unexpected(runs.error());
  if (runs->empty()) return Json{{"status", "unknown"}};
  Json d = Json::object();
  d["buildId"] = runs->front().BuildID;
  d["status"] = runs->front().Status;
  return d;
}

// DELETE .../runs/{build}: the run's record, run log, snapshot record, artifacts and node logs.
// Only an id with the build id shape is taken, every path is checked again by the store to be one
// of that run's own files, and a run of which nothing is left is 404.
Result<Json> DeleteProjectRun(ServerEnv& env, const Project& project, std::string_view pipelineID,
                              std::string_view buildID) {
  // The pipeline need not be registered (its runs may outlive it), but its id must be one the
  // registry could have made: it names the folder below "pipelines".
  if (!store::HasIDShape(store::IDShape::Slug, pipelineID)) {
    return Fail("invalid name/id " + Quote(pipelineID));
  }
  if (!store::HasIDShape(store::IDShape::Build, buildID)) return Fail("invalid build id");
  // The task of an active run saves its record until it ends; deleting under it would bring
  // the run back half-written.
  if (env.Runs != nullptr && env.Runs->IsActiveBuild(project.ID, pipelineID, buildID)) {
    return Fail("run is active; cancel it first");
  }
  const store::Store st = store::New(PipelineDataRoot(project, pipelineID));
  auto files = store::RunFilesOf(st, buildID);
  if (!files) return std::unexpected(files.error());
  // The run's node logs go with it; they are no use without its record.
  const std::vector<std::string> listed = {files->Record, files->Log, files->Snapshot, files->Artifacts};
  std::vector<std::string> all = listed;
  all.push_back(files->NodeLogs);
  // Nothing of the run left: there is no such run. A run with some files left (a delete cut
  // short) is still deleted, so that nothing of it stays behind for good.
  if (std::none_of(all.begin(), all.end(), [](const std::string& f) { return Exists(f); })) {
    return Fail(Error::Coded(404, "", "build " + Quote(buildID) + " does not exist"));
  }
  for (const std::string& t : all) {
    if (Status r = store::RemoveRunFile(st, buildID, t); !r) return std::unexpected(r.error());
  }
  Json removed = Json::array();
  for (const std::string& t : listed) removed.push_back(t);
  Json d = Json::object();
  d["buildID"] = std::string(buildID);
  d["removed"] = std::move(removed);
  return d;
}

// GET .../runs/{build}/artifacts/download and .../artifacts/archive.
Status ReplyRunArtifacts(ServerEnv& env, const Project& project, std::string_view pipelineID,
                         std::string_view buildID, bool all, const Request& req, Reply& reply) {
  auto b = LoadPipelineBuild(pipelineID, buildID, project);
  if (!b) return std::unexpected(b.error());
  auto paths = ResolvePipelineRuntimePaths(pipelineID, project);
  if (!paths) return std::unexpected(paths.error());
  env.Event(all ? "artifacts archive requested" : "artifact download requested",
            {{"build_id", b->BuildID}, {"pipeline_id", std::string(pipelineID)}});
  return all ? ReplyArtifactArchive(reply, *paths, *b) : ReplyArtifactDownload(reply, *paths, *b, req);
}

std::string DiagnoseBuildText(const store::Build& b) {
  if (!b.Error.empty()) return b.Error;
  for (const auto& stage : b.Stages) {
    for (const auto& job : stage.Jobs) {
      for (const auto& step : job.Steps) {
        if (!step.Error.empty()) return step.Error;
      }
    }
  }
  return "No failure evidence found.";
}

bool HandleRunSubroute(ServerEnv& env, const std::string& project, const std::string& pipeline,
                       const std::vector<std::string>& rest, const Request& req, Reply& reply) {
  if (rest.size() == 1 && rest[0] == "run") {
    if (req.method != "POST") return false;
    Operation op = LoggedData(env, "pipeline run queued", [&](const Request& r) {
      return RunProjectPipeline(env, project, pipeline, r);
    });
    ReplyPost(reply, op(req), 202);
    return true;
  }
  if (rest.size() == 1 && rest[0] == "status") {
    if (req.method != "GET") return false;
    ReplyGet(reply, LoggedData(env, "run status polled", [&](const Request&) {
                      return PipelineLatestStatus(env, project, pipeline);
                    })(req));
    return true;
  }
  if (rest.empty() || rest[0] != "runs") return false;
  auto resolved = ResolveProject(env, project);
  if (!resolved) {
    WriteMessageError(reply, resolved.error());
    return true;
  }
  const Project& proj = *resolved;
  // ".../runs" and ".../runs/": the pipeline's runs, newest first.
  if (rest.size() == 1 || (rest.size() == 2 && rest[1].empty())) {
    if (req.method != "GET") {
      WriteMethodNotAllowed(reply);
      return true;
    }
    ReplyGet(reply, LoggedData(env, "runs listed", [&](const Request&) -> Result<Json> {
                      if (!ResolveProjectPipeline(pipeline, proj)) {
                        return Fail("pipeline not found in this project");
                      }
                      auto runs = ListPipelineBuilds(pipeline, proj);
                      if (!runs) return std::unexpected(runs.error());
                      // Runs from before numbers existed are shown with the one their place
                      // gives them.
                      store::AssignRunNumbers(*runs);
                      Json list = Json::array();
                      for (const store::Build& b : *runs) list.push_back(BuildJson(b));
                      return Json{{"runs", std::move(list)}};
                    })(req));
    return true;
  }
  // Below "runs" only the build and the one segment after it are looked at.
  const std::string& build = rest[1];
  const std::string sub = rest.size() > 2 ? rest[2] : "";

  if (rest.size() == 2) {
    if (req.method == "DELETE") {
      ReplyDelete(reply, LoggedData(env, "run deleted", [&](const Request&) {
                           return DeleteProjectRun(env, proj, pipeline, build);
                         })(req));
      return true;
    }
    if (req.method != "GET") {
      WriteMethodNotAllowed(reply);
      return true;
    }
    Operation op = LoggedData(env, "run details viewed", [&](const Request&) -> Result<Json> {
      auto b = LoadPipelineBuild(pipeline, build, proj);
      if (!b) return std::unexpected(b.error());
      return BuildJson(*b);
    });
    ReplyGet(reply, op(req));
    return true;
  }
  if (sub == "cancel") {
    if (req.method != "POST") {
      WriteMethodNotAllowed(reply);
      return true;
    }
    Operation op = LoggedData(env, "run cancellation requested", [&](const Request&) {
      return CancelProjectRun(env, proj, pipeline, build);
    });
    Result<Json> result = op(req);
    if (result) {
      WriteData(reply, *result, 202);
    } else {
      WriteMessageError(reply, result.error());
    }
    return true;
  }
  if (sub == "rerun") {
    if (req.method != "POST") {
      WriteMethodNotAllowed(reply);
      return true;
    }
    Operation op = LoggedData(env, "pipeline rerun queued", [&](const Request& r) {
      return RerunProjectPipeline(env, project, pipeline, build, r);
    });
    ReplyPost(reply, op(req), 202);
    return true;
  }
  if (sub == "logs") {
    if (req.method != "GET") {
      WriteMethodNotAllowed(reply);
      return true;
    }
    auto log = OpenProjectRunNodeLog(env, proj, pipeline, build, req);
    if (!log) {
      WriteGetError(reply, log.error());
      return true;
    }
    WriteNodeLogReply(reply, std::move(*log));
    return true;
  }
  if (sub == "artifacts" && rest.size() == 4 && (rest[3] == "download" || rest[3] == "archive")) {
    if (req.method != "GET") {
      WriteMethodNotAllowed(reply);
      return true;
    }
    Status sent = ReplyRunArtifacts(env, proj, pipeline, build, rest[3] == "archive", req, reply);
    if (!sent) WriteGetError(reply, sent.error());
    return true;
  }
  if (req.method != "GET" ||
      (sub != "report" && sub != "status" && sub != "diagnose" && sub != "artifacts")) {
    WriteNotFound(reply);
    return true;
  }
  auto view = [&](const store::Build& b) -> Result<Json> {
    Json d = Json::object();
    if (sub == "report") {
      const store::Store st = store::New(PipelineDataRoot(proj, pipeline));
      d["buildID"] = b.BuildID;
      d["report"] = inspect::formatBuildReport(st, "text", b);
    } else if (sub == "status") {
      const Json record = BuildJson(b);
      d["buildId"] = b.BuildID;
      d["duration"] = b.Duration;
      d["finishedAt"] = record.contains("finished_at") ? record["finished_at"] : Json();
      d["startedAt"] = record.value("started_at", Json());
      d["status"] = b.Status;
    } else if (sub == "diagnose") {
      d["diagnosis"] = DiagnoseBuildText(b);
    } else {
      const Json record = BuildJson(b);
      d["artifacts"] = record.contains("artifacts") ? record["artifacts"] : Json::array();
      d["buildID"] = b.BuildID;
    }
    return d;
  };
  auto get = [&](const Request&) -> Result<Json> {
    auto b = LoadPipelineBuild(pipeline, build, proj);
    if (!b) return std::unexpected(b.error());
    return view(*b);
  };
  ReplyGet(reply, sub == "status" ? LoggedData(env, "run status polled", get)(req) : get(req));
  return true;
}

void AddRunSubroutes(ServerEnv& env) {
  AddPipelineSubroute(env, [&env](const std::string& project, const std::string& pipeline,
                                 const std::vector<std::string>& rest, const Request& req,
                                 Reply& reply) {
    return HandleRunSubroute(env, project, pipeline, rest, req, reply);
  });
}

}  // namespace vrk::server
