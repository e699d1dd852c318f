// Capture: which entries are tracked, how kinds are decided, what is stored, the document text.
#include <algorithm>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "snapshot/capture.h"
#include "snapshot/snapshot.h"
#include "unit/snapshot_fixture.h"

namespace vrk::snapshot {
namespace {

using testing::TempTree;

// Builds a time from whole seconds since the Unix epoch plus nanoseconds: at(1741943702, 0) is
// 2025-03-14T09:15:02Z.
Time at(int64_t sec, int64_t nsec) {
  return Time(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
}

// The pointer refers into the snapshot's own list, so it is valid only while that snapshot lives
// unchanged; null means that the path was not tracked.
const File* findFile(const Snapshot& s, const std::string& path) {
  for (const File& f : s.Files) {
    if (f.Path == path) return &f;
  }
  return nullptr;
}

// Keeps the snapshot's order, so comparing the result with a list also checks the sorting.
std::vector<std::string> paths(const Snapshot& s) {
  std::vector<std::string> out;
  for (const File& f : s.Files) out.push_back(f.Path);
  return out;
}

TEST(SnapshotIgnoreRules, DecidesEachEntry) {
  struct Case {
    std::string rel;
    bool isDir;
    bool ignored;
  };
  const Case cases[] = {
      // Tool and dependency folders at any depth; files of the same name are kept.
      {"build", true, true},
      {"build", false, false},
      {"src/deep/build", true, true},
      {".git", true, true},
      {".mirvek-ci", true, true},
      {"web/node_modules", true, true},
      {"vendor", true, true},
      {"target", true, true},
      {"dist", true, true},
      {"dist", false, false},
      {"builds", true, false},
      {"Build", true, false},
      // Secrets and platform litter by exact name, files and folders alike.
      {".env", false, true},
      {"config/.env.local", false, true},
      {".env.production", false, true},
      {".env.d", true, true},
      {".envrc", false, false},
      {".ENV", false, false},
      {"env", false, false},
      {".DS_Store", false, true},
      {"bin/vrk.exe", false, true},
      {"VRK.EXE", false, false},
      // Log and temporary names, case-insensitively, folders included.
      {"server.log", false, true},
      {"a/B.TMP", false, true},
      {"x.temp", false, true},
      {"notes.txt~", false, true},
      {"logs.tmp", true, true},
      {"catalog", false, false},
      {"server.log.txt", false, false},
      {"tmp", true, false},
      // The pipeline's environment files, compared after cleaning.
      {"config/app.env", false, true},
      {"app.env", false, false},
      {"other/config/app.env", false, false},
      {"secrets/prod.vars", false, true},
  };
  // The names are written untidily on purpose: "secrets//prod.vars" has to match
  // "secrets/prod.vars". The match is on the whole path from the root, so neither "app.env" nor
  // "other/config/app.env" is caught.
  IgnoreRules rules({"./config/app.env", "secrets//prod.vars"});
  for (const Case& c : cases) {
    EXPECT_EQ(rules.shouldIgnore(c.rel, c.isDir), c.ignored)
        << c.rel << (c.isDir ? " (folder)" : " (file)");
  }
}

TEST(SnapshotKind, ClassifiesLeadingBytes) {
  struct Case {
    // A std::string can hold a NUL byte, but a row with one must give the length, or the
    // conversion from the literal would stop at that byte.
    std::string head;
    const char* kind;
  };
  // Valid UTF-8 without a NUL counts as text unless a known signature comes first. "GIF89a" and
  // "PK\x03\x04rest" would pass as text and are binary by signature alone, while "GIF" and "PK and
  // friends" show that a partial signature is not enough. A character cut off at the end of the
  // input makes it binary.
  const Case cases[] = {
      {"", "text"},
      {"plain text\n", "text"},
      {"h\xC3\xA9llo \xE2\x82\xAC", "text"},
      {std::string("abc\0def", 7), "binary"},
      {"MZ\x90", "binary"},
      {"\x89PNG\r\n", "binary"},
      {"\xFF\xD8\xFF\xE0", "binary"},
      {"PK\x03\x04rest", "binary"},
      {"GIF89a", "binary"},
      {"PK and friends", "text"},
      {"GIF", "text"},
      {"ok \xFF\xFE", "binary"},
      {"cut \xE2\x82", "binary"},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyKind(c.head), c.kind) << c.head;
}

TEST(SnapshotManualID, SortsInTimeOrderAndIsValid) {
  Time t = at(1741943702, 7);
  // The nanoseconds are padded to nine digits, which makes text order equal time order; unpadded,
  // 10 would sort before 7.
  EXPECT_EQ(manualID(t), "20250314-091502.000000007");
  std::vector<Time> times = {at(1741943702, 999999999), at(1741943703, 0), at(1741943702, 10),
                             at(1641943702, 0)};
  std::vector<std::string> ids;
  for (Time x : times) ids.push_back(manualID(x));
  for (const auto& id : ids) EXPECT_TRUE(ValidID(id)) << id;
  std::vector<std::string> sortedIds = ids;
  std::sort(sortedIds.begin(), sortedIds.end());
  std::sort(times.begin(), times.end());
  // The IDs and the times were sorted separately, so equality at each position shows that both
  // orders agree.
  for (size_t i = 0; i < times.size(); ++i) EXPECT_EQ(sortedIds[i], manualID(times[i]));
}

TEST(SnapshotCreate, WritesTheDocumentExactly) {
  TempTree t;
  t.write("a<b&c>.txt", "hello\n");
  // The explicit length is needed because the content begins with a NUL byte.
  t.write("bin/data.bin", std::string("\0\1\2", 3));
  // Half a second must appear as ".5Z" without trailing zeros, and the whole second of the next
  // file without any fraction.
  t.touch("a<b&c>.txt", 1704164645, 500000000);
  t.touch("bin/data.bin", 1704164645, 0);
  Options o;
  o.RootDir = t.root();
  // A fixed clock makes the ID, the creation time and the document's file name predictable.
  o.Now = [] { return at(1741943702, 123456789); };
  auto s = Create(o);
  ASSERT_TRUE(s) << s.error().message();

  const std::string want = R"({
  "version": 2,
  "contentMode": "hybrid",
  "source": "manual",
  "snapshotId": "20250314-091502.123456789",
  "createdAt": "2025-03-14T09:15:02.123456789Z",
  "rootPath": ")" + t.root() + R"(",
  "snapshotStatus": "ready",
  "fileCount": 2,
  "trackedSize": 9,
  "storedContentSize": 6,
  "files": [
    {
      "path": "a\u003cb\u0026c\u003e.txt",
      "size": 6,
      "modifiedAt": "2024-01-02T03:04:05.5Z",
      "sha256": "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03",
      "kind": "text",
      "contentStored": true,
      "contentRef": "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03"
    },
    {
      "path": "bin/data.bin",
      "size": 3,
      "modifiedAt": "2024-01-02T03:04:05Z",
      "sha256": "ae4b3280e56e2faf83f414a6e3dabe9d5fbe18976544c05fed121accb85b53fc",
      "kind": "binary",
      "contentStored": false,
      "contentRef": ""
    }
  ]
})";
  // No store folder was given, so the data goes to .mirvek-ci under the root.
  std::string docRel = ".mirvek-ci/snapshots/20250314-091502.123456789.json";
  EXPECT_EQ(t.read(docRel), want);
  EXPECT_EQ(s->MetadataPath, t.path(docRel));
  EXPECT_EQ(t.read(".mirvek-ci/snapshot-content/"
                   "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03"),
            "hello\n");
  // The binary file's digest is recorded in the document, but its content must not be written.
  EXPECT_FALSE(t.exists(".mirvek-ci/snapshot-content/"
                        "ae4b3280e56e2faf83f414a6e3dabe9d5fbe18976544c05fed121accb85b53fc"));
}

TEST(SnapshotCreate, BuildSnapshotOfEmptyTreeWritesNullFiles) {
  TempTree t;
  t.mkdir("root");
  Options o;
  o.RootDir = t.path("root");
  // The store lies beside the root and not inside it, so the captured tree stays empty.
  o.StoreDir = t.path("data");
  // A build ID also serves as the snapshot ID and the document's name, and makes the source
  // "build" when none is given.
  o.BuildID = "20250314-091502-abc";
  o.Now = [] { return at(1741943702, 0); };
  auto s = Create(o);
  ASSERT_TRUE(s) << s.error().message();
  // An empty list is written as null, not as []. The buildId key appears here but is absent from
  // the manual document in the test above.
  EXPECT_EQ(t.read("data/snapshots/20250314-091502-abc.json"), R"({
  "version": 2,
  "contentMode": "hybrid",
  "source": "build",
  "snapshotId": "20250314-091502-abc",
  "createdAt": "2025-03-14T09:15:02Z",
  "rootPath": ")" + t.path("root") + R"(",
  "buildId": "20250314-091502-abc",
  "snapshotStatus": "ready",
  "fileCount": 0,
  "trackedSize": 0,
  "storedContentSize": 0,
  "files": null
})");
  // An explicit source wins over the "build" that the ID would otherwise imply.
  o.Source = "nightly";
  o.BuildID = "b2";
  auto labelled = Create(o);
  ASSERT_TRUE(labelled) << labelled.error().message();
  EXPECT_EQ(labelled->Source, "nightly");
}

TEST(SnapshotCreate, TracksFilesByTheRules) {
  TempTree t;
  t.write("src/main.cpp", "int main() {}\n");
  t.write("build", "a file named build is kept\n");
  t.write("sub/build/out.o", "skipped with its folder");
  t.write("node_modules/x/index.js", "skipped");
  t.write(".env", "TOKEN=1");
  t.write(".env.production", "TOKEN=2");
  t.write("config/app.env", "KEY=v");
  t.write("config/app.yaml", "kept: true\n");
  t.write("run.log", "x");
  t.write("notes.TMP", "x");
  t.write("draft.temp", "x");
  t.write("edit.txt~", "x");
  t.write("logs.tmp/inner.txt", "folder skipped");
  t.write("outside/secret.txt", "never reached through a link");
  t.mkdir("project");
  t.symlink("../src/main.cpp", "link-to-file");
  // The folder behind this link is tracked under its own path only; following the link would add
  // "link-to-dir/secret.txt" to the list.
  t.symlink(t.path("outside"), "link-to-dir");
  Options o;
  o.RootDir = t.root();
  o.EnvFiles = {"./config/app.env"};
  auto s = Create(o);
  ASSERT_TRUE(s) << s.error().message();
  // Folders have no entries of their own, so the empty "project" folder leaves no trace.
  EXPECT_EQ(paths(*s), (std::vector<std::string>{"build", "config/app.yaml", "outside/secret.txt",
                                                 "src/main.cpp"}));
  EXPECT_EQ(s->FileCount, 4);
  EXPECT_EQ(s->RootPath, t.root());
  EXPECT_EQ(s->Source, "manual");
  EXPECT_TRUE(s->BuildID.empty());
}

TEST(SnapshotCreate, EntersARootThatIsALinkButNoLinkBelowIt) {
  TempTree t;
  t.write("real/a.txt", "alpha\n");
  t.write("elsewhere/b.txt", "beta\n");
  t.symlink(t.path("elsewhere"), "real/linked");
  t.symlink(t.path("real"), "alias");
  Options o;
  o.RootDir = t.path("alias");
  o.StoreDir = t.path("data");
  auto s = Create(o);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(paths(*s), std::vector<std::string>{"a.txt"});
  // The root is recorded under the name that was given, not under the target of the link.
  EXPECT_EQ(s->RootPath, t.path("alias"));
}

TEST(SnapshotCreate, DecidesKindAndStorageBySizeAndContent) {
  TempTree t;
  std::string big(2 * 1024 * 1024, 'a');
  // 1048576 bytes is the largest text that is stored; one byte more, as in the next string, is
  // still tracked and hashed but its content is not kept.
  std::string limit(1048576, 'b');
  std::string over(1048577, 'c');
  // Only the first 32768 bytes decide the kind. After 32767 letters the window holds just the
  // first byte of the two-byte é, so the file counts as binary although it is valid UTF-8 as a
  // whole.
  std::string cut(32767, 'x');
  cut += "\xC3\xA9 and more text after the window";  // é straddles byte 32768
  t.write("big.txt", big);
  t.write("limit.txt", limit);
  t.write("over.txt", over);
  // The literal is split so that "\0" is not read together with the digit 5 as one octal escape.
  // Nine bytes plus the "9" make the ten bytes expected below.
  t.write("zero.bin", std::string("0123\0" "5678", 9) + "9");
  t.write("archive.zip", "PK\x03\x04 looks like text otherwise");
  t.write("cut.txt", cut);
  t.write("empty.txt", "");
  Options o;
  o.RootDir = t.root();
  auto s = Create(o);
  ASSERT_TRUE(s) << s.error().message();

  struct Want {
    std::string path;
    std::string content;
    const char* kind;
    bool stored;
  };
  const Want wants[] = {
      {"big.txt", big, "text", false},
      {"limit.txt", limit, "text", true},
      {"over.txt", over, "text", false},
      {"zero.bin", std::string("0123\0" "56789", 10), "binary", false},
      {"archive.zip", "PK\x03\x04 looks like text otherwise", "binary", false},
      {"cut.txt", cut, "binary", false},
      {"empty.txt", "", "text", true},
  };
  int64_t total = 0, stored = 0;
  for (const Want& w : wants) {
    const File* f = findFile(*s, w.path);
    ASSERT_NE(f, nullptr) << w.path;
    // The digest covers the whole content, even where only the size or the kind keeps the file
    // from being stored.
    std::string digest = Sha256Hex(w.content);
    EXPECT_EQ(f->Size, static_cast<int64_t>(w.content.size())) << w.path;
    EXPECT_EQ(f->SHA256, digest) << w.path;
    EXPECT_EQ(f->Kind, w.kind) << w.path;
    EXPECT_EQ(f->ContentStored, w.stored) << w.path;
    // The reference is empty exactly when nothing was stored, so it never names a blob that this
    // capture left out.
    EXPECT_EQ(f->ContentRef, w.stored ? digest : "") << w.path;
    std::string blob = ".mirvek-ci/snapshot-content/" + digest;
    if (w.stored) {
      EXPECT_EQ(t.read(blob), w.content) << w.path;
    } else {
      EXPECT_FALSE(t.exists(blob)) << w.path;
    }
    total += f->Size;
    if (w.stored) stored += f->Size;
  }
  // Every tracked file counts towards the total, but only limit.txt and empty.txt towards the
  // stored size, which makes 1048576 bytes.
  EXPECT_EQ(s->TotalSize, total);
  EXPECT_EQ(s->StoredSize, stored);
}

TEST(SnapshotCreate, ManyFilesAreListedInPathOrderWithTheirOwnDigests) {
  // Enough files to spread the reading over several threads.
  TempTree t;
  std::map<std::string, std::string> contents;
  for (int i = 0; i < 300; ++i) {
    std::string rel = "d" + std::to_string(i % 7) + "/f-" + std::to_string(i) + ".txt";
    // The padding gives every file its own size and digest, so a result attached to the wrong path
    // would show up.
    std::string body = "file " + std::to_string(i) + "\n" + std::string(static_cast<size_t>(i), 'z');
    // Every tenth file gets a NUL byte and so turns binary, which mixes stored and unstored files.
    if (i % 10 == 0) body.push_back('\0');
    contents[rel] = body;
    t.write(rel, body);
  }
  // Byte order puts "d1-x" before every "d1/" entry, since '-' is 0x2D and '/' is 0x2F. A walk
  // that sorted names folder by folder would meet "d1" first and list them the other way round.
  t.write("d1-x", "sorts between d1/ entries by bytes");
  contents["d1-x"] = "sorts between d1/ entries by bytes";
  Options o;
  o.RootDir = t.root();
  auto s = Create(o);
  ASSERT_TRUE(s) << s.error().message();
  // The sizes must match before the loop, or the map iterator could run past its end.
  ASSERT_EQ(s->Files.size(), contents.size());
  auto it = contents.begin();  // std::map iterates in byte order, like the file list
  for (const File& f : s->Files) {
    EXPECT_EQ(f.Path, it->first);
    EXPECT_EQ(f.SHA256, Sha256Hex(it->second)) << f.Path;
    EXPECT_EQ(f.ContentStored, it->second.find('\0') == std::string::npos) << f.Path;
    ++it;
  }
}

TEST(SnapshotCreate, RefusesUnsafeIdsBeforeWritingAnything) {
  TempTree t;
  t.write("a.txt", "content\n");
  // The ID becomes part of a file name, so path separators, double dots, a leading dot or dash,
  // and more than 128 characters are refused.
  const std::string ids[] = {"../escape", "a/b", "a\\b", "..", "x..y", ".hidden", "-dash",
                             std::string(129, 'a')};
  for (const std::string& id : ids) {
    Options o;
    o.RootDir = t.root();
    o.BuildID = id;
    auto s = Create(o);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().message(), "invalid snapshot ID") << id;
    // The tree holds a file worth storing, so a missing data folder shows that the ID is checked
    // before any content is written.
    EXPECT_FALSE(t.exists(".mirvek-ci")) << id;
  }
  Options ok;
  ok.RootDir = t.root();
  // Exactly 128 characters is still allowed; the refused ID above has 129.
  ok.BuildID = std::string(128, 'a');
  EXPECT_TRUE(Create(ok));
}

TEST(SnapshotCreate, ReportsRootAndWalkFailures) {
  TempTree t;
  t.write("file.txt", "x");
  Options missing;
  missing.RootDir = t.path("nope");
  auto a = Create(missing);
  ASSERT_FALSE(a);
  // rfind with position 0 tests for a prefix; the rest of the message is left open because it
  // depends on the cause of the failure.
  EXPECT_EQ(a.error().message().rfind("snapshot root \"" + t.path("nope") + "\": ", 0), 0u)
      << a.error().message();

  Options notDir;
  notDir.RootDir = t.path("file.txt");
  auto b = Create(notDir);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "snapshot root \"" + t.path("file.txt") + "\" is not a directory");

  // The blob folder cannot be created: the capture stops and writes no document.
  TempTree u;
  u.write("a.txt", "stored text\n");
  // A regular file under the folder's name makes creating the folder fail for every user, whereas
  // missing permissions would not stop root.
  u.write("data/snapshot-content", "a file in the way");
  Options blocked;
  blocked.RootDir = u.root();
  blocked.StoreDir = u.path("data");
  blocked.BuildID = "b1";
  auto c = Create(blocked);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message().rfind("create snapshot: ", 0), 0u) << c.error().message();
  EXPECT_FALSE(u.exists("data/snapshots/b1.json"));
}

TEST(SnapshotBlobs, UnchangedTreeSharesBlobsAndExistingBlobsAreKept) {
  TempTree t;
  t.write("tree/a.txt", "alpha\n");
  t.write("tree/b.txt", "beta\n");
  t.write("tree/copy-of-a.txt", "alpha\n");
  ::umask(022);
  Options o;
  o.RootDir = t.path("tree");
  o.StoreDir = t.path("data");
  o.BuildID = "one";
  auto first = Create(o);
  ASSERT_TRUE(first) << first.error().message();
  std::string alpha = Sha256Hex("alpha\n");
  std::string beta = Sha256Hex("beta\n");
  // Three files give two blobs because equal content shares one digest; the lock file sits in the
  // same folder.
  EXPECT_EQ(t.names("data/snapshot-content"), (std::set<std::string>{".lock", alpha, beta}));

  // A blob already present is never rewritten, whatever it holds.
  t.write("data/snapshot-content/" + beta, "kept as found");
  o.BuildID = "two";
  auto second = Create(o);
  ASSERT_TRUE(second) << second.error().message();
  // The blob is found by name alone. Its altered text survives the second capture, so existing
  // content is neither compared nor repaired.
  EXPECT_EQ(t.read("data/snapshot-content/" + beta), "kept as found");
  EXPECT_EQ(t.names("data/snapshot-content"), (std::set<std::string>{".lock", alpha, beta}));
  ASSERT_EQ(first->Files.size(), second->Files.size());
  // The references come from the files in the tree and not from what the blobs hold, so both
  // snapshots name the same ones.
  for (size_t i = 0; i < first->Files.size(); ++i) {
    EXPECT_EQ(first->Files[i].ContentRef, second->Files[i].ContentRef);
  }

  // These are the modes that 0777 for folders and 0666 for files give under the umask of 022 set
  // above. A file left at the 0600 that mkstemp uses would fail here.
  EXPECT_EQ(t.mode("data"), 0755u);
  EXPECT_EQ(t.mode("data/snapshots"), 0755u);
  EXPECT_EQ(t.mode("data/snapshot-content"), 0755u);
  EXPECT_EQ(t.mode("data/snapshot-content/" + alpha), 0644u);
  EXPECT_EQ(t.mode("data/snapshots/one.json"), 0644u);
}

TEST(SnapshotBlobs, ConcurrentCapturesOfOneTreeAgree) {
  TempTree t;
  for (int i = 0; i < 80; ++i) {
    // The 80 files share 20 contents, four files each, so the captures compete for the same blobs
    // within one run as well as between runs.
    t.write("tree/f" + std::to_string(i) + ".txt", "shared content " + std::to_string(i % 20));
  }
  // The vector has its full size before any thread starts, so each thread writes its own element
  // without a lock and nothing is moved meanwhile.
  std::vector<Result<Snapshot>> results(4);
  {
    // jthread joins when it is destroyed, so all captures have finished when this block ends and
    // the results can be read.
    std::vector<std::jthread> threads;
    for (size_t k = 0; k < results.size(); ++k) {
      // The index is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, k] {
        Options o;
        o.RootDir = t.path("tree");
        o.StoreDir = t.path("data");
        // Separate IDs keep the documents apart, while the blob folder is shared by all four
        // captures.
        o.BuildID = "run-" + std::to_string(k);
        results[k] = Create(o);
      });
    }
  }
  for (auto& r : results) ASSERT_TRUE(r) << r.error().message();
  std::set<std::string> names = t.names("data/snapshot-content");
  names.erase(".lock");
  EXPECT_EQ(names.size(), 20u);  // no temporary file left, one blob per distinct content
  // Each blob's name must be the digest of its content, so a partly written or mixed-up blob would
  // be caught here.
  for (const std::string& n : names) {
    EXPECT_EQ(Sha256Hex(t.read("data/snapshot-content/" + n)), n);
  }
}

TEST(SnapshotScan, CapturesWithoutKeepingAnything) {
  TempTree t;
  t.write("tree/a.txt", "alpha\n");
  t.write("tree/.env", "SECRET=1");
  Options o;
  o.RootDir = t.path("tree");
  // This ID must have no effect: a scan is named "current" whatever the options say.
  o.BuildID = "ignored";
  auto s = Scan(o);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ID, "current");
  EXPECT_TRUE(s->MetadataPath.empty());
  EXPECT_EQ(s->Version, 2);
  ASSERT_EQ(paths(*s), std::vector<std::string>{"a.txt"});
  // The entry is filled in as Create would fill it, although no blob is written, so a scan can be
  // compared with a saved snapshot field by field.
  EXPECT_TRUE(s->Files[0].ContentStored);
  EXPECT_EQ(s->Files[0].ContentRef, Sha256Hex("alpha\n"));
  // The tree must hold just its two original files, with no data folder added by the scan.
  EXPECT_EQ(t.names("tree"), (std::set<std::string>{"a.txt", ".env"}));
}

}  // namespace
}  // namespace vrk::snapshot
