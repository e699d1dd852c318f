// Writing build records. Member order and the omit-when-empty rules are part of the file format:
// other tools diff these files and the browser UI reads them, so every member below is written in
// exactly this order.
#include <string>

#include "base/json_writer.h"
#include "store/build_json.h"

namespace vrk::store {

class RecordWriter {
 public:
  JsonWriter w;
  EncodeCache* stepCache = nullptr;
  size_t stepIndex = 0;  // of the next step in record order

  // Members that are always written.
  void text(std::string_view key, std::string_view v) { w.Key(key).String(v); }
  void time(std::string_view key, Time t) { w.Key(key).String(FormatRFC3339Nano(t)); }

  // Members left out when empty.
  void textOpt(std::string_view key, std::string_view v) {
    if (!v.empty()) text(key, v);
  }
  void intOpt(std::string_view key, int64_t v) {
    if (v != 0) w.Key(key).Int(v);
  }
  void boolOpt(std::string_view key, bool v) {
    if (v) w.Key(key).Bool(true);
  }
  void timeOpt(std::string_view key, const std::optional<Time>& t) {
    if (t) time(key, *t);
  }
  void mapOpt(std::string_view key, const StringMap& m) {
    if (!m.empty()) w.Key(key).StringMap(m);
  }
  void listOpt(std::string_view key, const std::vector<std::string>& v) {
    if (!v.empty()) w.Key(key).StringList(v);
  }
  // A list that is always written; an absent (empty) one is null.
  void listOrNull(std::string_view key, const std::vector<std::string>& v) {
    w.Key(key);
    if (v.empty()) {
      w.Null();
    } else {
      w.StringList(v);
    }
  }
  template <class T, class Fn>
  void objectsOrNull(std::string_view key, const std::vector<T>& v, Fn each) {
    w.Key(key);
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const T& item : v) each(item);
    w.EndArray();
  }

  void artifact(const Artifact& a) {
    w.BeginObject();
    text("original_path", a.OriginalPath);
    text("stored_path", a.StoredPath);
    text("file_name", a.FileName);
    w.Key("size").Int(a.Size);
    text("sha256", a.Sha256);
    textOpt("source_path", a.SourcePath);
    text("stage", a.Stage);
    text("job", a.Job);
    text("step", a.Step);
    w.EndObject();
  }

  void download(const StepDownloadArtifacts& d) {
    w.BeginObject();
    text("from", d.From);
    text("to", d.To);
    listOpt("files", d.Files);
    if (!d.Downloaded.empty()) {
      w.Key("downloaded").BeginArray();
      for (const DownloadedArtifact& x : d.Downloaded) {
        w.BeginObject();
        text("artifact", x.Artifact);
        text("target", x.Target);
        w.EndObject();
      }
      w.EndArray();
    }
    boolOpt("overwrite", d.Overwrite);
    w.EndObject();
  }

  void cache(const StepCache& c) {
    w.BeginObject();
    text("action", c.Action);
    text("key", c.Key);
    textOpt("matchedKey", c.MatchedKey);
    textOpt("matchedRestoreKey", c.MatchedRestoreKey);
    boolOpt("hit", c.Hit);
    listOrNull("paths", c.Paths);
    w.EndObject();
  }

  // A step's text depends on nothing but the step: steps always sit at the same depth, so a kept
  // text fits wherever the same step is written again.
  void step(const BuildStep& s) {
    if (stepCache == nullptr) {
      stepFields(s);
      return;
    }
    const size_t i = stepIndex++;
    auto& kept = stepCache->steps_;
    if (i < kept.size() && kept[i].step == s) {
      w.Raw(kept[i].text);
      return;
    }
    const size_t before = w.str().size();
    stepFields(s);
    // What the writer put before the object is a separator: a comma, a line end and indentation.
    const std::string& out = w.str();
    const size_t open = out.find('{', before);
    if (kept.size() <= i) kept.resize(i + 1);
    kept[i].step = s;
    kept[i].text.assign(out, open, std::string::npos);
  }

  std::string buildCached(const Build& b, EncodeCache& cache) {
    stepCache = &cache;
    // A record grows a little with each save; room for that up front spares the text being
    // moved through a chain of ever larger buffers.
    w.Reserve(cache.lastSize_ + cache.lastSize_ / 8 + 4096);
    build(b);
    // Steps past the last one written belong to a longer record encoded before.
    cache.steps_.resize(stepIndex);
    std::string text = w.Take();
    cache.lastSize_ = text.size();
    return text;
  }

  void stepFields(const BuildStep& s) {
    w.BeginObject();
    textOpt("id", s.ID);
    textOpt("parentId", s.ParentID);
    textOpt("logFile", s.LogFile);
    textOpt("skippedReason", s.SkippedReason);
    intOpt("durationMs", s.DurationMs);
    text("name", s.Name);
    text("status", s.Status);
    timeOpt("started_at", s.StartedAt);
    timeOpt("finished_at", s.FinishedAt);
    text("duration", s.Duration);
    textOpt("error", s.Error);
    mapOpt("details", s.Details);
    intOpt("attempts", s.Attempts);
    intOpt("maxAttempts", s.MaxAttempts);
    boolOpt("timedOut", s.TimedOut);
    textOpt("timeout", s.Timeout);
    textOpt("retryDelay", s.RetryDelay);
    textOpt("condition", s.Condition);
    // Once decided, false is as meaningful as true: it says the step was skipped by its condition.
    if (s.ConditionResult) w.Key("conditionResult").Bool(*s.ConditionResult);
    boolOpt("continueOnError", s.ContinueOnError);
    boolOpt("continued", s.Continued);
    textOpt("workingDir", s.WorkingDir);
    textOpt("shell", s.Shell);
    textOpt("type", s.Type);
    if (s.DownloadArtifacts) {
      w.Key("downloadArtifacts");
      download(*s.DownloadArtifacts);
    }
    if (s.Cache) {
      w.Key("cache");
      cache(*s.Cache);
    }
    intOpt("logStartLine", s.LogStartLine);
    intOpt("logEndLine", s.LogEndLine);
    w.EndObject();
  }

  void job(const BuildJob& j) {
    w.BeginObject();
    textOpt("id", j.ID);
    textOpt("parentId", j.ParentID);
    textOpt("type", j.Type);
    textOpt("logFile", j.LogFile);
    textOpt("error", j.Error);
    intOpt("durationMs", j.DurationMs);
    text("name", j.Name);
    textOpt("baseName", j.BaseName);
    mapOpt("matrix", j.Matrix);
    // Readers index needs without a null check, so a job without needs gets [].
    w.Key("needs").StringList(j.Needs);
    textOpt("status", j.Status);
    boolOpt("skipped", j.Skipped);
    textOpt("skipReason", j.SkipReason);
    timeOpt("started_at", j.StartedAt);
    timeOpt("finished_at", j.FinishedAt);
    textOpt("duration", j.Duration);
    objectsOrNull("steps", j.Steps, [&](const BuildStep& s) { step(s); });
    mapOpt("outputs", j.Outputs);
    w.EndObject();
  }

  void stage(const BuildStage& s) {
    w.BeginObject();
    textOpt("id", s.ID);
    textOpt("parentId", s.ParentID);
    textOpt("type", s.Type);
    textOpt("status", s.Status);
    timeOpt("startedAt", s.StartedAt);
    timeOpt("finishedAt", s.FinishedAt);
    intOpt("durationMs", s.DurationMs);
    textOpt("duration", s.Duration);
    textOpt("logFile", s.LogFile);
    textOpt("error", s.Error);
    text("name", s.Name);
    intOpt("maxParallel", s.MaxParallel);
    objectsOrNull("jobs", s.Jobs, [&](const BuildJob& j) { job(j); });
    w.EndObject();
  }

  void build(const Build& b) {
    w.BeginObject();
    text("build_id", b.BuildID);
    textOpt("pipeline_id", b.PipelineID);
    text("pipeline_name", b.PipelineName);
    textOpt("schema", b.Schema);
    textOpt("dialect", b.Dialect);
    text("status", b.Status);
    time("started_at", b.StartedAt);
    timeOpt("finished_at", b.FinishedAt);
    text("duration", b.Duration);
    text("os", b.OS);
    text("architecture", b.Architecture);
    text("pipeline_file_path", b.PipelineFilePath);
    objectsOrNull("stages", b.Stages, [&](const BuildStage& s) { stage(s); });
    text("log_file_path", b.LogFilePath);
    textOpt("logFile", b.LogFile);
    textOpt("snapshot_id", b.SnapshotID);
    textOpt("snapshot_file_path", b.SnapshotFilePath);
    textOpt("snapshotStatus", b.SnapshotStatus);
    textOpt("snapshotError", b.SnapshotError);
    intOpt("source_file_count", b.SourceFileCount);
    intOpt("source_total_size", b.SourceTotalSize);
    textOpt("error", b.Error);
    if (!b.Artifacts.empty()) {
      w.Key("artifacts").BeginArray();
      for (const Artifact& a : b.Artifacts) artifact(a);
      w.EndArray();
    }
    intOpt("warnings", b.Warnings);
    intOpt("nodeLogsVersion", b.NodeLogsVersion);
    textOpt("fullLogFile", b.FullLogFile);
    mapOpt("parameters", b.Parameters);
    intOpt("run_number", b.RunNumber);
    textOpt("rerun_of", b.RerunOf);
    boolOpt("rerun_failed_only", b.RerunFailedOnly);
    textOpt("git_commit", b.GitCommit);
    textOpt("git_branch", b.GitBranch);
    textOpt("git_subject", b.GitSubject);
    w.EndObject();
  }
};

std::string EncodeBuild(const Build& build) {
  RecordWriter rw;
  rw.build(build);
  return rw.w.Take();
}

std::string EncodeBuild(const Build& build, EncodeCache& cache) {
  RecordWriter rw;
  return rw.buildCached(build, cache);
}

}  // namespace vrk::store
