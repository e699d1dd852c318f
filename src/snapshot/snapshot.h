// Source snapshots: a record of a project's working tree at one moment (path, size, modification
// time, digest and kind of every tracked file) plus a content-addressed blob store that keeps the
// bytes of small text files. Blobs are shared by every snapshot of one data folder.
//
// Layout inside a data folder:
//   snapshots/ID.json              the document of snapshot ID
//   snapshot-content/DIGEST        one blob per distinct content (64 hex digits)
//   snapshot-content/ID/files/P    per-snapshot copies of an older layout (read only)
//   snapshot-content/.lock         coordinates blob removal with concurrent captures
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace vrk::snapshot {

inline constexpr const char* kDefaultDataDir = ".mirvek-ci";
inline constexpr const char* kSnapshotsDirName = "snapshots";
inline constexpr const char* kContentDirName = "snapshot-content";
// The id under which the current working tree is compared.
inline constexpr const char* kCurrentID = "current";
// The document version every capture writes; older documents carry none.
inline constexpr int kVersion = 2;
inline constexpr const char* kContentModeHybrid = "hybrid";
inline constexpr const char* kStatusReady = "ready";
inline constexpr const char* kKindText = "text";
inline constexpr const char* kKindBinary = "binary";
// Text files up to this size get their content stored.
inline constexpr int64_t kMaxStoredSize = 1048576;
// Number of leading bytes the kind test looks at.
inline constexpr size_t kKindProbeSize = 32768;

struct File {
  std::string Path;         // relative to the captured folder, '/'-separated
  int64_t Size = 0;
  Time ModifiedAt = ZeroTime();  // UTC
  std::string SHA256;       // 64 lower-case hex digits
  std::string Kind;         // "text" or "binary"; empty in some older documents
  bool ContentStored = false;
  std::string ContentRef;   // blob name (the digest) when stored, else empty
};

struct Snapshot {
  int Version = 0;
  std::string ContentMode;
  std::string Source;       // "build", "manual" or the caller's label
  std::string ID;
  Time CreatedAt = ZeroTime();  // UTC; the zero time (year 1) when a document has none
  std::string RootPath;     // absolute path of the captured folder
  std::string BuildID;
  std::string Status;
  int64_t FileCount = 0;
  int64_t TotalSize = 0;    // bytes of all tracked files
  int64_t StoredSize = 0;   // bytes of the files whose content is stored
  std::vector<File> Files;  // sorted by path
  // Where the document lives; filled by Create and Load, never written to the document.
  std::string MetadataPath;
};

struct Options {
  std::string RootDir;                // folder to capture; "." when empty
  std::string StoreDir;               // data folder; RootDir/.mirvek-ci when empty
  std::string BuildID;                // snapshot id; empty for a manual snapshot
  std::vector<std::string> EnvFiles;  // the pipeline's environment files, never captured
  std::function<Time()> Now;          // clock; the current time when empty
  std::string Source;                 // optional source label
};

// Captures a folder, stores the content of small text files and writes the document.
Result<Snapshot> Create(const Options& opts);
// Captures a folder without keeping anything (id "current", no document, no blobs), for
// comparing a snapshot with the working tree.
Result<Snapshot> Scan(const Options& opts);
// Reads one snapshot; an empty data folder means ".mirvek-ci".
Result<Snapshot> Load(const std::string& dataDir, const std::string& id);
// Every snapshot of a data folder, newest first (equal times: greatest id first).
Result<std::vector<Snapshot>> List(const std::string& dataDir);
// The word that stands for the newest snapshot wherever a snapshot id is asked for.
inline constexpr std::string_view kLatestRef = "latest";
// A snapshot id as a user gives it: "latest" becomes the id of the newest snapshot of the data
// folder (as List orders them; "no snapshots found" when there is none); anything else is
// returned as it is, for Load to check.
Result<std::string> ResolveID(const std::string& dataDir, const std::string& ref);
// Removes a snapshot's document and the blobs no other snapshot uses. Blob cleanup never fails the
// deletion.
Status Delete(const std::string& dataDir, const std::string& id);

// 1 to 128 characters: a letter or digit, then letters, digits, '.', '_' or '-', with no ".."
// anywhere. Guards every snapshot id and blob name before it becomes part of a path.
bool ValidID(std::string_view id);

// The message of every refusal by SafeRelativePath and containedPath.
inline constexpr const char* kUnsafeRelativePathMessage = "invalid relative file path";
Error ErrUnsafeRelativePath();
bool IsUnsafeRelativePath(const Error& err);

// Cleans a user-supplied relative file path; refuses empty, absolute, drive-prefixed, escaping
// paths and elements holding ':'.
Result<std::string> SafeRelativePath(std::string_view p);
// root joined with rel, refused when it leaves root lexically or after resolving symbolic links
// (a missing file is an error). Returns the joined, unresolved path.
Result<std::string> containedPath(const std::string& root, const std::string& rel);
// Where the content of one file of one snapshot can be read: the working tree for "current", the
// blob of a stored file, else the older per-snapshot copy. A stored file whose blob has gone is
// reported as missing content rather than handed out as a dangling path.
Result<std::string> snapshotFilePath(const std::string& dataDir, const std::string& rootDir,
                                     const std::string& id, const std::string& relPath);

// Folder and file names inside a data folder.
std::string SnapshotsDir(const std::string& dataDir);
std::string ContentDir(const std::string& dataDir);
std::string DocumentPath(const std::string& dataDir, const std::string& id);

// The document text (two-space indentation, no trailing line break) and its reader, which also
// understands the older snake_case layout.
std::string MarshalSnapshot(const Snapshot& s);
Result<Snapshot> ParseSnapshot(std::string_view text);

}  // namespace vrk::snapshot
