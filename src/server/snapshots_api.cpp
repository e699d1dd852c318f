/*
 * Serves a pipeline's snapshot routes, from the tail of the URL to the JSON reply.
 * HandleSnapshotSubroute first resolves project and pipeline into a SnapshotScope, then picks a
 * handler by path and method; the handlers read the snapshot store through that scope and keep no
 * results between requests. Run details come from ManagedRunView, whose failures leave a gap in
 * the reply instead of failing it. The latest comparison hands out an id that the file diff below
 * it later splits and checks against a fresh listing.
 */
#include "server/snapshots_api.h"

#include <iostream>
#include <mutex>

#include "base/fs.h"
#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "base/time.h"
#include "pipeline/load.h"
#include "server/runs_api.h"
#include "snapshot/compare.h"
#include "snapshot/file_diff.h"

namespace vrk::server {

namespace {

// Deletions run one at a time: two deletions of snapshots sharing blobs must not each decide that
// the other still holds them, and the same snapshot must be deleted once.
std::mutex snapshotMutationMu;

constexpr char kMethodNotAllowed[] = "Method not allowed.";

// Returns void like the handlers, so that they can send an error and leave in one `return`
// statement.
void replyError(Reply& reply, int status, const std::string& message) {
  WriteMessageError(reply, Error(message), status);
}

// The match is exact and case-sensitive, and an empty status is unknown. ManagedRunView refuses a
// run whose status is not listed here, so a new status must be added before its runs show up in
// replies.
bool isKnownRunStatus(std::string_view s) {
  return s == "failed" || s == "queued" || s == "running" || s == "skipped" || s == "success" ||
         s == "cancelled";
}

// Only `kind` is left out when empty; `contentRef` is written even when it is empty.
Json fileJson(const snapshot::File& f) {
  Json j = Json::object();
  j["path"] = f.Path;
  j["size"] = f.Size;
  j["modifiedAt"] = FormatRFC3339Nano(f.ModifiedAt);
  j["sha256"] = f.SHA256;
  if (!f.Kind.empty()) j["kind"] = f.Kind;
  j["contentStored"] = f.ContentStored;
  j["contentRef"] = f.ContentRef;
  return j;
}

// Goes through the serialized text, so the reply has the same field names and layout as
// MarshalDiff gives.
Json diffJson(const snapshot::Diff& d) { return Json::parse(snapshot::MarshalDiff(d)); }

// The run summary, or null when none can be made.
Json runOrNull(const SnapshotScope& scope, const std::string& buildID) {
  // A failed lookup turns into null, so a comparison is still answered when one of its runs can no
  // longer be read.
  auto run = ManagedRunView(scope.ProjectEntry, scope.Entry.ID, buildID);
  return run ? *run : Json();
}

// Empty both for a snapshot without a build and for a run that cannot be summarized;
// SnapshotViewJson then omits `run_status`. Each call with a build ID loads the run record again.
std::string runStatusOf(const SnapshotScope& scope, const snapshot::Snapshot& s) {
  if (s.BuildID.empty()) return "";
  auto run = ManagedRunView(scope.ProjectEntry, scope.Entry.ID, s.BuildID);
  return run ? (*run)["status"].get<std::string>() : "";
}

void listSnapshots(const SnapshotScope& scope, Reply& reply) {
  auto list = snapshot::List(scope.StoreDir);
  if (!list) return replyError(reply, 500, "Snapshot list failed");
  Json views = Json::array();
  for (const snapshot::Snapshot& s : *list) {
    // This filter is looser than EligibleBuildSnapshots: a build snapshot that is not ready is
    // still listed, though it does not count as eligible.
    if (s.Source != "build" || s.BuildID.empty()) continue;
    views.push_back(SnapshotViewJson(s, false, runStatusOf(scope, s)));
  }
  Json d = Json::object();
  // Counted over the whole list with the same rule latestComparison uses, so a count of 2 or more
  // means that a comparison can be made.
  d["eligibleCount"] = EligibleBuildSnapshots(*list).size();
  d["snapshots"] = std::move(views);
  WriteData(reply, d);
}

void latestComparison(const SnapshotScope& scope, Reply& reply) {
  auto list = snapshot::List(scope.StoreDir);
  if (!list) return replyError(reply, 500, "Snapshot list failed");
  const std::vector<snapshot::Snapshot> eligible = EligibleBuildSnapshots(*list);
  if (eligible.size() < 2) {
    return replyError(reply, 409, "At least two ready build snapshots are required.");
  }
  // The first two entries are taken as newer and older, so this relies on snapshot::List returning
  // the newest first; EligibleBuildSnapshots keeps that order.
  const snapshot::Snapshot& newer = eligible[0];
  const snapshot::Snapshot& older = eligible[1];
  Json d = Json::object();
  // Made of build IDs, not snapshot IDs, with the older one first: builds "b1" and "b2" give
  // "b1..b2". latestFileDiff takes this string apart again, so the two must change together.
  d["comparisonId"] = older.BuildID + ".." + newer.BuildID;
  d["fromBuildId"] = older.BuildID;
  d["newerRun"] = runOrNull(scope, newer.BuildID);
  d["newerSnapshot"] = SnapshotViewJson(newer, true);
  d["olderRun"] = runOrNull(scope, older.BuildID);
  d["olderSnapshot"] = SnapshotViewJson(older, true);
  d["summary"] = diffJson(snapshot::DiffSnapshots(older, newer));
  d["toBuildId"] = newer.BuildID;
  WriteData(reply, d);
}

// Finds both sides again from the comparison id on each request. Any two eligible builds in the
// right order are accepted, so an id stays usable after a newer build has arrived.
void latestFileDiff(const SnapshotScope& scope, const Request& req, Reply& reply) {
  auto list = snapshot::List(scope.StoreDir);
  if (!list) return replyError(reply, 500, "Snapshot list failed");
  const std::vector<snapshot::Snapshot> eligible = EligibleBuildSnapshots(*list);

  const std::string id = req.Query("comparisonId");
  // For "b1..b2" the cut is at 2, giving "b1" and "b2". Without a ".." both parts stay empty and
  // go to the ID check below.
  const size_t cut = id.find("..");
  const std::string from = cut == std::string::npos ? "" : id.substr(0, cut);
  const std::string to = cut == std::string::npos ? "" : id.substr(cut + 2);
  // ValidID refuses ".." anywhere, so a valid second part means exactly two parts.
  if (!snapshot::ValidID(from) || !snapshot::ValidID(to)) {
    return replyError(reply, 400, "Invalid comparison identity.");
  }
  // These point into `eligible`, which must stay unchanged while they are in use. If several
  // snapshots share a build ID, the first in list order is taken.
  const snapshot::Snapshot* older = nullptr;
  const snapshot::Snapshot* newer = nullptr;
  for (const snapshot::Snapshot& s : eligible) {
    if (older == nullptr && s.BuildID == from) older = &s;
    if (newer == nullptr && s.BuildID == to) newer = &s;
  }
  // The strict time order also refuses a reversed id and one naming the same build twice, since a
  // snapshot is not older than itself.
  if (older == nullptr || newer == nullptr || !(older->CreatedAt < newer->CreatedAt)) {
    return replyError(reply, 409, "Comparison is no longer available.");
  }
  auto diff = snapshot::ReadFileDiff(scope.StoreDir, scope.PipelineDir, older->ID, newer->ID,
                                     req.Query("path"));
  if (!diff) {
    // Missing content gets its own status, 404, so a client can tell it from a request that failed
    // for another reason.
    if (diff.error().Is(ErrorKind::NotExist)) {
      return replyError(reply, 404, "Historical file content is unavailable.");
    }
    return replyError(reply, 400, "File diff is unavailable.");
  }
  WriteData(reply, Json::parse(snapshot::MarshalFileDiff(*diff)));
}

// "from" names a snapshot, "to" a snapshot or the pipeline folder as it is now.
bool validPair(const std::string& from, const std::string& to) {
  // Only the newer side may be the live folder; `from` has to pass as a stored snapshot's ID.
  return snapshot::ValidID(from) && (to == snapshot::kCurrentID || snapshot::ValidID(to));
}

void compareSnapshots(const SnapshotScope& scope, const Request& req, Reply& reply) {
  const std::string from = req.Query("from");
  const std::string to = req.Query("to");
  if (!validPair(from, to)) return replyError(reply, 400, "Invalid snapshot ID");
  if (from == to) return replyError(reply, 400, "Selected snapshots are identical");
  auto oldSnap = snapshot::Load(scope.StoreDir, from);
  if (!oldSnap) return replyError(reply, 404, "Snapshot not found");
  Result<snapshot::Snapshot> newSnap;
  // The live folder has no stored snapshot to load, so one is built by scanning it. The
  // environment files are passed along to keep them out of this scan, as they are kept out of
  // captures.
  if (to == snapshot::kCurrentID) {
    snapshot::Options opts;
    opts.RootDir = scope.PipelineDir;
    opts.StoreDir = scope.StoreDir;
    opts.EnvFiles = scope.EnvFiles;
    newSnap = snapshot::Scan(opts);
  } else {
    newSnap = snapshot::Load(scope.StoreDir, to);
  }
  if (!newSnap) return replyError(reply, 404, "Snapshot comparison failed");
  snapshot::Diff d = snapshot::DiffSnapshots(*oldSnap, *newSnap);
  // Reports the ID the client asked for, so a comparison with the live folder names kCurrentID
  // rather than whatever ID the scan produced.
  d.NewSnapshotID = to;
  WriteData(reply, diffJson(d));
}

// Takes snapshot IDs, unlike latestFileDiff, which starts from build IDs. All failures of the read
// give the same 400, whether the path or the snapshot was at fault.
void diffFile(const SnapshotScope& scope, const Request& req, Reply& reply) {
  const std::string from = req.Query("from");
  const std::string to = req.Query("to");
  if (!validPair(from, to)) return replyError(reply, 400, "Invalid snapshot ID");
  auto diff = snapshot::ReadFileDiff(scope.StoreDir, scope.PipelineDir, from, to,
                                     req.Query("path"));
  if (!diff) return replyError(reply, 400, "Invalid relative file path or snapshot not found");
  WriteData(reply, Json::parse(snapshot::MarshalFileDiff(*diff)));
}

void oneSnapshot(const SnapshotScope& scope, const std::string& id, const Request& req,
                 Reply& reply) {
  // Checked before the ID, so an unsupported method gets 405 even when the ID is malformed.
  if (req.method != "GET" && req.method != "DELETE") {
    return replyError(reply, 405, kMethodNotAllowed);
  }
  if (!snapshot::ValidID(id)) return replyError(reply, 400, "Invalid snapshot ID");
  if (req.method == "DELETE") {
    {
      // The inner block releases the lock before the reply is written, so a slow client does not
      // hold up other deletions.
      std::lock_guard lock(snapshotMutationMu);
      if (!snapshot::Delete(scope.StoreDir, id)) {
        return replyError(reply, 404, "Snapshot deletion failed");
      }
    }
    Json d = Json::object();
    d["deleted"] = true;
    d["snapshot_id"] = id;
    return WriteData(reply, d);
  }
  auto s = snapshot::Load(scope.StoreDir, id);
  if (!s) return replyError(reply, 404, "Snapshot not found");
  Json run = s->BuildID.empty() ? Json() : runOrNull(scope, s->BuildID);
  // The status must be read before `run` is moved into the reply below. A null run has no status
  // to read, hence the test.
  const std::string runStatus = run.is_null() ? "" : run["status"].get<std::string>();
  Json d = Json::object();
  d["run"] = std::move(run);
  d["snapshot"] = SnapshotViewJson(*s, true, runStatus);
  WriteData(reply, d);
}

}  // namespace

Result<SnapshotScope> ResolveSnapshotScope(ServerEnv& env, std::string_view projectID,
                                           std::string_view pipelineID) {
  // The lookup's own error is replaced by the fixed not-found one, and the same is done for the
  // pipeline below.
  auto project = ResolveProject(env, projectID);
  if (!project) return Fail(ProjectNotFoundError());
  auto entry = ResolveProjectPipeline(pipelineID, *project);
  if (!entry) return Fail(PipelineNotFoundError());

  SnapshotScope scope;
  scope.ProjectEntry = *project;
  scope.Entry = *entry;
  // The folder must be the project folder or below it, as written and where its links lead.
  scope.PipelineDir = CleanPath(JoinPath(project->Path, entry->Directory));
  // The check on the path as written: a Directory of "../other" cleans to a folder beside the
  // project and is refused here, before any links are followed.
  if (!RelativeInside(project->Path, scope.PipelineDir)) return Fail(PipelineNotFoundError());
  auto real = RealRelativePath(project->Path, scope.PipelineDir);
  // Two outcomes are refused alike: the real path could not be worked out, or it was but gave no
  // value.
  if (!real || !real->has_value()) return Fail(PipelineNotFoundError());
  // A project with Folder set keeps its snapshots under a data root chosen by the entry's ID;
  // otherwise they lie inside the pipeline folder itself.
  scope.StoreDir = project->Folder ? PipelineDataRoot(*project, entry->ID)
                                  : JoinPath(scope.PipelineDir, snapshot::kDefaultDataDir);

  // The environment files are never captured; a definition that cannot be read leaves none.
  if (auto file = ProjectPath(*project, entry->File)) {
    if (auto text = ReadFile(*file)) {
      pipeline::ParseOptions opts;
      opts.FileName = entry->File;
      if (auto parsed = pipeline::ParseWithOptions(*text, opts)) {
        scope.EnvFiles = parsed->Spec.EnvFiles;
      }
    }
  }
  return scope;
}

std::vector<snapshot::Snapshot> EligibleBuildSnapshots(
    const std::vector<snapshot::Snapshot>& list) {
  std::vector<snapshot::Snapshot> out;
  for (const snapshot::Snapshot& s : list) {
    // The count test drops snapshots whose file list is incomplete: 11 entries with a FileCount of
    // 12 would make the missing file look added or deleted in a diff.
    if (s.Version > 1 && s.Source == "build" && s.Status == snapshot::kStatusReady &&
        snapshot::ValidID(s.BuildID) && static_cast<int64_t>(s.Files.size()) == s.FileCount) {
      out.push_back(s);
    }
  }
  return out;
}

Json SnapshotViewJson(const snapshot::Snapshot& s, bool withFiles, const std::string& runStatus) {
  Json v = Json::object();
  v["snapshot_id"] = s.ID;
  v["created_at"] = FormatRFC3339Nano(s.CreatedAt);
  // Taken from the stored count, so it is present even when the file list is not requested.
  v["total_file_count"] = s.FileCount;
  v["total_size"] = s.TotalSize;
  v["stored_content_size"] = s.StoredSize;
  if (!s.BuildID.empty()) v["build_id"] = s.BuildID;
  if (!runStatus.empty()) v["run_status"] = runStatus;
  if (!s.Status.empty()) v["snapshot_status"] = s.Status;
  // An empty list is left out as well, so a client that asked for files must expect the key to be
  // absent.
  if (withFiles && !s.Files.empty()) {
    Json files = Json::array();
    for (const snapshot::File& f : s.Files) files.push_back(fileJson(f));
    v["files"] = std::move(files);
  }
  return v;
}

Result<Json> ManagedRunView(const Project& project, std::string_view pipelineID,
                            std::string_view buildID) {
  // Tested before the ID reaches the run lookup.
  if (!snapshot::ValidID(buildID)) return Fail("invalid build ID");
  auto b = LoadPipelineBuild(pipelineID, buildID, project);
  if (!b) return Fail(b.error());
  if (!isKnownRunStatus(b->Status)) {
    // A blank status fails without a log line; only an unexpected text is reported.
    if (!TrimSpace(b->Status).empty()) {
      // One write, so that lines of concurrent requests do not interleave.
      std::cerr << ("managed run " + Quote(buildID) + " has unsupported status " +
                    Quote(b->Status) + "\n");
    }
    return Fail("run status is unavailable");
  }
  Json v = Json::object();
  v["buildId"] = b->BuildID;
  v["status"] = b->Status;
  v["startedAt"] = FormatRFC3339Nano(b->StartedAt);
  // Written only once the run has a finish time, so its absence is normal for a run still in
  // progress.
  if (b->FinishedAt) v["finishedAt"] = FormatRFC3339Nano(*b->FinishedAt);
  if (!b->Duration.empty()) v["duration"] = b->Duration;
  return v;
}

bool HandleSnapshotSubroute(ServerEnv& env, const std::string& project,
                            const std::string& pipeline, const std::vector<std::string>& rest,
                            const Request& req, Reply& reply) {
  // False leaves the request to other handlers. From here on each path replies and returns true.
  if (rest.empty() || rest[0] != "snapshots") return false;
  // Resolved before path and method are looked at, so an unknown project or pipeline gets 404
  // whatever else is wrong with the request.
  auto scope = ResolveSnapshotScope(env, project, pipeline);
  if (!scope) {
    WriteMessageError(reply, scope.error(), 404);
    return true;
  }
  std::vector<std::string> segs(rest.begin() + 1, rest.end());
  // ".../snapshots/" is the list, as ".../snapshots" is.
  if (segs.size() == 1 && segs[0].empty()) segs.clear();

  if (segs.empty()) {
    if (req.method == "GET") {
      listSnapshots(*scope, reply);
    } else if (req.method == "POST") {
      replyError(reply, 405, "Snapshots are created automatically when a pipeline run starts.");
    } else {
      replyError(reply, 405, kMethodNotAllowed);
    }
    return true;
  }
  const std::string& first = segs[0];
  // These two words are tested before a segment is taken as a snapshot ID, so a snapshot with such
  // an ID could not be reached.
  if (first == "compare" || first == "diff-file") {
    if (req.method != "GET") {
      replyError(reply, 405, kMethodNotAllowed);
    } else if (first == "compare" && segs.size() >= 2 && segs[1] == "latest") {
      // The sizes count segments after "snapshots": "compare/latest" is 2 and
      // "compare/latest/files/diff" is 4.
      if (segs.size() == 2) {
        latestComparison(*scope, reply);
      } else if (segs.size() == 4 && segs[2] == "files" && segs[3] == "diff") {
        latestFileDiff(*scope, req, reply);
      } else {
        replyError(reply, 404, "Snapshot comparison not found");
      }
    } else if (segs.size() == 1) {
      if (first == "compare") {
        compareSnapshots(*scope, req, reply);
      } else {
        diffFile(*scope, req, reply);
      }
    } else {
      replyError(reply, 404, "Snapshot not found");
    }
    return true;
  }
  if (segs.size() == 1) {
    oneSnapshot(*scope, first, req, reply);
    return true;
  }
  replyError(reply, 404, "Snapshot not found");
  return true;
}

void AddSnapshotSubroutes(ServerEnv& env) {
  // The handler keeps a reference to `env`, which must therefore outlive it.
  AddPipelineSubroute(env, [&env](const std::string& project, const std::string& pipeline,
                                 const std::vector<std::string>& rest, const Request& req,
                                 Reply& reply) {
    return HandleSnapshotSubroute(env, project, pipeline, rest, req, reply);
  });
}

}  // namespace vrk::server
