// Copying and hashing of artifact files and folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/fs.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "pipeline/envfiles.h"
#include "pipeline/pathrules.h"
#include "recorder/artifacts.h"
#include "recorder/artifacts_internal.h"

namespace vrk::recorder {
namespace {

constexpr size_t kChunk = 64 * 1024;

Error sysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + ErrnoText(err), err == ENOENT ? ErrorKind::NotExist
                                                                      : ErrorKind::Generic);
}

// Closes a descriptor on every way out unless released.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Result<ssize_t> readSome(int fd, char* buf, const std::string& path) {
  for (;;) {
    ssize_t n = ::read(fd, buf, kChunk);
    if (n >= 0) return n;
    if (errno != EINTR) return std::unexpected(sysError("read", path, errno));
  }
}

Status writeAll(int fd, const char* data, size_t len, const std::string& path) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(sysError("write", path, errno));
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return Ok();
}

// Feeds a file's bytes into the digest and returns how many there were.
Result<int64_t> hashFile(const std::string& path, Sha256& sha) {
  Fd in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(sysError("open", path, errno));
  std::string buf(kChunk, '\0');
  int64_t total = 0;
  for (;;) {
    auto n = readSome(in.fd, buf.data(), path);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(*n)));
    total += *n;
  }
  return total;
}

}  // namespace

Status copyFile(const std::string& source, const std::string& destination) {
  if (auto made = MakeDirs(DirName(destination)); !made) return made;
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(sysError("open", source, errno));
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return std::unexpected(sysError("stat", source, errno));
  // Only the executable bits of the source are kept, the way the cache keeps them, so that a
  // stored or downloaded tool still runs.
  const bool executable = (st.st_mode & 0111) != 0;
  // O_NOFOLLOW: a link planted at the destination must not redirect the write elsewhere.
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                executable ? 0777 : 0666)};
  if (out.fd < 0) return std::unexpected(sysError("open", destination, errno));
  // A file that already existed (an overwrite) keeps its mode through the open; bring its
  // executable bits in line with the source's, following its read bits.
  struct stat dst {};
  if (::fstat(out.fd, &dst) != 0) return std::unexpected(sysError("stat", destination, errno));
  const mode_t have = dst.st_mode & 07777;
  const mode_t want = executable ? (have | ((have & 0444) >> 2)) : (have & ~mode_t{0111});
  if (want != have && ::fchmod(out.fd, want) != 0) {
    return std::unexpected(sysError("chmod", destination, errno));
  }
  std::string buf(kChunk, '\0');
  Status copied = Ok();
  for (;;) {
    auto n = readSome(in.fd, buf.data(), source);
    if (!n) {
      copied = std::unexpected(n.error());
      break;
    }
    if (*n == 0) break;
    copied = writeAll(out.fd, buf.data(), static_cast<size_t>(*n), destination);
    if (!copied) break;
  }
  int fd = out.release();
  bool closeFailed = ::close(fd) != 0;
  int closeErr = errno;
  if (!copied) return copied;
  if (closeFailed) return std::unexpected(sysError("close", destination, closeErr));
  return Ok();
}

bool inDataFolder(std::string_view rel, std::string_view folderProjectRel) {
  // The data folder holds the artifact copies themselves; collecting the project root must not
  // copy the store into itself.
  return pipeline::isUnsafeArtifactPath(JoinPath(folderProjectRel, rel)) == "storage";
}

bool leftOutOfArtifact(std::string_view rel, std::string_view folderProjectRel,
                       const std::vector<std::string>& envFiles) {
  return pipeline::IsEnvFilePath(rel, envFiles) ||
         pipeline::IsEnvFilePath(JoinPath(folderProjectRel, rel), envFiles) ||
         inDataFolder(rel, folderProjectRel);
}

Status copyTree(const std::string& source, const std::string& destination,
                const std::function<bool(const WalkEntry&)>& leaveOut,
                const std::function<Status(const std::string&)>& checkTarget) {
  if (checkTarget) {
    if (auto c = checkTarget(destination); !c) return c;
  }
  if (auto made = MakeDirs(destination); !made) return made;
  return Walk(source, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.rel == ".") return WalkAction::Continue;
    std::string target = JoinPath(destination, e.rel);
    if (checkTarget && !(leaveOut && leaveOut(e)) && (e.isDir || e.isRegular)) {
      if (auto c = checkTarget(target); !c) return std::unexpected(c.error());
    }
    if (e.isDir) {
      if (leaveOut && leaveOut(e)) return WalkAction::SkipDir;
      if (auto made = MakeDirs(target); !made) return std::unexpected(made.error());
      return WalkAction::Continue;
    }
    // Links are not followed and special files (pipes, sockets) are not read: only regular
    // files are copied.
    if (!e.isRegular) return WalkAction::Continue;
    if (leaveOut && leaveOut(e)) return WalkAction::Continue;
    if (auto c = copyFile(e.path, target); !c) return std::unexpected(c.error());
    return WalkAction::Continue;
  });
}

Result<ArtifactDigest> artifactDigest(const std::string& path, const std::vector<std::string>& envFiles,
                                      std::string_view projectRel) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(sysError("stat", path, errno));
  Sha256 sha;
  ArtifactDigest d;
  if (!S_ISDIR(st.st_mode)) {
    auto n = hashFile(path, sha);
    if (!n) return std::unexpected(n.error());
    d.size = *n;
    d.sha256 = sha.HexDigest();
    return d;
  }
  auto walked = Walk(path, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.rel == ".") return WalkAction::Continue;
    if (e.isDir) {
      return inDataFolder(e.rel, projectRel) ? WalkAction::SkipDir : WalkAction::Continue;
    }
    if (!e.isRegular || leftOutOfArtifact(e.rel, projectRel, envFiles)) return WalkAction::Continue;
    sha.Update(e.rel);
    sha.Update("\n");
    auto n = hashFile(e.path, sha);
    if (!n) return std::unexpected(n.error());
    d.size += *n;
    return WalkAction::Continue;
  });
  if (!walked) return std::unexpected(walked.error());
  d.sha256 = sha.HexDigest();
  return d;
}

std::string artifactFolderName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c == '/' || c == '\\') c = '_';
  }
  if (out.empty() || out == "." || out == "..") out.insert(out.begin(), '_');
  return out;
}

}  // namespace vrk::recorder
