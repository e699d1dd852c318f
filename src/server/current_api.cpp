/*
 * Serves the HTTP API for the single pipeline definition and build store of the working folder.
 * AddCurrentProjectRoutes ties each path to a handler, which returns JSON data or an error that
 * the reply helpers turn into a response. Handlers keep nothing between requests: they open the
 * store and read the definition anew, so changes made from the command line show at once. Handlers
 * that replace the definition save a backup first, and those that start a run validate the
 * definition first. Log text and run output pass through MaskSecrets before they are sent.
 */
#include "server/current_api.h"

#include <errno.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/time.h"
#include "inspect/diagnose.h"
#include "inspect/references.h"
#include "inspect/report.h"
#include "pipeline/load.h"
#include "pipeline/params.h"
#include "pipeline/plan_report.h"
#include "pipeline/readfile.h"
#include "pipeline/validation_issues.h"
#include "server/pipeline_registry.h"
#include "server/pipelines.h"
#include "server/plan_api.h"
#include "server/runs.h"
#include "store/ids.h"
#include "store/store.h"

namespace vrk::server {

namespace {

// Relative to the working folder, as the command line names them (see the header).
const std::string kFile = pipeline::kPipelineFileName;

// The root is a relative path, so this depends on the process staying in its working folder.
store::Store currentStore() { return store::New(store::kDefaultRoot); }

// Shared by loading, validating and planning, so that they parse under the same file name and the
// same rules.
pipeline::ParseOptions currentParseOptions() {
  pipeline::ParseOptions opts;
  opts.FileName = kFile;
  return opts;
}

// The "id" query, "latest" when it is absent or empty.
std::string buildRef(const Request& req) {
  std::string id = req.Query("id");
  return id.empty() ? "latest" : id;
}

// A copy of the definition's bytes in the data folder's "backups", named by the time; the path.
Result<std::string> backupDefinition(std::string_view bytes) {
  // Callers must stop when this fails: they overwrite the definition next, and the old text would
  // have no copy.
  const std::string dir = JoinPath(store::kDefaultRoot, "backups");
  if (Status made = MakeDirs(dir); !made) return Fail(made.error());
  const std::string path = JoinPath(dir, "mirvek-ci." + FormatCompactUTC(Now()) + ".yaml.bak");
  if (Status w = WriteFileAtomic(path, bytes); !w) return Fail(w.error());
  return path;
}

// The working folder's definition as `vrk validate --json` reports it.
pipeline::validationOutput validateWorkingFile() {
  // A definition that does not load is a result here, not a failure: Valid is false and Errors
  // holds the reasons. Callers that only need a yes or no read Valid.
  pipeline::validationOutput out;
  out.PipelineFile = kFile;
  std::vector<pipeline::Diagnostic> warnings;
  auto loaded = pipeline::LoadWithOptions(kFile, currentParseOptions(), &warnings);
  out.Valid = loaded.has_value();
  if (loaded) {
    out.Pipeline = loaded->Name;
  } else {
    // Without a loaded pipeline there is no declared name, so the file name supplies one.
    out.Pipeline = pipeline::pipelineNameFromFile(kFile);
    out.Errors = pipeline::validationIssuesFromError(&loaded.error());
  }
  // Warnings are collected through the out parameter, so they are reported whether or not the load
  // succeeded.
  for (const pipeline::Diagnostic& w : warnings) {
    out.Warnings.push_back(pipeline::validationIssueFromWarning(w));
  }
  return out;
}

// A text that is not saved, validated as the working folder's definition would be.
Result<pipeline::validationOutput> validateText(std::string_view yaml) {
  return ValidateTempYAML(yaml, currentParseOptions(), pipeline::pipelineNameFromText(yaml));
}

// The "Defined" members let a client tell a value written in the definition from one that merely
// has its default, such as an empty text from no text.
Json parameterJson(const pipeline::Parameter& p) {
  Json j = Json::object();
  j["Name"] = p.Name;
  j["Type"] = p.Type;
  // A secret's default is a secret too.
  j["Default"] = pipeline::IsSecretParameter(p) ? std::string() : p.Default;
  // Stays true for a secret with a default, so a client can see that one exists without seeing it.
  j["DefaultDefined"] = p.DefaultDefined;
  j["Required"] = p.Required;
  j["RequiredDefined"] = p.RequiredDefined;
  // No restriction is sent as null, not as an empty list.
  j["Allowed"] = p.Allowed.empty() ? Json() : Json(p.Allowed);
  j["Description"] = p.Description;
  j["Secret"] = p.Secret;
  j["SecretDefined"] = p.SecretDefined;
  return j;
}

// Only the name depends on the server, taken from the last element of its working folder. The rest
// are constants, so this reads no store and cannot fail.
Result<Json> projectData(const ServerEnv& env) {
  Json d = Json::object();
  d["id"] = "current";
  d["latestStatus"] = "unknown";
  d["name"] = BaseName(env.WorkDir);
  d["pipelineCount"] = 1;
  d["recentPipelines"] = Json::array();
  d["recentRuns"] = Json::array();
  d["runCount"] = 0;
  d["runningCount"] = 0;
  return d;
}

// The raw text is read before the definition is parsed, because a broken definition must still
// reach the editor: it is returned with its text, an empty parameter list and a name made from the
// file name.
Result<Json> pipelineData() {
  auto text = pipeline::ReadDefinitionFile(kFile, kFile);
  if (!text) {
    // A missing file gets its own message with the command that creates one; other read errors
    // pass through as they are.
    if (text.error().Is(ErrorKind::NotExist)) {
      return Fail("pipeline file " + kFile + " does not exist; run vrk init");
    }
    return Fail(text.error());
  }
  auto loaded = pipeline::LoadWithOptions(kFile, currentParseOptions());
  Json params = Json::array();
  if (loaded) {
    for (const pipeline::Parameter& p : loaded->Parameters) params.push_back(parameterJson(p));
  }
  Json d = Json::object();
  d["name"] = loaded ? loaded->Name : pipeline::pipelineNameFromFile(kFile);
  d["parameters"] = std::move(params);
  d["path"] = kFile;
  d["yaml"] = std::move(*text);
  return d;
}

// A definition that does not load, or has no name, still gives an entry, named after the file. A
// store that cannot be listed is an error, since the counts would be wrong.
Result<Json> pipelinesData() {
  std::string name = pipeline::pipelineNameFromFile(kFile);
  if (auto loaded = pipeline::LoadWithOptions(kFile, currentParseOptions());
      loaded && !loaded->Name.empty()) {
    name = loaded->Name;
  }
  auto builds = currentStore().ListBuilds();
  if (!builds) return Fail(builds.error());
  Json s = Json::object();
  s["name"] = name;
  s["file"] = kFile;
  if (builds->empty()) {
    s["latestStatus"] = "unknown";
  } else {
    // The first build of the list is taken as the newest, here and in the status and run replies.
    const store::Build& latest = builds->front();
    // The times are copied from the build's own JSON, so they have the same format here as in the
    // build replies. Members without a value are left out rather than sent empty.
    const Json record = BuildJson(latest);
    if (!latest.BuildID.empty()) s["latestBuildId"] = latest.BuildID;
    s["latestStatus"] = latest.Status;
    if (!IsZero(latest.StartedAt)) s["latestStartedAt"] = record["started_at"];
    if (latest.FinishedAt) s["latestFinishedAt"] = record["finished_at"];
    if (!latest.Duration.empty()) s["duration"] = latest.Duration;
  }
  s["runCount"] = builds->size();
  return Json{{"pipelines", Json::array({std::move(s)})}};
}

// The body and the template name are checked in full before the disk is touched, so a bad request
// leaves the existing definition and the backups as they were.
Result<Json> createPipelineData(const Request& req) {
  auto body = DecodeBody(req.body);
  if (!body) return Fail(body.error());
  auto name = TextMember(*body, "template", "invalid request body");
  if (!name) return Fail(name.error());
  auto overwrite = BoolMember(*body, "overwrite", "invalid request body");
  if (!overwrite) return Fail(overwrite.error());
  const std::vector<PipelineTemplate>& all = StandalonePipelineTemplates();
  auto it = std::find_if(all.begin(), all.end(),
                         [&](const PipelineTemplate& t) { return t.Name == *name; });
  if (it == all.end()) return Fail("unknown template " + Quote(*name));
  std::string backup;
  // An existing definition is replaced only when the request says so, and only after its bytes are
  // saved. "backupPath" stays empty when there was nothing to replace.
  if (Exists(kFile)) {
    if (!*overwrite) {
      return Fail("pipeline " + kFile + " already exists; set overwrite=true to replace it");
    }
    auto old = ReadFile(kFile);
    if (!old) return Fail(old.error());
    auto saved = backupDefinition(*old);
    if (!saved) return Fail(saved.error());
    backup = std::move(*saved);
  }
  if (Status w = WriteFileAtomic(kFile, it->Content); !w) return Fail(w.error());
  Json d = Json::object();
  d["backupPath"] = backup;
  d["path"] = kFile;
  d["template"] = *name;
  return d;
}

Result<Json> validateData(const Request& req) {
  std::string yaml;
  // Parsing without exceptions yields a discarded value on bad input, which is not an object. So a
  // malformed body, a missing or non-text "yaml" and an empty one all lead to the working folder's
  // file being validated.
  nlohmann::json body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_object()) {
    if (const nlohmann::json* v = FindKeyFold(body, "yaml"); v && v->is_string()) {
      yaml = v->get<std::string>();
    }
  }
  if (yaml.empty()) return ValidationOutputJson(validateWorkingFile());
  auto v = validateText(yaml);
  if (!v) return Fail(v.error());
  return ValidationOutputJson(*v);
}

// The order is validate, read the old text, back it up, write. Each step returns on failure, so
// the definition is replaced only once its previous text has been saved.
Result<Json> savePipelineData(const Request& req) {
  auto body = DecodeBody(req.body);
  if (!body) return Fail(body.error());
  auto yaml = TextMember(*body, "yaml", "invalid request body");
  if (!yaml) return Fail(yaml.error());
  auto force = BoolMember(*body, "force", "invalid request body");
  if (!force) return Fail(force.error());
  auto v = validateText(*yaml);
  // `force` does not help here: it overrides a negative verdict, not a validation that could not
  // be carried out.
  if (!v) return Fail(v.error());
  // A forced save still returns the validation result, so the client sees what is wrong with the
  // text it stored.
  if (!v->Valid && !*force) return Fail("validation failed");
  // Saving replaces a definition; it never makes the first one (that is what create is for).
  auto old = ReadFile(kFile);
  if (!old) return Fail(old.error());
  auto backup = backupDefinition(*old);
  if (!backup) return Fail(backup.error());
  if (Status w = WriteFileAtomic(kFile, *yaml); !w) return Fail(w.error());
  Json d = Json::object();
  d["backupPath"] = *backup;
  d["validation"] = ValidationOutputJson(*v);
  return d;
}

Result<Json> planData(const Request& req) {
  // Checked first, so that a problem with the file itself is reported before parameters are looked
  // at.
  if (Status found = pipeline::checkPlanFile(kFile); !found) return Fail(found.error());
  return PlanData(kFile, currentParseOptions(), ParamsFromRequest(req.body));
}

// The reply of a foreground run: its masked text and the newest build's id and status.
Result<Json> foregroundRunData(const Status& ran, const std::string& output) {
  // A failed run is answered with its error alone; the output collected so far is not sent.
  if (!ran) return Fail(UIParameterError(ran.error()));
  Json d = Json::object();
  // The run has ended by now, so its build is looked up as the newest in the store. If the store
  // cannot be listed or is empty, "buildID" and "status" are missing but the output is still sent.
  auto builds = currentStore().ListBuilds();
  if (builds && !builds->empty()) d["buildID"] = builds->front().BuildID;
  d["output"] = MaskSecrets(output);
  if (builds && !builds->empty()) d["status"] = builds->front().Status;
  return d;
}

// The request is held until the run has ended, since the output is collected in memory and sent as
// one reply. The stop token is handed over so that a stopping server can end the run.
Result<Json> runData(ServerEnv& env, const Request& req) {
  if (!validateWorkingFile().Valid) return Fail("validation failed");
  // ForegroundRun is an optional hook; calling it unset would throw.
  if (!env.ForegroundRun) return Fail("runs are not available in this server");
  std::ostringstream out;
  Status ran = env.ForegroundRun(ParamsFromRequest(req.body), out, env.Stopping.get_token());
  return foregroundRunData(ran, out.str());
}

// POST /api/runs/{build}/rerun: the run of that build again, in the foreground like /api/run, and
// answered the same way.
Result<Json> rerunData(ServerEnv& env, const std::string& build, const Request& req) {
  // The id comes from the URL, so its shape is checked before it reaches the store.
  if (!store::HasIDShape(store::IDShape::BuildReference, build)) return Fail("invalid build id");
  // A rerun uses the definition as it is now, not as it was in the earlier build, so the current
  // file has to be valid.
  if (!validateWorkingFile().Valid) return Fail("validation failed");
  if (!env.ForegroundRunWith) return Fail("runs are not available in this server");
  ForegroundRunOptions options;
  options.RerunOf = build;
  options.FailedOnly = FailedOnlyFromRequest(req.body);
  std::ostringstream out;
  Status ran = env.ForegroundRunWith(RerunParamsFromRequest(req.body), options, out,
                                     env.Stopping.get_token());
  return foregroundRunData(ran, out.str());
}

// A store that cannot be listed counts as empty here, with a count of 0 and a null "latest", where
// listRecords returns the error.
Result<Json> statusData() {
  auto builds = currentStore().ListBuilds();
  const bool any = builds && !builds->empty();
  Json d = Json::object();
  d["buildCount"] = builds ? builds->size() : 0;
  d["latest"] = any ? BuildJson(builds->front()) : Json();
  return d;
}

// The operations on one build by reference: "build", "logs", "artifacts", "report", "diagnose".
Result<Json> buildView(std::string_view what, const std::string& ref) {
  if (!store::HasIDShape(store::IDShape::BuildReference, ref)) return Fail("invalid build id");
  const store::Store st = currentStore();
  // Handled before the record is loaded, because WriteDiagnosis takes the reference itself.
  if (what == "diagnose") {
    std::ostringstream text;
    if (Status ok = inspect::WriteDiagnosis(st, ref, text); !ok) return Fail(ok.error());
    return Json{{"diagnosis", text.str()}};
  }
  // Turns a reference such as "latest" into a record; the replies below then carry that record's
  // own id, not the text the client sent.
  auto b = inspect::resolveBuildReference(st, ref);
  if (!b) return Fail(b.error());
  if (what == "build") return BuildJson(*b);
  Json d = Json::object();
  if (what == "logs") {
    // A record edited to point elsewhere is refused rather than followed.
    if (Status inside = inspect::checkLogPathInDataFolder(b->LogFilePath, st.Root); !inside) {
      return Fail(inside.error());
    }
    auto text = ReadFile(b->LogFilePath);
    if (!text) return Fail(text.error());
    d["buildID"] = b->BuildID;
    d["logs"] = MaskSecrets(*text);
  } else if (what == "artifacts") {
    const Json record = BuildJson(*b);
    // Clients get an array even when the record's JSON has no such member.
    d["artifacts"] = record.contains("artifacts") ? record["artifacts"] : Json::array();
    d["buildID"] = b->BuildID;
  } else {
    // Reached by "report" and by a name no branch above handles, so callers must pass only known
    // names.
    d["buildID"] = b->BuildID;
    d["report"] = inspect::formatBuildReport(st, "text", *b);
  }
  return d;
}

// Guards the path-based calls of buildView. A name added here also needs its own branch there, or
// it would be answered with the report.
bool isBuildSubresource(std::string_view s) {
  return s == "logs" || s == "report" || s == "diagnose" || s == "artifacts";
}

// Serves two routes: "/api/builds" sends the bare array, "/api/runs" wraps it in a "runs" member.
Result<Json> listRecords() {
  auto builds = currentStore().ListBuilds();
  if (!builds) return Fail(builds.error());
  Json list = Json::array();
  for (const store::Build& b : *builds) list.push_back(BuildJson(b));
  return list;
}

// Below "/api/runs/": {build} GET and DELETE, {build}/delete POST, {build}/<sub-resource> GET;
// everything else the plain 404.
void handleRuns(ServerEnv& env, const Request& req, Reply& r) {
  // The prefix is cut off first, so "/api/runs/b1/logs" gives the segments "b1" and "logs".
  const std::vector<std::string> segs =
      SplitSegments(std::string_view(req.path).substr(std::string_view("/api/runs/").size()));
  const std::string& build = segs[0];
  // Shared by the DELETE request and by the POST form, which differ only in how the reply is
  // written. It refers to `build` and so to `segs`, which is fine because it is called before this
  // function returns.
  auto deletion = [&](const Request&) { return DeleteCurrentRun(build); };
  if (segs.size() == 1) {
    if (req.method == "DELETE") return ReplyDelete(r, LoggedData(env, "run deleted", deletion)(req));
    if (req.method == "GET") {
      return ReplyGet(r, LoggedData(env, "run details viewed", [&](const Request&) {
                           return buildView("build", build);
                         })(req));
    }
  } else if (segs.size() == 2) {
    if (segs[1] == "delete" && req.method == "POST") {
      return ReplyPost(r, LoggedData(env, "run deleted", deletion)(req));
    }
    if (segs[1] == "rerun" && req.method == "POST") {
      return ReplyPost(r, LoggedData(env, "rerun", [&](const Request& q) {
                           return rerunData(env, build, q);
                         })(req));
    }
    if (isBuildSubresource(segs[1]) && req.method == "GET") {
      return ReplyGet(r, buildView(segs[1], build));
    }
  }
  // A known path with the wrong method also ends here and gets 404, unlike under "/api/builds/".
  WriteNotFound(r);
}

// Below "/api/builds/": {build} and {build}/<sub-resource>, GET only (else 405); other shapes 404.
void handleBuilds(const Request& req, Reply& r) {
  const std::vector<std::string> segs =
      SplitSegments(std::string_view(req.path).substr(std::string_view("/api/builds/").size()));
  // The shape is tested before the method, so a POST to an unknown path gets 404 and a POST to a
  // known one 405.
  const bool known = segs.size() == 1 || (segs.size() == 2 && isBuildSubresource(segs[1]));
  if (!known) return WriteNotFound(r);
  if (req.method != "GET") return WriteMethodNotAllowed(r);
  ReplyGet(r, buildView(segs.size() == 1 ? "build" : segs[1], segs[0]));
}

}  // namespace

// Works line by line on "name=value" text and replaces the whole value: "API_TOKEN=abc" becomes
// "API_TOKEN=****". A line without "=" is passed on unchanged.
std::string MaskSecrets(std::string_view text) {
  std::vector<std::string> lines = Split(text, "\n");
  for (std::string& line : lines) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = line.substr(0, eq);
    // The words are searched in the whole line, not just the name, so "url=host?token=1" becomes
    // "url=****". The cut is at the first "=", so nothing of the value remains.
    const std::string lower = ToLower(line);
    if (pipeline::IsSensitiveName(name) || Contains(lower, "token") || Contains(lower, "secret")) {
      line = name + "=****";
    }
  }
  return Join(lines, "\n");
}

// The record is loaded before its file is removed, because the log path it names is needed
// afterwards. The reply lists what was removed, and a build without a record is answered with 404.
Result<Json> DeleteCurrentRun(std::string_view buildID) {
  const store::Store st = currentStore();
  auto files = store::RunFilesOf(st, buildID);
  if (!files) return Fail(files.error());
  const std::string id(buildID);
  auto record = st.LoadBuild(id);
  if (!record) {
    if (record.error().Is(ErrorKind::NotExist)) {
      return Fail(Error::Coded(404, "", record.error().message()));
    }
    return Fail(record.error());
  }
  Json removed = Json::array();
  // A file that is already gone is no error and is simply not listed. Any other failure stops the
  // deletion at that point.
  for (const std::string& path : {files->Record, files->Log, files->Snapshot}) {
    if (::unlink(path.c_str()) == 0) {
      removed.push_back(path);
    } else if (errno != ENOENT) {
      return Fail("remove " + path + ": " + ErrnoText(errno));
    }
  }
  // A record may name its log another way (an absolute path, say); that file goes too, but only
  // when it sits directly in the logs folder: a record is a file anyone can edit.
  const std::string& log = record->LogFilePath;
  // For build "b1" the file must be called "b1.log", so an edited record cannot have another run's
  // log removed.
  if (!log.empty() && BaseName(log) == id + ".log") {
    std::error_code ec;
    // Both folders are made absolute and cleaned before they are compared, so a relative and an
    // absolute spelling of the same folder match.
    const std::string logDir = CleanPath(std::filesystem::absolute(DirName(log), ec).string());
    const std::string logsDir = CleanPath(std::filesystem::absolute(st.LogsDir(), ec).string());
    // When the record names the log in its usual place, the loop above has already removed it, so
    // a failure here is ignored.
    if (!ec && logDir == logsDir) (void)::unlink(log.c_str());
  }
  // Comes last, once the record, log and snapshot are gone.
  if (Status r = store::RemoveRunFile(st, id, files->Artifacts); !r) return Fail(r.error());
  removed.push_back(files->Artifacts);
  Json d = Json::object();
  d["buildID"] = id;
  d["removed"] = std::move(removed);
  return d;
}

// The handlers hold `env` by reference, so it must outlive the router.
void AddCurrentProjectRoutes(Router& router, ServerEnv& env) {
  // Pairs a path with its operation. With a log name the operation is wrapped so that its use is
  // logged; with null it is registered as it is.
  auto get = [&env](std::string path, const char* logName, Operation op) {
    return std::pair{std::move(path), logName ? LoggedData(env, logName, std::move(op)) : op};
  };
  for (auto [path, op] : {
           get("/api/project", nullptr, [&env](const Request&) { return projectData(env); }),
           get("/api/pipeline", nullptr, [](const Request&) { return pipelineData(); }),
           get("/api/pipelines", "pipelines listed", [](const Request&) { return pipelinesData(); }),
           get("/api/status", nullptr, [](const Request&) { return statusData(); }),
           get("/api/build", nullptr,
               [](const Request& q) { return buildView("build", buildRef(q)); }),
           get("/api/logs", nullptr, [](const Request& q) { return buildView("logs", buildRef(q)); }),
           get("/api/artifacts", nullptr,
               [](const Request& q) { return buildView("artifacts", buildRef(q)); }),
           get("/api/report", nullptr,
               [](const Request& q) { return buildView("report", buildRef(q)); }),
           get("/api/diagnose", "diagnose",
               [](const Request& q) { return buildView("diagnose", buildRef(q)); }),
       }) {
    // `path` and `op` are copies of the list's elements, which are const, so moving from them here
    // is allowed.
    router.Exact(std::move(path), JsonGet(std::move(op)));
  }
  router.Exact("/api/pipeline/create", JsonPost(LoggedData(env, "pipeline created", createPipelineData)));
  router.Exact("/api/pipeline/validate", JsonPost(LoggedData(env, "validation", validateData)));
  router.Exact("/api/pipeline/save", JsonPost(LoggedData(env, "save", savePipelineData)));
  router.Exact("/api/plan", JsonPost(LoggedData(env, "plan", planData)));
  router.Exact("/api/run", JsonPost(LoggedData(env, "run", [&env](const Request& req) {
                 return runData(env, req);
               })));

  // Written out instead of using JsonGet so that other methods get 404, as they do below
  // "/api/runs/".
  router.Exact("/api/runs", [&env](const Request& req, Reply& r) {
    if (req.method != "GET") return WriteNotFound(r);
    ReplyGet(r, LoggedData(env, "runs listed", [](const Request&) -> Result<Json> {
                  auto list = listRecords();
                  if (!list) return Fail(list.error());
                  return Json{{"runs", std::move(*list)}};
                })(req));
  });
  // Takes the paths below the slash; the list itself is the exact route above.
  router.Subtree("/api/runs/", [&env](const Request& req, Reply& r) { handleRuns(env, req, r); });
  router.Exact("/api/builds", JsonGet([](const Request&) { return listRecords(); }));
  router.Subtree("/api/builds/", handleBuilds);
}

}  // namespace vrk::server
