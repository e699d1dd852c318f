#include "server/artifact_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

#include "base/fs.h"
#include "base/paths.h"
#include "base/real_path.h"
#include "base/text.h"
#include "server/tar_gz.h"

namespace vrk::server {
namespace {

constexpr size_t kPiece = 256 * 1024;

Error notFound(std::string message) { return Error::Coded(404, "", std::move(message)); }

// A regular file opened without following a link at its last element (the folders above it were
// reached by a walk that follows none), with its size and times as opened.
class OpenFile {
 public:
  static Result<OpenFile> Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Fail("open " + path + ": " + ErrnoText(errno));
    OpenFile f(fd);
    if (::fstat(fd, &f.st_) != 0 || !S_ISREG(f.st_.st_mode)) return Fail(path + " is not a regular file");
    return f;
  }
  OpenFile(OpenFile&& o) noexcept : fd_(o.fd_), st_(o.st_) { o.fd_ = -1; }
  OpenFile(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint64_t size() const { return static_cast<uint64_t>(st_.st_size); }
  unsigned mode() const { return st_.st_mode & 07777; }
  int64_t mtime() const { return st_.st_mtime; }
  // Sends exactly `length` bytes from `offset`, piece by piece; false when the file ended early or
  // a write failed.
  template <class Sink>
  bool Stream(std::string& buf, uint64_t offset, uint64_t length, Sink&& sink) const {
    while (length > 0) {
      const ssize_t n = ::pread(fd_, buf.data(), std::min<uint64_t>(buf.size(), length),
                                static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // cut short while read, or a read error
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
      if (!sink(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    }
    return true;
  }
  template <class Sink>
  bool Stream(std::string& buf, Sink&& sink) const {
    return Stream(buf, 0, size(), std::forward<Sink>(sink));
  }

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  struct stat st_ {};
};

// Adds the folder `dir` below `name` in the archive: every folder and regular file in lexical
// order; links and other special entries are left out, never followed.
bool addTree(TarGzWriter& tar, const std::string& dir, const std::string& name, std::string& buf) {
  bool ok = true;
  Status walked = Walk(dir, [&](const WalkEntry& e) -> Result<WalkAction> {
    const std::string entry = e.rel == "." ? name : name + "/" + e.rel;
    if (e.isDir) {
      struct stat st {};
      ::lstat(e.path.c_str(), &st);
      ok = tar.Folder(entry, st.st_mode & 07777, st.st_mtime);
    } else if (e.isRegular) {
      auto f = OpenFile::Open(e.path);
      if (!f) {
        ok = false;
      } else {
        ok = tar.File(entry, f->size(), f->mode(), f->mtime()) &&
             f->Stream(buf, [&](std::string_view piece) { return tar.Content(piece); }) && tar.EndFile();
      }
    }
    return ok ? WalkAction::Continue : WalkAction::Stop;
  });
  return ok && walked.has_value();
}

bool addStored(TarGzWriter& tar, const StoredArtifact& s, const std::string& name, std::string& buf) {
  if (s.folder) return addTree(tar, s.path, name, buf);
  auto f = OpenFile::Open(s.path);
  return f && tar.File(name, f->size(), f->mode(), f->mtime()) &&
         f->Stream(buf, [&](std::string_view piece) { return tar.Content(piece); }) && tar.EndFile();
}

// Whether a Range header can be left to the HTTP library: none, or one range that lies within a
// file of `size` bytes. The library miscounts a range that runs past the end and labels the parts
// of a multi-range reply wrongly, so any other request gets the whole file instead (which a
// server may always send).
bool singleRangeInside(std::string_view header, uint64_t size) {
  if (header.empty()) return true;
  if (!StartsWith(header, "bytes=")) return false;
  const std::string_view spec = header.substr(6);
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos || spec.find(',') != std::string_view::npos) return false;
  auto number = [](std::string_view t) -> std::optional<uint64_t> {
    uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
    return v;
  };
  const auto first = number(spec.substr(0, dash));
  const auto last = number(spec.substr(dash + 1));
  if (!first) return last && *last > 0 && *last <= size;  // "-n": the last n bytes
  if (spec.substr(dash + 1).empty()) return *first < size;  // "a-"
  return last && *first <= *last && *last < size;           // "a-b"
}

void gzipReply(Reply& r, std::string_view fileName) {
  r.status = 200;
  r.contentType = "application/gzip";
  r.headers.emplace_back("Content-Disposition", AttachmentDisposition(fileName));
  r.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace

Result<StoredArtifact> LocateStoredArtifact(const PipelineRuntimePaths& paths, const store::Build& b,
                                            const store::Artifact& a) {
  const std::string refused = "artifact " + Quote(a.OriginalPath) + " is not available";
  const std::string stored = ReplaceAll(a.StoredPath, "\\", "/");
  const std::string marker = "artifacts/" + b.BuildID + "/";
  size_t at = stored.rfind(marker);
  // The marker starts the path or follows a separator ("xartifacts/..." is not it).
  while (at != std::string::npos && at != 0 && stored[at - 1] != '/') {
    at = at == 0 ? std::string::npos : stored.rfind(marker, at - 1);
  }
  if (b.BuildID.empty() || at == std::string::npos) return Fail(notFound(refused));
  const std::string below = stored.substr(at + marker.size());
  if (below.empty() || StartsWith(below, "/") || CleanPath(below) != below || below == ".." ||
      StartsWith(below, "../")) {
    return Fail(notFound(refused));
  }
  const std::string runDir = JoinPath(paths.ArtifactsDir, b.BuildID);
  StoredArtifact out;
  out.path = JoinPath(runDir, below);
  out.below = below;
  // Lexically inside is not enough: the run's folder or any folder on the way may be a link.
  for (const std::string& root : {paths.ArtifactsDir, runDir}) {
    auto inside = RealRelativePath(root, out.path);
    if (!inside || !*inside || **inside == ".") return Fail(notFound(refused));
  }
  struct stat st {};
  if (::lstat(out.path.c_str(), &st) != 0) return Fail(notFound(refused));
  if (S_ISDIR(st.st_mode)) {
    out.folder = true;
  } else if (!S_ISREG(st.st_mode)) {
    return Fail(notFound(refused));
  }
  return out;
}

std::string AttachmentDisposition(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string ascii, encoded;
  for (unsigned char c : name) {
    const bool plain = c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '%' && c != ';' && c != ',';
    ascii += plain || c == ' ' ? static_cast<char>(c) : '_';
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  if (ascii.empty()) ascii = "artifact";
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

Status ReplyArtifactDownload(Reply& r, const PipelineRuntimePaths& paths, const store::Build& b,
                             const Request& req) {
  const store::Artifact* chosen = nullptr;
  for (const store::Artifact& a : b.Artifacts) {
    if (a.Stage == req.Query("stage") && a.Job == req.Query("job") && a.Step == req.Query("step") &&
        a.OriginalPath == req.Query("path")) {
      chosen = &a;
      break;
    }
  }
  if (chosen == nullptr) {
    return Fail(notFound("artifact " + Quote(req.Query("path")) + " not found in build " + Quote(b.BuildID)));
  }
  auto stored = LocateStoredArtifact(paths, b, *chosen);
  if (!stored) return Fail(stored.error());
  std::string name = chosen->FileName.empty() ? BaseName(stored->below) : chosen->FileName;
  if (stored->folder) {
    gzipReply(r, name + ".tar.gz");
    r.stream = [s = *stored, name](const BodyWriter& write) {
      std::string buf(kPiece, '\0');
      TarGzWriter tar(write);
      return addStored(tar, s, name, buf) && tar.Finish();
    };
    return {};
  }
  auto file = OpenFile::Open(stored->path);
  if (!file) return Fail(notFound("artifact " + Quote(chosen->OriginalPath) + " is not available"));
  r.status = 200;
  r.contentType = "application/octet-stream";
  r.headers.emplace_back("Content-Disposition", AttachmentDisposition(name));
  r.headers.emplace_back("Cache-Control", "no-store");
  auto shared = std::make_shared<OpenFile>(std::move(*file));
  if (!singleRangeInside(req.Header("range"), shared->size())) {
    r.stream = [shared](const BodyWriter& write) {
      std::string buf(kPiece, '\0');
      return shared->Stream(buf, write);
    };
    return {};
  }
  // A download cut short can be taken up again from where it stopped.
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.fileLength = shared->size();
  r.filePart = [shared](uint64_t offset, uint64_t length, const BodyWriter& write) {
    std::string buf(std::min<uint64_t>(kPiece, std::max<uint64_t>(length, 1)), '\0');
    return shared->Stream(buf, offset, length, write);
  };
  return {};
}

Status ReplyArtifactArchive(Reply& r, const PipelineRuntimePaths& paths, const store::Build& b) {
  // Every place is checked before the first byte goes out: a refusal is a reply, not a cut archive.
  std::vector<StoredArtifact> all;
  for (const store::Artifact& a : b.Artifacts) {
    auto stored = LocateStoredArtifact(paths, b, a);
    if (!stored) return Fail(stored.error());
    all.push_back(std::move(*stored));
  }
  if (all.empty()) return Fail(notFound("build " + Quote(b.BuildID) + " has no artifacts"));
  const std::string top = b.BuildID + "-artifacts";
  gzipReply(r, top + ".tar.gz");
  r.stream = [all = std::move(all), top](const BodyWriter& write) {
    std::string buf(kPiece, '\0');
    TarGzWriter tar(write);
    int64_t now = ::time(nullptr);
    if (!tar.Folder(top, 0755, now)) return false;
    for (const StoredArtifact& s : all) {
      if (!addStored(tar, s, top + "/" + s.below, buf)) return false;
    }
    return tar.Finish();
  };
  return {};
}

}  // namespace vrk::server
