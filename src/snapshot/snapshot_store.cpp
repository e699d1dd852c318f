// Reading, listing and deleting snapshots, and finding where a snapshot's file content lives.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/fs.h"
#include "base/paths.h"
#include "base/text.h"
#include "snapshot/snapshot.h"
#include "snapshot/store_internal.h"

namespace vrk::snapshot {

// Turns snapshot ids into documents and into readable file paths, and removes snapshots together
// with blobs nothing else names. The id is checked before it becomes part of a path, then the
// document is read and parsed. List runs Load on each document it finds, ResolveID takes the front
// of List's order, and Delete and snapshotFilePath start from a loaded document. No state is kept
// in memory between calls, so the data folder is read afresh each time.
Result<Snapshot> Load(const std::string& dataDir, const std::string& id) {
  if (!ValidID(id)) return Fail("invalid snapshot ID");
  std::string path = DocumentPath(dataDir, id);
  auto text = ReadFile(path);
  if (!text) {
    if (text.error().Is(ErrorKind::NotExist)) {
      return Fail(Error::Wrap("snapshot " + Quote(id) + " does not exist", text.error(),
                              ErrorKind::NotExist));
    }
    return Fail(Error::WithContext("load snapshot " + Quote(id), text.error()));
  }
  auto s = ParseSnapshot(*text);
  if (!s) return Fail(s.error());
  // The document never holds its own location, so it is filled in here; Delete unlinks exactly
  // this path.
  s->MetadataPath = path;
  return s;
}

Result<std::vector<Snapshot>> List(const std::string& dataDir) {
  std::vector<Snapshot> out;
  std::string dir = SnapshotsDir(dataDir);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    // A data folder without a snapshots folder yields an empty list, which ResolveID then reports
    // as "no snapshots found".
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(sysError("open", dir, ec.value()));
  }
  std::vector<std::string> ids;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    // Folders are skipped without following links, as a listing of names would.
    std::error_code typeErr;
    if (it->symlink_status(typeErr).type() == std::filesystem::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!EndsWith(name, ".json")) continue;  // also skips documents being written (.json.tmp)
    // Drops the five characters of ".json": "build-7.json" gives "build-7". A file named just
    // ".json" gives an empty id, which ValidID refuses.
    std::string id = name.substr(0, name.size() - 5);
    if (ValidID(id)) ids.push_back(std::move(id));
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops normally and
  // the error shows only here.
  if (ec) return Fail(sysError("read", dir, ec.value()));
  // Directory order is unspecified; with sorted ids, the same unreadable document is reported each
  // time when several are broken. One such document fails the whole listing.
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    auto s = Load(dataDir, id);
    if (!s) return Fail(s.error());
    out.push_back(std::move(*s));
  }
  std::sort(out.begin(), out.end(), [](const Snapshot& a, const Snapshot& b) {
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.ID > b.ID;
  });
  return out;
}

Result<std::string> ResolveID(const std::string& dataDir, const std::string& ref) {
  if (ref != kLatestRef) return ref;
  auto all = List(dataDir);
  if (!all) return Fail(all.error());
  if (all->empty()) return Fail("no snapshots found");
  return all->front().ID;
}

Status Delete(const std::string& dataDir, const std::string& id) {
  if (!ValidID(id)) return Fail("invalid snapshot ID");
  auto victim = Load(dataDir, id);
  if (!victim) return Fail(victim.error());
  // The document goes first, so the List below no longer counts this snapshot's own references.
  if (::unlink(victim->MetadataPath.c_str()) != 0) {
    return Fail(sysError("remove", victim->MetadataPath, errno));
  }

  // Blob cleanup from here on never fails the deletion.
  std::string contentDir = ContentDir(dataDir);
  struct stat st;
  if (::stat(contentDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Ok();
  // Exclusive: no capture may rely on a blob while we decide it is unused.
  auto lock = ContentLock::Acquire(contentDir, /*exclusive=*/true);
  if (!lock) return Ok();
  // Listed only once the lock is held: a capture that finished before then has its document
  // visible and its blobs counted. If listing fails, the blobs stay, since an incomplete set could
  // condemn one still in use.
  auto remaining = List(dataDir);
  if (!remaining) return Ok();
  std::set<std::string, std::less<>> referenced;
  for (const Snapshot& s : *remaining) {
    for (const File& f : s.Files) {
      if (f.ContentStored) referenced.insert(f.ContentRef);
    }
  }
  for (const File& f : victim->Files) {
    // The reference comes from the document's text, so it is checked before it becomes part of a
    // path to unlink.
    if (!f.ContentStored || !ValidID(f.ContentRef) || referenced.contains(f.ContentRef)) continue;
    std::string blob = contentDir + "/" + f.ContentRef;
    ::unlink(blob.c_str());
  }
  return Ok();
}

Result<std::string> snapshotFilePath(const std::string& dataDir, const std::string& rootDir,
                                     const std::string& id, const std::string& relPath) {
  // Answered before Load, because the working tree has no document.
  if (id == kCurrentID) return containedPath(rootDir, relPath);
  auto s = Load(dataDir, id);
  if (!s) return Fail(s.error());
  for (const File& f : s->Files) {
    if (f.Path != relPath || !f.ContentStored || !ValidID(f.ContentRef)) continue;
    std::string blob = JoinPath(ContentDir(dataDir), f.ContentRef);
    struct stat st;
    if (::stat(blob.c_str(), &st) != 0) {
      // Say what is wrong instead of handing out a path that cannot be opened.
      return Fail(Error("snapshot " + Quote(id) + ": stored content of " + Quote(relPath) +
                            " is missing (blob " + f.ContentRef + ")",
                        ErrorKind::NotExist));
    }
    return blob;
  }
  // Older snapshots kept a private copy of each file.
  std::string legacyRoot = JoinPath(JoinPath(ContentDir(dataDir), id), "files");
  // Also reached when the path is unknown or its content was not stored; containedPath then fails
  // if no such copy exists.
  return containedPath(legacyRoot, relPath);
}

}  // namespace vrk::snapshot
