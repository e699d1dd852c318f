// The snapshot document: written in the system's JSON style, read back together with the older
// snake_case layout that documents without "snapshotId" use.
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "base/json_writer.h"
#include "base/text.h"
#include "base/time.h"
#include "snapshot/snapshot.h"

namespace vrk::snapshot {

// Turns a Snapshot into JSON text and back. Reading parses the whole text first, then fills the
// Snapshot through Readers, each bound to one JSON object; the first failing member stops the read
// and its error goes up to the caller. The current member names are tried first, and only a
// document that yields no id is read again under the older names, so the id must be set before
// writing for a document to read back whole. Both layouts share the code for file entries.
std::string MarshalSnapshot(const Snapshot& s) {
  JsonWriter w;
  w.BeginObject();
  if (s.Version != 0) w.Key("version").Int(s.Version);
  if (!s.ContentMode.empty()) w.Key("contentMode").String(s.ContentMode);
  if (!s.Source.empty()) w.Key("source").String(s.Source);
  w.Key("snapshotId").String(s.ID);
  w.Key("createdAt").String(FormatRFC3339Nano(s.CreatedAt));
  if (!s.RootPath.empty()) w.Key("rootPath").String(s.RootPath);
  if (!s.BuildID.empty()) w.Key("buildId").String(s.BuildID);
  if (!s.Status.empty()) w.Key("snapshotStatus").String(s.Status);
  w.Key("fileCount").Int(s.FileCount);
  // TotalSize and StoredSize go under other names than their fields, trackedSize and
  // storedContentSize; readCurrent looks for the same two.
  w.Key("trackedSize").Int(s.TotalSize);
  w.Key("storedContentSize").Int(s.StoredSize);
  w.Key("files");
  // An empty list is written as null, not []. Reader::find takes null as missing, so the list
  // reads back empty.
  if (s.Files.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const File& f : s.Files) {
      w.BeginObject();
      w.Key("path").String(f.Path);
      w.Key("size").Int(f.Size);
      w.Key("modifiedAt").String(FormatRFC3339Nano(f.ModifiedAt));
      w.Key("sha256").String(f.SHA256);
      if (!f.Kind.empty()) w.Key("kind").String(f.Kind);
      w.Key("contentStored").Bool(f.ContentStored);
      w.Key("contentRef").String(f.ContentRef);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

namespace {

using Json = nlohmann::json;

// Reads one member into `out`; a missing member or null leaves `out` as it is, a value of the
// wrong type is an error.
class Reader {
 public:
  // Keeps a reference, so the JSON object has to outlive the Reader.
  explicit Reader(const Json& obj) : obj_(obj) {}

  Status text(const char* key, std::string& out) const {
    const Json* v = find(key);
    if (v == nullptr) return Ok();
    // The type is checked before get, because nlohmann throws type_error on a mismatch and
    // ParseSnapshot catches only parse_error.
    if (!v->is_string()) return wrongType(key, "a string");
    out = v->get<std::string>();
    return Ok();
  }

  Status boolean(const char* key, bool& out) const {
    const Json* v = find(key);
    if (v == nullptr) return Ok();
    if (!v->is_boolean()) return wrongType(key, "a boolean");
    out = v->get<bool>();
    return Ok();
  }

  template <class Int>
  Status integer(const char* key, Int& out) const {
    const Json* v = find(key);
    if (v == nullptr) return Ok();
    if (v->is_number_unsigned()) {
      auto u = v->get<uint64_t>();
      // nlohmann keeps non-negative literals as unsigned, so the upper limit is tested in uint64_t
      // before the cast could wrap. With a 32-bit signed Int, 3000000000 is above 2147483647 and
      // fails.
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return wrongType(key, "an integer in range");
      }
      out = static_cast<Int>(u);
      return Ok();
    }
    // Floating-point values stop here, whole ones included: 3.0 is refused, and so is 1e3.
    if (!v->is_number_integer()) return wrongType(key, "an integer");
    auto i = v->get<int64_t>();
    if (i < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return wrongType(key, "an integer in range");
    }
    out = static_cast<Int>(i);
    return Ok();
  }

  Status time(const char* key, Time& out) const {
    const Json* v = find(key);
    if (v == nullptr) return Ok();
    if (!v->is_string()) return wrongType(key, "an RFC 3339 time");
    auto t = ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) {
      return Fail(fmtError(key, "cannot parse " + Quote(v->get_ref<const std::string&>()) +
                                    " as an RFC 3339 time"));
    }
    out = *t;
    return Ok();
  }

  // Defined after readFile, which builds a Reader of its own for each entry.
  Status files(const char* key, std::vector<File>& out) const;

 private:
  // On anything but an object nlohmann's find returns end, so every member would seem missing;
  // readFile and ParseSnapshot therefore check is_object first.
  const Json* find(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  static std::string fmtError(const char* key, const std::string& what) {
    return std::string("snapshot document: member ") + Quote(key) + ": " + what;
  }
  static std::unexpected<Error> wrongType(const char* key, const char* want) {
    return Fail(fmtError(key, std::string("want ") + want));
  }
  const Json& obj_;
};

Status readFile(const Json& obj, File& f) {
  if (!obj.is_object()) return Fail("snapshot document: file entry is not an object");
  Reader r(obj);
  if (auto s = r.text("path", f.Path); !s) return s;
  if (auto s = r.integer("size", f.Size); !s) return s;
  if (auto s = r.time("modifiedAt", f.ModifiedAt); !s) return s;
  if (auto s = r.text("sha256", f.SHA256); !s) return s;
  if (auto s = r.text("kind", f.Kind); !s) return s;
  if (auto s = r.boolean("contentStored", f.ContentStored); !s) return s;
  if (auto s = r.text("contentRef", f.ContentRef); !s) return s;
  return Ok();
}

Status Reader::files(const char* key, std::vector<File>& out) const {
  const Json* v = find(key);
  if (v == nullptr) return Ok();
  if (!v->is_array()) return wrongType(key, "a list");
  // Cleared only once the value is known to be a list. If an entry fails, out keeps the ones
  // before it, but ParseSnapshot then returns the error and drops the Snapshot.
  out.clear();
  out.reserve(v->size());
  for (const Json& item : *v) {
    File f;
    if (auto s = readFile(item, f); !s) return s;
    out.push_back(std::move(f));
  }
  return Ok();
}

// Runs on older documents as well. Members that both layouts name alike, such as files, are read
// here too, so a wrong type in one fails before readLegacy is reached.
Status readCurrent(const Json& doc, Snapshot& s) {
  Reader r(doc);
  if (auto st = r.integer("version", s.Version); !st) return st;
  if (auto st = r.text("contentMode", s.ContentMode); !st) return st;
  if (auto st = r.text("source", s.Source); !st) return st;
  if (auto st = r.text("snapshotId", s.ID); !st) return st;
  if (auto st = r.time("createdAt", s.CreatedAt); !st) return st;
  if (auto st = r.text("rootPath", s.RootPath); !st) return st;
  if (auto st = r.text("buildId", s.BuildID); !st) return st;
  if (auto st = r.text("snapshotStatus", s.Status); !st) return st;
  if (auto st = r.integer("fileCount", s.FileCount); !st) return st;
  if (auto st = r.integer("trackedSize", s.TotalSize); !st) return st;
  if (auto st = r.integer("storedContentSize", s.StoredSize); !st) return st;
  return r.files("files", s.Files);
}

// The older layout: its values replace id, time, root, build id, counts and files as a whole,
// missing members included; version, mode, source, status and stored size stay.
Status readLegacy(const Json& doc, Snapshot& s) {
  // Read into a fresh Snapshot so that a missing member brings its default along. Reading straight
  // into s would keep what readCurrent found, such as a fileCount in a document without
  // total_file_count.
  Snapshot legacy;
  Reader r(doc);
  if (auto st = r.text("snapshot_id", legacy.ID); !st) return st;
  if (auto st = r.time("created_at", legacy.CreatedAt); !st) return st;
  if (auto st = r.text("root_path", legacy.RootPath); !st) return st;
  if (auto st = r.text("build_id", legacy.BuildID); !st) return st;
  if (auto st = r.integer("total_file_count", legacy.FileCount); !st) return st;
  if (auto st = r.integer("total_size", legacy.TotalSize); !st) return st;
  if (auto st = r.files("files", legacy.Files); !st) return st;
  s.ID = std::move(legacy.ID);
  s.CreatedAt = legacy.CreatedAt;
  s.RootPath = std::move(legacy.RootPath);
  s.BuildID = std::move(legacy.BuildID);
  s.FileCount = legacy.FileCount;
  s.TotalSize = legacy.TotalSize;
  s.Files = std::move(legacy.Files);
  return Ok();
}

}  // namespace

Result<Snapshot> ParseSnapshot(std::string_view text) {
  Json doc;
  try {
    // Throws on bad syntax, on empty text and on anything but white space after the first value.
    doc = Json::parse(text.begin(), text.end());
  } catch (const Json::parse_error& e) {
    return Fail("snapshot document: " + JsonParseMessage(e.what()));
  }
  if (!doc.is_object()) return Fail("snapshot document: not a JSON object");
  Snapshot s;
  if (auto st = readCurrent(doc, s); !st) return Fail(st.error());
  // A missing, null or empty snapshotId all end up here. If snapshot_id is missing as well, the
  // parse still succeeds and returns an empty ID.
  if (s.ID.empty()) {
    if (auto st = readLegacy(doc, s); !st) return Fail(st.error());
  }
  return s;
}

}  // namespace vrk::snapshot
