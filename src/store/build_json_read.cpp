// Reading build records. Records outlive the program version that wrote them and are sometimes
// edited by hand, so reading is forgiving wherever the meaning stays clear (missing keys, nulls,
// unknown keys, letter case of keys, invalid UTF-8) and precise where it is not (text that is not
// JSON, a member of the wrong type): the error names the member so the file can be fixed.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "store/build_json.h"

namespace vrk::store {

namespace {

using json = nlohmann::json;

// Turns the JSON text of a build record into a Build, or into one error that names the offending
// member by its path. The text is repaired and parsed into a JSON tree, which a Decoder then walks
// from the build through stages and jobs to steps; each level hands its path down, so a problem
// deep inside is reported as, say, stages[0].jobs[2].name. The Decoder remembers the first
// problem, and that alone turns its later reads into no-ops, so callers ask ok() once at the end.
// The legacy keys are read with the same parts.
const char* describe(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "an object";
    case json::value_t::array: return "a list";
    case json::value_t::string: return "a text";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::null: return "null";
    default: return "an unknown value";
  }
}

// Folds only A to Z, whatever the locale; other bytes must match exactly. Build_ID equals
// build_id, but buildId does not, because the underscore counts.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member `key` of an object: the exact key when present, else the first key equal to it when
// letter case is ignored. A null member counts as absent.
const json* member(const json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  if (it == obj.end()) {
    // nlohmann's default object is sorted by key, so the first match is first in byte order, not
    // in the file: with both Name and NAME present and no name, NAME is taken.
    for (auto m = obj.begin(); m != obj.end(); ++m) {
      if (equalFoldASCII(m.key(), key)) {
        it = m;
        break;
      }
    }
  }
  // The scan above runs only when the exact key is missing. An exact key holding null therefore
  // reads as absent even if another spelling of it has a value.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// At the top level the path is empty, and the key stands alone without a leading dot.
std::string sub(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

std::string at(const std::string& path, size_t i) { return fmt::format("{}[{}]", path, i); }

// Reads members into fields and keeps the first problem found; later reads become no-ops so the
// record code below can read member after member without checking each one.
class Decoder {
 public:
  // Empty means no problem so far. fail keeps that true by always putting a colon into the
  // message, so even an empty path and reason would count as a problem.
  std::string problem;

  bool ok() const { return problem.empty(); }

  void fail(const std::string& path, std::string what) {
    if (problem.empty()) problem = fmt::format("{}: {}", path, what);
  }
  void wrongType(const std::string& path, const char* expected, const json& v) {
    fail(path, fmt::format("expected {}, found {}", expected, describe(v)));
  }

  void text(const json& obj, const std::string& path, std::string_view key, std::string& out) {
    const json* v = member(obj, key);
    if (!ok() || !v) return;
    if (!v->is_string()) return wrongType(sub(path, key), "a text", *v);
    // Reached only with a value of the right type; otherwise the field keeps what it held, which
    // for a new record is its default.
    out = v->get_ref<const std::string&>();
  }

  void integer(const json& obj, const std::string& path, std::string_view key, int64_t& out) {
    const json* v = member(obj, key);
    if (!ok() || !v) return;
    std::string p = sub(path, key);
    // is_number_integer is true for unsigned values too, so they are kept out here and checked
    // against the limit below. Without that, 18446744073709551615 would come out as -1, whereas
    // now anything above 9223372036854775807 is reported as out of range.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return fail(p, fmt::format("number {} is out of range", u));
      }
      out = static_cast<int64_t>(u);
    } else if (v->is_number_float()) {
      // A hand-edited 1024.0 still means 1024; 1.5 has no whole-number meaning.
      double d = v->get<double>();
      // The limits lie a little inside the int64_t range because its maximum has no exact double:
      // it rounds up to 2^63, and casting that back is undefined. Integers too long for 64 bits
      // also arrive here, since nlohmann parses them as doubles: 99999999999999999999 becomes 1e20
      // and fails on the upper limit.
      if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) {
        return fail(p, fmt::format("expected a whole number, found {}", v->dump()));
      }
      out = static_cast<int64_t>(d);
    } else {
      wrongType(p, "a number", *v);
    }
  }

  void boolean(const json& obj, const std::string& path, std::string_view key, bool& out) {
    const json* v = member(obj, key);
    if (!ok() || !v) return;
    if (!v->is_boolean()) return wrongType(sub(path, key), "a boolean", *v);
    out = v->get<bool>();
  }

  // Unlike boolean, this lets the caller tell an absent value, which leaves the optional unset,
  // from a stored false.
  void optBoolean(const json& obj, const std::string& path, std::string_view key,
                  std::optional<bool>& out) {
    const json* v = member(obj, key);
    if (!ok() || !v) return;
    if (!v->is_boolean()) return wrongType(sub(path, key), "a boolean", *v);
    out = v->get<bool>();
  }

  // An empty text reads as no time at all.
  void optTime(const json& obj, const std::string& path, std::string_view key,
               std::optional<Time>& out) {
    const json* v = member(obj, key);
    if (!ok() || !v) return;
    std::string p = sub(path, key);
    if (!v->is_string()) return wrongType(p, "a time text", *v);
    const auto& s = v->get_ref<const std::string&>();
    if (s.empty()) return;
    std::optional<Time> t = ParseRFC3339(s);
    if (!t) return fail(p, fmt::format("invalid time {}", Quote(s)));
    out = *t;
  }

  // Goes through an optional so that an absent, null or empty time leaves out alone. The build's
  // start time relies on this to keep its ZeroTime() default.
  void time(const json& obj, const std::string& path, std::string_view key, Time& out) {
    std::optional<Time> t;
    optTime(obj, path, key, t);
    if (t) out = *t;
  }

  void stringMap(const json& obj, const std::string& path, std::string_view key, StringMap& out) {
    const json* v = member(obj, key);
    if (!ok() || !v) return;
    std::string p = sub(path, key);
    if (!v->is_object()) return wrongType(p, "an object", *v);
    // Keys are data here and are taken exactly as written; ignoring letter case applies only to
    // the record's own member names. A null value keeps its key, with an empty text.
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (it->is_null()) {
        out[it.key()] = "";
      } else if (it->is_string()) {
        out[it.key()] = it->get_ref<const std::string&>();
      } else {
        return wrongType(sub(p, it.key()), "a text", *it);
      }
    }
  }

  void stringList(const json& obj, const std::string& path, std::string_view key,
                  std::vector<std::string>& out) {
    const json* v = member(obj, key);
    if (!ok() || !v) return;
    std::string p = sub(path, key);
    if (!v->is_array()) return wrongType(p, "a list", *v);
    for (size_t i = 0; i < v->size(); ++i) {
      const json& e = (*v)[i];
      // A null becomes an empty text instead of being dropped, so the entries after it keep their
      // positions.
      if (e.is_null()) {
        out.emplace_back();
      } else if (e.is_string()) {
        out.push_back(e.get_ref<const std::string&>());
      } else {
        return wrongType(at(p, i), "a text", e);
      }
    }
  }

  // A list of records; `read` fills one from an object (a null entry stays a default record).
  template <class T, class Fn>
  void objectList(const json& obj, const std::string& path, std::string_view key,
                  std::vector<T>& out, Fn read) {
    const json* v = member(obj, key);
    if (!ok() || !v) return;
    std::string p = sub(path, key);
    if (!v->is_array()) return wrongType(p, "a list", *v);
    // ok() is tested each round because read reports its problems only through the Decoder. The
    // entry that failed is still appended, but DecodeBuild then discards the whole Build.
    for (size_t i = 0; i < v->size() && ok(); ++i) {
      const json& e = (*v)[i];
      T item{};
      if (!e.is_null()) {
        // Needed before read: the key scan in member() calls key() on its iterators, which
        // nlohmann allows only for objects and answers with an exception otherwise.
        if (!e.is_object()) return wrongType(at(p, i), "an object", e);
        read(e, at(p, i), item);
      }
      out.push_back(std::move(item));
    }
  }

  template <class T, class Fn>
  void optObject(const json& obj, const std::string& path, std::string_view key,
                 std::optional<T>& out, Fn read) {
    const json* v = member(obj, key);
    if (!ok() || !v) return;
    std::string p = sub(path, key);
    if (!v->is_object()) return wrongType(p, "an object", *v);
    T item{};
    read(*v, p, item);
    // Any object sets the optional, even an empty one, whose fields then hold their defaults. Only
    // a missing or null member leaves it unset.
    out = std::move(item);
  }

  void artifact(const json& o, const std::string& p, Artifact& a) {
    text(o, p, "original_path", a.OriginalPath);
    text(o, p, "stored_path", a.StoredPath);
    text(o, p, "file_name", a.FileName);
    integer(o, p, "size", a.Size);
    text(o, p, "sha256", a.Sha256);
    text(o, p, "source_path", a.SourcePath);
    text(o, p, "stage", a.Stage);
    text(o, p, "job", a.Job);
    text(o, p, "step", a.Step);
  }

  void download(const json& o, const std::string& p, StepDownloadArtifacts& d) {
    text(o, p, "from", d.From);
    text(o, p, "to", d.To);
    stringList(o, p, "files", d.Files);
    // Entry paths grow from p, so a bad value here is reported as, for example,
    // stages[0].jobs[0].steps[2].downloadArtifacts.downloaded[1].target.
    objectList(o, p, "downloaded", d.Downloaded,
               [&](const json& e, const std::string& ep, DownloadedArtifact& x) {
                 text(e, ep, "artifact", x.Artifact);
                 text(e, ep, "target", x.Target);
               });
    boolean(o, p, "overwrite", d.Overwrite);
  }

  void cache(const json& o, const std::string& p, StepCache& c) {
    text(o, p, "action", c.Action);
    text(o, p, "key", c.Key);
    text(o, p, "matchedKey", c.MatchedKey);
    text(o, p, "matchedRestoreKey", c.MatchedRestoreKey);
    boolean(o, p, "hit", c.Hit);
    stringList(o, p, "paths", c.Paths);
  }

  void step(const json& o, const std::string& p, BuildStep& s) {
    text(o, p, "id", s.ID);
    text(o, p, "parentId", s.ParentID);
    text(o, p, "logFile", s.LogFile);
    text(o, p, "skippedReason", s.SkippedReason);
    integer(o, p, "durationMs", s.DurationMs);
    text(o, p, "name", s.Name);
    // Taken as found, with no check against the known statuses, so an unknown one survives.
    text(o, p, "status", s.Status);
    // Steps, jobs and the build use snake_case for their times. A startedAt in a step is an
    // unknown key and is ignored, as ignoring case does not bridge the underscore.
    optTime(o, p, "started_at", s.StartedAt);
    optTime(o, p, "finished_at", s.FinishedAt);
    text(o, p, "duration", s.Duration);
    text(o, p, "error", s.Error);
    stringMap(o, p, "details", s.Details);
    integer(o, p, "attempts", s.Attempts);
    integer(o, p, "maxAttempts", s.MaxAttempts);
    boolean(o, p, "timedOut", s.TimedOut);
    text(o, p, "timeout", s.Timeout);
    text(o, p, "retryDelay", s.RetryDelay);
    text(o, p, "condition", s.Condition);
    optBoolean(o, p, "conditionResult", s.ConditionResult);
    boolean(o, p, "continueOnError", s.ContinueOnError);
    boolean(o, p, "continued", s.Continued);
    text(o, p, "workingDir", s.WorkingDir);
    text(o, p, "shell", s.Shell);
    text(o, p, "type", s.Type);
    optObject(o, p, "downloadArtifacts", s.DownloadArtifacts,
              [&](const json& e, const std::string& ep, StepDownloadArtifacts& d) { download(e, ep, d); });
    optObject(o, p, "cache", s.Cache,
              [&](const json& e, const std::string& ep, StepCache& c) { cache(e, ep, c); });
    integer(o, p, "logStartLine", s.LogStartLine);
    integer(o, p, "logEndLine", s.LogEndLine);
  }

  void job(const json& o, const std::string& p, BuildJob& j) {
    text(o, p, "id", j.ID);
    text(o, p, "parentId", j.ParentID);
    text(o, p, "type", j.Type);
    text(o, p, "logFile", j.LogFile);
    text(o, p, "error", j.Error);
    integer(o, p, "durationMs", j.DurationMs);
    text(o, p, "name", j.Name);
    text(o, p, "baseName", j.BaseName);
    stringMap(o, p, "matrix", j.Matrix);
    // A missing needs, null and [] all give the same empty list.
    stringList(o, p, "needs", j.Needs);
    text(o, p, "status", j.Status);
    boolean(o, p, "skipped", j.Skipped);
    text(o, p, "skipReason", j.SkipReason);
    optTime(o, p, "started_at", j.StartedAt);
    optTime(o, p, "finished_at", j.FinishedAt);
    text(o, p, "duration", j.Duration);
    objectList(o, p, "steps", j.Steps,
               [&](const json& e, const std::string& ep, BuildStep& s) { step(e, ep, s); });
    stringMap(o, p, "outputs", j.Outputs);
  }

  void stage(const json& o, const std::string& p, BuildStage& s) {
    text(o, p, "id", s.ID);
    text(o, p, "parentId", s.ParentID);
    text(o, p, "type", s.Type);
    text(o, p, "status", s.Status);
    // Stages are the other way round: only the camel case names are read, and a started_at here is
    // ignored.
    optTime(o, p, "startedAt", s.StartedAt);
    optTime(o, p, "finishedAt", s.FinishedAt);
    integer(o, p, "durationMs", s.DurationMs);
    text(o, p, "duration", s.Duration);
    text(o, p, "logFile", s.LogFile);
    text(o, p, "error", s.Error);
    text(o, p, "name", s.Name);
    integer(o, p, "maxParallel", s.MaxParallel);
    objectList(o, p, "jobs", s.Jobs,
               [&](const json& e, const std::string& ep, BuildJob& j) { job(e, ep, j); });
  }

  void build(const json& o, Build& b) {
    // The record itself has no name in messages, so its members are reported bare, as in "status",
    // and its lists as "stages[0]".
    const std::string p;
    text(o, p, "build_id", b.BuildID);
    text(o, p, "pipeline_id", b.PipelineID);
    text(o, p, "pipeline_name", b.PipelineName);
    text(o, p, "schema", b.Schema);
    text(o, p, "dialect", b.Dialect);
    text(o, p, "status", b.Status);
    time(o, p, "started_at", b.StartedAt);
    optTime(o, p, "finished_at", b.FinishedAt);
    text(o, p, "duration", b.Duration);
    text(o, p, "os", b.OS);
    text(o, p, "architecture", b.Architecture);
    text(o, p, "pipeline_file_path", b.PipelineFilePath);
    objectList(o, p, "stages", b.Stages,
               [&](const json& e, const std::string& ep, BuildStage& s) { stage(e, ep, s); });
    text(o, p, "log_file_path", b.LogFilePath);
    text(o, p, "logFile", b.LogFile);
    text(o, p, "snapshot_id", b.SnapshotID);
    text(o, p, "snapshot_file_path", b.SnapshotFilePath);
    text(o, p, "snapshotStatus", b.SnapshotStatus);
    text(o, p, "snapshotError", b.SnapshotError);
    integer(o, p, "source_file_count", b.SourceFileCount);
    integer(o, p, "source_total_size", b.SourceTotalSize);
    text(o, p, "error", b.Error);
    // Kept in the order of the file. Decoding does not sort; a caller that needs artifact order
    // has to use NormalizeBuild.
    objectList(o, p, "artifacts", b.Artifacts,
               [&](const json& e, const std::string& ep, Artifact& a) { artifact(e, ep, a); });
    integer(o, p, "warnings", b.Warnings);
    integer(o, p, "nodeLogsVersion", b.NodeLogsVersion);
    text(o, p, "fullLogFile", b.FullLogFile);
    stringMap(o, p, "parameters", b.Parameters);
    integer(o, p, "run_number", b.RunNumber);
    text(o, p, "rerun_of", b.RerunOf);
    boolean(o, p, "rerun_failed_only", b.RerunFailedOnly);
    text(o, p, "git_commit", b.GitCommit);
    text(o, p, "git_branch", b.GitBranch);
    text(o, p, "git_subject", b.GitSubject);
  }
};

// Parses JSON text; invalid UTF-8 inside it reads as U+FFFD rather than failing the whole record.
// Returns the parser's message (without the library's "[json.exception...]" tag) on failure.
std::expected<json, std::string> parse(std::string_view text) {
  // Declared outside the if because text is pointed at it and must stay valid until the parse is
  // done. Valid input is parsed in place, without this copy.
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = ToValidUtf8(text);
    text = repaired;
  }
  try {
    // The tree owns its strings, so it does not depend on text or repaired after the return. The
    // repair has to come first, as nlohmann throws on invalid UTF-8.
    return json::parse(text);
  } catch (const json::exception& e) {
    return std::unexpected(JsonParseMessage(e.what()));
  }
}

}  // namespace

Result<Build> DecodeBuild(std::string_view text, std::string_view name) {
  auto invalid = [&](const std::string& what) {
    return Fail(fmt::format("invalid build record {}: {}", Quote(name), what));
  };
  auto doc = parse(text);
  if (!doc) return invalid(doc.error());
  Build b;
  if (doc->is_null()) return b;  // "null" is an empty record, as any absent member would be
  // Has to come before the Decoder, which expects an object at the top; an exception from its key
  // scan would not be caught here.
  if (!doc->is_object()) return invalid(fmt::format("expected an object, found {}", describe(*doc)));
  Decoder d;
  d.build(*doc, b);
  // On a problem the half-filled Build is dropped, and the caller gets only the message.
  if (!d.ok()) return invalid(d.problem);
  return b;
}

// A missing or null key gives an empty text, and a document that is just null gives two of them.
// nullopt is kept for bad JSON, a top level other than an object, or a value of the wrong type,
// such as "id": 7; the reason is not passed on.
std::optional<LegacyBuildKeys> ReadLegacyBuildKeys(std::string_view text) {
  auto doc = parse(text);
  if (!doc) return std::nullopt;
  LegacyBuildKeys keys;
  if (doc->is_null()) return keys;
  if (!doc->is_object()) return std::nullopt;
  Decoder d;
  // Only these two members are looked at, so a wrong type elsewhere, which DecodeBuild would
  // refuse, does not matter here. Other letter cases such as "ID" are accepted as well.
  d.text(*doc, "", "id", keys.ID);
  d.text(*doc, "", "log_path", keys.LogPath);
  if (!d.ok()) return std::nullopt;
  return keys;
}

}  // namespace vrk::store
