#include "pipeline/hashfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <span>

#include "base/fs.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "pipeline/pathrules.h"

namespace vrk::pipeline {

namespace {

constexpr const char* kArgSyntax = "invalid hashFiles argument syntax";
constexpr std::string_view kDataDir = ".mirvek-ci";
constexpr off_t kReadBufferMax = 1 << 20;

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool inDataDir(std::string_view cleaned) {
  return cleaned == kDataDir || (cleaned.starts_with(kDataDir) && cleaned.size() > kDataDir.size() &&
                                 cleaned[kDataDir.size()] == '/');
}

std::vector<std::string_view> splitSlash(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

// Element-wise matching with "**" spanning any number of elements. Pairs of positions already
// known not to match are remembered, so patterns with several "**" stay polynomial.
class PartsMatcher {
 public:
  PartsMatcher(const std::vector<std::string_view>& pat, const std::vector<std::string_view>& path)
      : pat_(pat), path_(path), failed_((pat.size() + 1) * (path.size() + 1), 0) {}

  Result<bool> match(size_t pi, size_t qi) {
    uint8_t& known = failed_[pi * (path_.size() + 1) + qi];
    if (known) return false;
    auto r = step(pi, qi);
    if (r && !*r) known = 1;
    return r;
  }

 private:
  Result<bool> step(size_t pi, size_t qi) {
    if (pi == pat_.size()) return qi == path_.size();
    if (pat_[pi] == "**") {
      for (size_t k = qi; k <= path_.size(); ++k) {  // shortest span first
        auto r = match(pi + 1, k);
        if (!r || *r) return r;
      }
      return false;
    }
    if (qi == path_.size()) return false;
    auto r = GlobMatch(pat_[pi], path_[qi]);
    if (!r || !*r) return r;
    return match(pi + 1, qi + 1);
  }

  const std::vector<std::string_view>& pat_;
  const std::vector<std::string_view>& path_;
  std::vector<uint8_t> failed_;
};

// A malformed element is an error even when no path would ever reach it, so a bad pattern
// fails the same way in an empty project as in a full one.
Status checkParts(const std::vector<std::string_view>& pat) {
  for (auto p : pat) {
    if (p == "**") continue;
    if (auto r = GlobMatch(p, ""); !r) return Fail(r.error());
  }
  return Ok();
}

Result<bool> globParts(const std::vector<std::string_view>& pat,
                       const std::vector<std::string_view>& path) {
  bool onlyAnyDepth = !pat.empty();
  for (auto p : pat) onlyAnyDepth = onlyAnyDepth && p == "**";
  if (onlyAnyDepth) return true;
  return PartsMatcher(pat, path).match(0, 0);
}

Error platformError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + ErrnoText(err),
               err == ENOENT ? ErrorKind::NotExist : ErrorKind::Generic);
}

struct Candidate {
  std::string path;  // on disk
  bool isSymlink = false;
  bool isRegular = false;
};

// Files of the project that may take part in a digest: everything below the base except the
// data folder and environment files (by name or listed by the pipeline).
class Candidates {
 public:
  explicit Candidates(const Pipeline& p) : base_(p.BaseDir.empty() ? "." : p.BaseDir) {
    for (const auto& f : p.EnvFiles) listed_.insert(CleanPipelinePath(f));
  }

  Status collect() {
    // Only the kinds of entries matter here, not their sizes: a walk per evaluation stays cheap.
    return Walk(base_, [this](const WalkEntry& e) -> Result<WalkAction> {
      if (e.rel == ".") return WalkAction::Continue;
      if (e.isDir) return e.rel == kDataDir ? WalkAction::SkipDir : WalkAction::Continue;
      if (!excluded(e.rel)) {
        order_.push_back(e.rel);
        files_[e.rel] = Candidate{e.path, e.isSymlink, e.isRegular};
      }
      return WalkAction::Continue;
    }, WalkOptions{.sizes = false});
  }

  bool excluded(std::string_view rel) const {
    return inDataDir(rel) || isExcludedHashPath(rel) || listed_.contains(std::string(rel));
  }

  const std::vector<std::string>& order() const { return order_; }
  const Candidate& at(const std::string& rel) const { return files_.at(rel); }

  // Opens the file a candidate stands for, or returns -1 when it is not hashed: links that
  // lead out of the project, into its data folder or to an environment file, and anything
  // that is not a regular file (a FIFO would block the read forever). `size` receives the size
  // of the opened file.
  Result<int> open(const Candidate& c, off_t& size) {
    std::string target = c.path;
    if (c.isSymlink) {
      char buf[PATH_MAX];
      if (::realpath(c.path.c_str(), buf) == nullptr) return Fail(platformError("open", c.path, errno));
      if (realBase_.empty()) {
        char b[PATH_MAX];
        if (::realpath(base_.c_str(), b) == nullptr) return Fail(platformError("open", base_, errno));
        realBase_ = b;
      }
      std::string resolved = buf;
      std::string prefix = realBase_ == "/" ? "/" : realBase_ + "/";
      if (!resolved.starts_with(prefix) || excluded(resolved.substr(prefix.size()))) return -1;
      target = resolved;
    } else if (!c.isRegular) {
      return -1;
    }
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ELOOP) return -1;  // replaced by a link since the walk
      return Fail(platformError("open", c.path, errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return -1;
    }
    size = st.st_size;
    // Only worth a system call when the file takes more than one read.
    if (size > kReadBufferMax) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return fd;
  }

 private:
  std::string base_;
  std::string realBase_;
  std::set<std::string> listed_;
  std::vector<std::string> order_;
  std::map<std::string, Candidate> files_;
};

// A read buffer sized to the largest file read so far, at most 1 MiB, and never zero-filled.
// Cache keys usually hash a lock file or two and each evaluation starts afresh; a zeroed 1 MiB
// buffer per call cost far more than the reads themselves when a plan evaluates hundreds of keys.
class ReadBuffer {
 public:
  std::span<char> forSize(off_t fileSize) {
    // One byte more than the file, so that a single read reaches the end of a small file.
    const size_t want = fileSize < 0 || fileSize >= kReadBufferMax
                            ? static_cast<size_t>(kReadBufferMax)
                            : std::max<size_t>(static_cast<size_t>(fileSize) + 1, 4096);
    if (want > cap_) {
      data_ = std::make_unique_for_overwrite<char[]>(want);
      cap_ = want;
    }
    return {data_.get(), cap_};
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0;
};

// Streams the whole file into the digest.
Status hashContent(Sha256& h, int fd, off_t size, const std::string& path, ReadBuffer& buffer) {
  const std::span<char> buf = buffer.forSize(size);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(platformError("read", path, errno));
    }
    if (n == 0) return Ok();
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
}

}  // namespace

Result<std::vector<std::string>> parseHashFilesArgs(std::string_view inner) {
  std::string_view rest = TrimSpace(inner);
  if (rest.empty()) return Fail("invalid expression syntax ${hashFiles()}");
  std::vector<std::string> patterns;
  while (true) {
    rest = TrimSpace(rest);
    if (rest.size() < 2 || (rest[0] != '\'' && rest[0] != '"')) return Fail(kArgSyntax);
    size_t close = rest.find(rest[0], 1);
    if (close == std::string_view::npos) return Fail(kArgSyntax);
    std::string_view pattern = rest.substr(1, close - 1);
    if (pattern.empty()) return Fail("hashFiles pattern is required");
    if (auto err = ValidateHashPattern(pattern)) return Fail(*err);
    patterns.emplace_back(pattern);
    rest = TrimSpace(rest.substr(close + 1));
    if (rest.empty()) return patterns;
    if (rest[0] != ',') return Fail(kArgSyntax);
    rest = TrimSpace(rest.substr(1));
    if (rest.empty()) return patterns;  // a trailing comma ends the list
  }
}

std::optional<Error> ValidateHashPattern(std::string_view pattern) {
  const std::string q = Quote(pattern);
  std::string slashed = ReplaceAll(pattern, "\\", "/");
  if (slashed.starts_with("/") ||
      (slashed.size() >= 3 && isAsciiLetter(slashed[0]) && slashed[1] == ':' && slashed[2] == '/')) {
    return Error("hashFiles pattern " + q + " is unsafe: absolute paths are not allowed");
  }
  for (auto part : splitSlash(slashed)) {
    if (part == "..") return Error("hashFiles pattern " + q + " is unsafe");
  }
  std::string cleaned = CleanPipelinePath(pattern);
  if (inDataDir(cleaned)) {
    return Error("hashFiles pattern " + q + " is unsafe: .mirvek-ci is not allowed");
  }
  if (isExcludedHashPath(cleaned)) {
    return Error("hashFiles pattern " + q + " is unsafe: env files are not allowed");
  }
  return std::nullopt;
}

Result<bool> globMatch(std::string_view pattern, std::string_view relPath) {
  auto pat = splitSlash(pattern);
  if (auto st = checkParts(pat); !st) return Fail(st.error());
  return globParts(pat, splitSlash(relPath));
}

Result<std::string> HashFiles(const Pipeline& p, const std::vector<std::string>& patterns) {
  Candidates files(p);
  bool walked = false;
  std::set<std::string> matched;  // ascending by bytes, each path once
  for (const auto& pattern : patterns) {
    if (auto err = ValidateHashPattern(pattern)) return Fail(*err);
    std::string cleaned = CleanPipelinePath(pattern);
    if (!walked) {
      // One walk serves every pattern of this call; the next call walks again.
      if (auto st = files.collect(); !st) return Fail(st.error());
      walked = true;
    }
    auto pat = splitSlash(cleaned);
    if (auto st = checkParts(pat); !st) return Fail(st.error());
    for (const auto& rel : files.order()) {
      auto m = globParts(pat, splitSlash(rel));
      if (!m) return Fail(m.error());
      if (*m) matched.insert(rel);
    }
  }

  Sha256 h;
  ReadBuffer buf;
  constexpr std::string_view kZero("\0", 1);
  for (const auto& rel : matched) {
    const Candidate& c = files.at(rel);
    off_t size = 0;
    auto fd = files.open(c, size);
    if (!fd) return Fail(fd.error());
    if (*fd < 0) continue;
    h.Update(rel);
    h.Update(kZero);
    auto st = hashContent(h, *fd, size, c.path, buf);
    ::close(*fd);
    if (!st) return Fail(st.error());
    h.Update(kZero);
  }
  return h.HexDigest();
}

}  // namespace vrk::pipeline
