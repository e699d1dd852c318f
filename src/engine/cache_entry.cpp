// Cache entries on disk: names, the metadata file, lookup by key and restore key, the per-entry
// lock and the final move of a newly built entry into place.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/unicode.h"
#include "base/text.h"
#include "engine/cache.h"

namespace vrk::engine {

namespace {

constexpr std::string_view kKeyMember = "\"key\": \"";

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
}

std::optional<uint32_t> hexValue(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return v;
}

// Reads the quoted text that starts just after an opening quote, undoing the escapes of the
// quoting the metadata writer uses. Nullopt when the closing quote is missing or an escape is
// not one the writer produces.
std::optional<std::string> readQuoted(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return out;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    size_t digits = 0;
    switch (s[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return std::nullopt;
    }
    if (digits == 0) continue;
    if (i + digits >= s.size()) return std::nullopt;
    auto v = hexValue(s.substr(i + 1, digits));
    if (!v || (digits == 8 && *v > 0x10FFFF)) return std::nullopt;
    if (digits == 2) {
      out += static_cast<char>(*v);
    } else {
      AppendRune(out, *v);
    }
    i += digits;
  }
  return std::nullopt;
}

bool isEntryName(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Candidate {
  std::string key;
  struct timespec modified {};
};

bool newer(const Candidate& a, const Candidate& b) {
  if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
  if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
  return a.key > b.key;
}

// Every entry folder of the root whose metadata names a key that really belongs to the folder.
// Half-built ".tmp" folders, entries set aside, lock files and folders whose metadata is missing,
// broken or copied from another entry are left out; an unreadable root lists nothing.
std::vector<Candidate> listEntries(const std::string& root) {
  std::vector<Candidate> out;
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return out;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (!isEntryName(name)) continue;
    std::string folder = JoinPath(root, name);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    auto text = ReadFile(JoinPath(folder, "metadata.json"));
    if (!text) continue;
    auto key = cacheMetadataKey(*text);
    if (!key || safeCacheKey(*key) != name) continue;
    out.push_back(Candidate{std::move(*key), st.st_mtim});
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::string safeCacheKey(std::string_view key) { return Sha256Hex(key); }

std::string cacheMetadataText(const std::string& key, Time savedAt,
                              const std::vector<std::string>& paths) {
  std::string list;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) list += ", ";
    list += Quote(paths[i]);
  }
  return "{\n  \"key\": " + Quote(key) + ",\n  \"updated_at\": " +
         Quote(FormatRFC3339Nano(savedAt)) + ",\n  \"paths\": [" + list + "]\n}\n";
}

std::optional<std::string> cacheMetadataKey(std::string_view text) {
  size_t at = text.find(kKeyMember);
  if (at == std::string_view::npos) return std::nullopt;
  return readQuoted(text.substr(at + kKeyMember.size()));
}

CacheMatch findCache(const std::string& root, const std::string& key,
                     const std::vector<std::string>& restoreKeys) {
  if (IsDir(JoinPath(root, safeCacheKey(key)))) return CacheMatch{key, ""};
  if (restoreKeys.empty()) return {};
  std::vector<Candidate> entries = listEntries(root);
  for (const std::string& prefix : restoreKeys) {
    const Candidate* best = nullptr;
    for (const Candidate& c : entries) {
      if (StartsWith(c.key, prefix) && (best == nullptr || newer(c, *best))) best = &c;
    }
    if (best != nullptr) return CacheMatch{best->key, prefix};
  }
  return {};
}

Result<CacheEntryLock> CacheEntryLock::Acquire(const std::string& root,
                                               const std::string& entryName, bool exclusive,
                                               const vrk::Context* ctx) {
  if (auto made = MakeDirs(root); !made) return Fail(made.error());
  std::string path = JoinPath(root, entryName + ".lock");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(sysError("open", path, errno));
  CacheEntryLock lock(fd);
  const int op = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  // Polled rather than blocking so that a cancelled run does not wait for another job's save.
  while (::flock(fd, op) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(sysError("lock", path, errno));
    if (ctx != nullptr) {
      if (auto err = ctx->Err()) return Fail(*err);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lock;
}

CacheEntryLock::~CacheEntryLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the description releases the lock
}

Status replaceCacheEntry(const std::string& tmpDir, const std::string& entryDir) {
  struct stat st {};
  if (::lstat(entryDir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      // Not an entry at all (a file or link left at the entry's name): it holds nothing to keep.
      if (::unlink(entryDir.c_str()) != 0) return Fail(sysError("remove", entryDir, errno));
    } else if (::renameat2(AT_FDCWD, tmpDir.c_str(), AT_FDCWD, entryDir.c_str(),
                           RENAME_EXCHANGE) == 0) {
      // The new entry took the old one's place in one step; the old one now sits at tmpDir.
      (void)RemoveAll(tmpDir);
      return Ok();
    } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
      return Fail(Error("rename " + tmpDir + " " + entryDir + ": " + ErrnoText(errno)));
    } else {
      // The file system cannot swap folders: set the old entry aside, move the new one in, and
      // only then drop the old one, so a failure in between loses nothing.
      std::string aside = entryDir + ".old";
      if (auto removed = RemoveAll(aside); !removed) return removed;
      if (::rename(entryDir.c_str(), aside.c_str()) != 0) {
        return Fail(Error("rename " + entryDir + " " + aside + ": " + ErrnoText(errno)));
      }
      if (::rename(tmpDir.c_str(), entryDir.c_str()) != 0) {
        int err = errno;
        (void)::rename(aside.c_str(), entryDir.c_str());
        return Fail(Error("rename " + tmpDir + " " + entryDir + ": " + ErrnoText(err)));
      }
      (void)RemoveAll(aside);
      return Ok();
    }
  }
  if (::rename(tmpDir.c_str(), entryDir.c_str()) != 0) {
    return Fail(Error("rename " + tmpDir + " " + entryDir + ": " + ErrnoText(errno)));
  }
  return Ok();
}

void recoverCacheEntry(const std::string& entryDir) {
  std::string aside = entryDir + ".old";
  if (!Exists(entryDir) && IsDir(aside)) (void)::rename(aside.c_str(), entryDir.c_str());
}

}  // namespace vrk::engine
