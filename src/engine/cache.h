// Cache entries kept between runs in the data folder's "cache" folder, and the path rules that keep
// a cache step inside its project. One entry per key: a folder named by the SHA-256 of the key,
// holding "metadata.json" and the cached paths below "data".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "pipeline/model.h"

namespace vrk::engine {

// The entry folder name for a key: 64 lower-case hex digits of the SHA-256 of its bytes.
std::string safeCacheKey(std::string_view key);

// True when the text holds the value (not empty) of a step variable with a sensitive name or of a
// secret parameter. Such a text must never name a cache entry or a cached path.
bool cacheContainsSensitiveValue(std::string_view text, const pipeline::StringMap& env,
                                 const pipeline::Pipeline* p);

// Files a cache never takes in or writes out: the data folder and environment files (by name or
// listed in the pipeline). `projectRel` is relative to the project root, '/'-separated.
bool isProtectedProjectPath(std::string_view projectRel, const std::vector<std::string>& envFiles);

struct CacheTarget {
  // Where the cache path lies: the step directory joined with the cleaned path.
  std::string path;
  // The same place relative to the real project root with every symbolic link of its parent
  // folders resolved ("." for the root itself).
  std::string projectRel;
};

// Checks a cleaned cache path of a step and returns its place in the project. Refused: blank,
// absolute or ".." paths and paths that leave the project, also through a symbolic link of a
// parent folder ("cache path %q is unsafe"); the data folder and environment files ("secret value
// cannot be used in cache key or cache path"). The last element itself is not resolved: a save
// follows it (resolveSaveSource), a restore replaces it.
Result<CacheTarget> safeCacheTarget(const std::string& workDir, const std::string& stepDir,
                                    const std::string& path,
                                    const std::vector<std::string>& envFiles = {});

// For a save: the real place of an existing target (a symbolic link is followed), checked like
// the target itself. A missing target gives an error of kind NotExist.
Result<CacheTarget> resolveSaveSource(const std::string& workDir, const CacheTarget& target,
                                      const std::string& path,
                                      const std::vector<std::string>& envFiles);

// Decides, for an entry below a copied or removed folder (relative to that folder), whether it is
// left alone.
using LeaveOut = std::function<bool(std::string_view rel)>;

// Copies a file or a whole folder (a symbolic link given as the source is followed). Inside a
// folder, links are recreated as links, never followed, and sockets, pipes and devices are
// skipped; files keep their executable bits but not their times. Folders are created with missing
// parents. The first error stops the copy.
Status copyPath(const std::string& source, const std::string& destination,
                const LeaveOut& leaveOut = {});

// Removes a file, a link or a folder with its contents, except the entries `keep` names: folders
// that still hold kept entries stay. A missing path is not an error.
Status removePathExcept(const std::string& path, const LeaveOut& keep);

struct CacheMatch {
  std::string key;         // the matched entry's key; empty when nothing matched
  std::string restoreKey;  // the restore key that matched; empty for the key itself
};

// Finds the entry for `key`, else the newest entry whose key begins with a restore key (the
// restore keys tried in order, the first with candidates wins).
CacheMatch findCache(const std::string& root, const std::string& key,
                     const std::vector<std::string>& restoreKeys);

// The text of an entry's "metadata.json".
std::string cacheMetadataText(const std::string& key, Time savedAt,
                              const std::vector<std::string>& paths);
// The key recorded in a metadata text; nullopt when it has none or its quoting is broken.
std::optional<std::string> cacheMetadataKey(std::string_view text);

// An advisory lock on one entry (a lock file beside it), held until destroyed. Saves hold it
// exclusively from the existence check to the final rename; restores hold it shared while they
// read the entry, so a restore never sees an entry half replaced.
class CacheEntryLock {
 public:
  static Result<CacheEntryLock> Acquire(const std::string& root, const std::string& entryName,
                                        bool exclusive, const vrk::Context* ctx);
  CacheEntryLock(CacheEntryLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CacheEntryLock& operator=(CacheEntryLock&&) = delete;
  CacheEntryLock(const CacheEntryLock&) = delete;
  ~CacheEntryLock();

 private:
  explicit CacheEntryLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Moves a finished temporary folder into place as the entry folder, replacing an old entry (or
// anything else found at its name) only once the new one is whole. Call with the entry's lock
// held exclusively.
Status replaceCacheEntry(const std::string& tmpDir, const std::string& entryDir);
// Puts back an entry left aside by a save that was interrupted between its two renames. Call
// with the entry's lock held.
void recoverCacheEntry(const std::string& entryDir);

}  // namespace vrk::engine
