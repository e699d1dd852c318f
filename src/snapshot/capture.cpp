// Capturing a working tree: walk it lexically without following links, read each tracked file
// exactly once (digest, kind and, for small text files, the blob from the same bytes) and write
// the document.
//
// Files are read on a few worker threads; the outcome is independent of the thread count: the
// file list is sorted at the end and the error reported is the one a single pass in walk order
// would have met first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/fs.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"
#include "snapshot/capture.h"
#include "snapshot/gitignore_rules.h"
#include "snapshot/snapshot.h"
#include "snapshot/store_internal.h"

namespace vrk::snapshot {

namespace {

struct Candidate {
  std::string path;  // absolute
  std::string rel;   // '/'-separated, relative to the root
};

// Where the content of small text files goes. Creates the blob folder and takes the shared
// content lock on first use; both stay until the capture ends, so that a deletion cannot remove a
// blob this capture found present before its document is visible.
class BlobSink {
 public:
  explicit BlobSink(std::string contentDir) : dir_(std::move(contentDir)) {}

  Status store(std::string_view content, const std::string& digest) {
    std::call_once(once_, [this] { ready_ = open(); });
    if (!ready_) return ready_;
    return storeBlob(content, dir_, digest);
  }

 private:
  Status open() {
    if (auto st = MakeDirs(dir_); !st) return st;
    auto lock = ContentLock::Acquire(dir_, /*exclusive=*/false);
    if (!lock) return Fail(lock.error());
    lock_ = std::move(*lock);
    return Ok();
  }

  std::string dir_;
  std::once_flag once_;
  Status ready_;
  ContentLock lock_;
};

Time fromTimespec(const struct timespec& ts) {
  return Time(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// Reads until `cap` bytes are in or the file ends.
Result<size_t> readFull(int fd, char* buf, size_t cap, const std::string& path) {
  size_t got = 0;
  while (got < cap) {
    ssize_t n = ::read(fd, buf + got, cap - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() { ::close(fd_); }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

// Size of the per-thread read buffer: one more byte than the largest stored file, so a single
// read pass tells whether the whole content is in memory.
constexpr size_t kBufferSize = static_cast<size_t>(kMaxStoredSize) + 1;

// Inspects one file. Returns nothing for an entry that turned out not to be a regular file (the
// walk saw it as one, but it may have been replaced since). `sink` is null when nothing is kept.
Result<std::optional<File>> captureFile(const Candidate& c, BlobSink* sink, char* buf) {
  // O_NOFOLLOW: never follow a link that replaced the file after the walk looked at it.
  // O_NONBLOCK: a pipe put in its place must not hang the capture.
  int fd = ::open(c.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ELOOP) return std::optional<File>();
    return Fail(sysError("open", c.path, errno));
  }
  FdCloser closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(sysError("stat", c.path, errno));
  if (!S_ISREG(st.st_mode)) return std::optional<File>();

  auto first = readFull(fd, buf, kBufferSize, c.path);
  if (!first) return Fail(first.error());
  std::string_view head(buf, std::min(*first, kKindProbeSize));
  File f;
  f.Path = c.rel;
  f.ModifiedAt = fromTimespec(st.st_mtim);
  f.Kind = classifyKind(head);

  Sha256 hash;
  hash.Update(std::string_view(buf, *first));
  int64_t total = static_cast<int64_t>(*first);
  bool whole = *first < kBufferSize;  // the file ended inside the buffer
  if (!whole) {
    for (;;) {
      auto n = readFull(fd, buf, kBufferSize, c.path);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      hash.Update(std::string_view(buf, *n));
      total += static_cast<int64_t>(*n);
    }
  }
  f.SHA256 = hash.HexDigest();
  // The size is that of the bytes digested, so size, digest and blob always agree even when the
  // file changes while it is captured.
  f.Size = total;
  if (f.Kind == kKindText && whole && total <= kMaxStoredSize) {
    if (sink != nullptr) {
      if (auto st2 = sink->store(std::string_view(buf, *first), f.SHA256); !st2) {
        return Fail(st2.error());
      }
    }
    f.ContentStored = true;
    f.ContentRef = f.SHA256;
  }
  return std::optional<File>(std::move(f));
}

struct Tree {
  std::vector<File> files;
  int64_t totalSize = 0;
  int64_t storedSize = 0;
};

// Lists the tracked files in walk order. A walk failure is kept with the number of files found
// before it, so that an earlier file's failure can take precedence.
struct Listing {
  std::vector<Candidate> files;
  std::optional<Error> walkError;
};

Listing listTree(const std::string& root, const IgnoreRules& rules) {
  Listing out;
  // The trailing slash makes the walk enter a root that is itself a link to a folder (the caller
  // named it on purpose); links inside the tree are still never followed.
  std::string start = EndsWith(root, "/") ? root : root + "/";
  // What the project's .gitignore files ignore is not source either (build output above all).
  // The walk visits a folder before its entries, so each folder's file is read on the way down.
  GitIgnore gitignore;
  Status walked = Walk(start, [&](const WalkEntry& e) -> Result<WalkAction> {
    if (e.rel == ".") {
      gitignore.add("", ReadGitIgnoreFile(root));
      return WalkAction::Continue;
    }
    if (rules.shouldIgnore(e.rel, e.isDir) || gitignore.ignored(e.rel, e.isDir)) {
      return e.isDir ? WalkAction::SkipDir : WalkAction::Continue;
    }
    if (e.isDir) gitignore.add(e.rel, ReadGitIgnoreFile(e.path));
    // Folders are not recorded; links, devices and pipes are not tracked.
    if (e.isDir || !e.isRegular) return WalkAction::Continue;
    out.files.push_back(Candidate{e.path, e.rel});
    return WalkAction::Continue;
  });
  if (!walked) out.walkError = walked.error();
  return out;
}

unsigned workerCount(size_t files) {
  if (files < 64) return 1;
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 1u, 4u);
}

Result<Tree> captureTree(const std::string& root, const IgnoreRules& rules, BlobSink* sink) {
  Listing listing = listTree(root, rules);
  const size_t n = listing.files.size();
  std::vector<std::optional<File>> results(n);
  std::vector<std::optional<Error>> errors(n);
  std::atomic<size_t> next{0};
  std::atomic<size_t> firstError{n};

  auto work = [&] {
    auto buf = std::make_unique_for_overwrite<char[]>(kBufferSize);
    for (;;) {
      size_t i = next.fetch_add(1);
      // Indices are handed out in order, so every index below a failure is still processed.
      if (i >= n || i > firstError.load()) return;
      auto r = captureFile(listing.files[i], sink, buf.get());
      if (r) {
        results[i] = std::move(*r);
        continue;
      }
      errors[i] = std::move(r.error());
      size_t cur = firstError.load();
      while (i < cur && !firstError.compare_exchange_weak(cur, i)) {
      }
    }
  };
  unsigned workers = workerCount(n);
  if (workers == 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
  }

  if (size_t i = firstError.load(); i < n) {
    return Fail(Error::WithContext("create snapshot", std::move(*errors[i])));
  }
  if (listing.walkError) return Fail(Error::WithContext("create snapshot", *listing.walkError));

  Tree tree;
  tree.files.reserve(n);
  for (auto& r : results) {
    if (!r) continue;
    tree.totalSize += r->Size;
    if (r->ContentStored) tree.storedSize += r->Size;
    tree.files.push_back(std::move(*r));
  }
  std::sort(tree.files.begin(), tree.files.end(),
            [](const File& a, const File& b) { return a.Path < b.Path; });
  return tree;
}

Result<std::string> absolutePath(const std::string& p) {
  if (StartsWith(p, "/")) return CleanPath(p);
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Fail(sysError("getwd", ".", errno));
  return JoinPath(cwd.get(), p);
}

struct Prepared {
  Snapshot record;
  std::string root;
  std::string dataDir;
};

// Checks the root, settles id, source and time, and starts the record.
Result<Prepared> prepare(const Options& opts) {
  std::string root = opts.RootDir.empty() ? std::string(".") : opts.RootDir;
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) {
    return Fail(Error::WithContext("snapshot root " + Quote(root), sysError("stat", root, errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Fail("snapshot root " + Quote(root) + " is not a directory");
  auto abs = absolutePath(root);
  if (!abs) return Fail(abs.error());

  Prepared p;
  p.root = *abs;
  p.dataDir = opts.StoreDir.empty() ? JoinPath(root, kDefaultDataDir) : opts.StoreDir;
  Time created = opts.Now ? opts.Now() : Now();
  std::string id = opts.BuildID.empty() ? manualID(created) : opts.BuildID;
  // The id becomes a file name: refuse it before anything is written.
  if (!ValidID(id)) return Fail("invalid snapshot ID");

  Snapshot& s = p.record;
  s.Version = kVersion;
  s.ContentMode = kContentModeHybrid;
  s.Status = kStatusReady;
  s.Source = !opts.Source.empty() ? opts.Source : (!opts.BuildID.empty() ? "build" : "manual");
  s.ID = std::move(id);
  s.CreatedAt = created;
  s.RootPath = p.root;
  s.BuildID = opts.BuildID;
  return p;
}

void fill(Snapshot& s, Tree&& tree) {
  s.Files = std::move(tree.files);
  s.FileCount = static_cast<int64_t>(s.Files.size());
  s.TotalSize = tree.totalSize;
  s.StoredSize = tree.storedSize;
}

}  // namespace

Result<Snapshot> Create(const Options& opts) {
  auto prepared = prepare(opts);
  if (!prepared) return Fail(prepared.error());
  Snapshot& s = prepared->record;
  IgnoreRules rules(opts.EnvFiles);
  // Declared before the document is written and destroyed after: the content lock is held until
  // the document naming the blobs is in place.
  BlobSink sink(ContentDir(prepared->dataDir));
  auto tree = captureTree(prepared->root, rules, &sink);
  if (!tree) return Fail(tree.error());
  fill(s, std::move(*tree));

  std::string doc = DocumentPath(prepared->dataDir, s.ID);
  if (auto st = MakeDirs(SnapshotsDir(prepared->dataDir)); !st) return Fail(st.error());
  if (auto st = WriteFileAtomic(doc, MarshalSnapshot(s)); !st) {
    return Fail(st.error());
  }
  s.MetadataPath = doc;
  return std::move(s);
}

Result<Snapshot> Scan(const Options& opts) {
  // The same capture under the id "current", keeping nothing: files are marked stored as a
  // capture would store them, but no blob and no document is written, since the working tree
  // itself is where their content is read from.
  Options o = opts;
  o.BuildID = kCurrentID;
  auto prepared = prepare(o);
  if (!prepared) return Fail(prepared.error());
  Snapshot& s = prepared->record;
  IgnoreRules rules(o.EnvFiles);
  auto tree = captureTree(prepared->root, rules, nullptr);
  if (!tree) return Fail(tree.error());
  fill(s, std::move(*tree));
  s.ID = kCurrentID;
  s.MetadataPath.clear();
  return std::move(s);
}

}  // namespace vrk::snapshot
