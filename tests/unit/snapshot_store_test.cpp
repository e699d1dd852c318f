// The snapshot store: ids and paths, reading documents (current and older layouts), listing,
// deletion with blob cleanup, and where a snapshot's file content is read from.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "snapshot/snapshot.h"
#include "snapshot/store_internal.h"
#include "unit/snapshot_fixture.h"

namespace vrk::snapshot {
namespace {

using testing::TempTree;

// The seconds count from 1970 in UTC: at(1683356889) is the 2023-05-06T07:08:09Z that the legacy
// document in SnapshotLoad carries. The nanoseconds are added separately, so at(1, 5) is one
// second and five nanoseconds.
Time at(int64_t sec, int64_t nsec = 0) {
  return Time(std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec));
}

// Keeps the captured tree and the store in sibling folders, so captured files and store files
// never mix. The caller must have written something under "tree" first. The build id given here is
// also the snapshot's id: later tests load and delete by the same text.
Result<Snapshot> capture(const TempTree& t, const std::string& id) {
  Options o;
  o.RootDir = t.path("tree");
  o.StoreDir = t.path("data");
  o.BuildID = id;
  return Create(o);
}

// An id becomes part of a file name, so these cases pin both its alphabet and its shape: it starts
// with a letter or digit, and two dots in a row are refused even in the middle.
TEST(SnapshotID, AcceptsOnlyPlainIds) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The two long ids sit on either side of the length limit, 128 characters accepted and 129
  // refused. The id with a NUL needs its explicit length of 3; without it the string would end at
  // "a", which is a valid id.
  const Case cases[] = {
      {"a", true},
      {"20250314-091502.123456789", true},
      {"Build_1.2-x", true},
      {std::string(128, 'z'), true},
      {std::string(129, 'z'), false},
      {"", false},
      {".hidden", false},
      {"-x", false},
      {"_x", false},
      {"..", false},
      {"a..b", false},
      {"../etc", false},
      {"a/b", false},
      {"a\\b", false},
      {"a b", false},
      {"a:b", false},
      {std::string("a\0b", 3), false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidID(c.id), c.valid) << c.id;
}

// Cleaning and refusing are one operation: the result is either a normal path with forward slashes
// or the single "invalid relative file path" error.
TEST(SnapshotSafeRelativePath, CleansOrRefuses) {
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  };
  // Names are resolved from left to right: "a/b/../c" drops b and gives "a/c", while "a/../../b"
  // climbs above its start and is refused. "a/.." stays inside but names nothing, so it is refused
  // like the empty text. A colon is refused at any depth, which also covers drive prefixes such as
  // "D:x".
  const Case cases[] = {
      {"a/./b", "a/b"},
      {"a//b", "a/b"},
      {"a\\b", "a/b"},
      {"  src/main.cpp \t", "src/main.cpp"},
      {"a/b/../c", "a/c"},
      {"", ""},
      {"   ", ""},
      {"../a", ""},
      {"a/../../b", ""},
      {"a/..", ""},
      {".", ""},
      {"/etc/x", ""},
      {"\\etc\\x", ""},
      {"D:x", ""},
      {"c:\\x", ""},
      {"\\\\server\\share", ""},
      {"a:b", ""},
      {"dir/a:b", ""},
      {std::string("a\0b", 3), ""},
  };
  for (const Case& c : cases) {
    auto r = SafeRelativePath(c.in);
    // An empty text can stand for a refusal because no accepted path in the table is empty. The
    // streamed *r is evaluated only when the assertion fails, and then r does hold a value.
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().message(), "invalid relative file path") << c.in;
      EXPECT_TRUE(IsUnsafeRelativePath(r.error()));
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

// The check has two parts, the text of the path and the place its links lead to. A path that
// passes the first, such as "escape", can still fail the second.
TEST(SnapshotContainedPath, StaysInsideTheRootAfterResolvingLinks) {
  TempTree t;
  t.write("root/a.txt", "a");
  t.write("outside.txt", "secret");
  // This link has an absolute target outside the root. The next one has a target relative to its
  // own folder, so it resolves to root/a.txt and stays inside.
  t.symlink(t.path("outside.txt"), "root/escape");
  t.symlink("a.txt", "root/inner-link");

  auto ok = containedPath(t.path("root"), "a.txt");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, t.path("root/a.txt"));
  auto inner = containedPath(t.path("root"), "inner-link");
  ASSERT_TRUE(inner) << inner.error().message();
  // The returned path still names the link and not root/a.txt: resolving serves the check and does
  // not change the result.
  EXPECT_EQ(*inner, t.path("root/inner-link"));

  auto escape = containedPath(t.path("root"), "escape");
  ASSERT_FALSE(escape);
  EXPECT_TRUE(IsUnsafeRelativePath(escape.error()));
  auto lexical = containedPath(t.path("root"), "../outside.txt");
  ASSERT_FALSE(lexical);
  EXPECT_TRUE(IsUnsafeRelativePath(lexical.error()));
  // A missing file gives NotExist and not the unsafe-path error, so callers can tell "not there"
  // from "not allowed".
  auto missing = containedPath(t.path("root"), "nope.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist)) << missing.error().message();
}

// The fields are set directly and not captured, so that unusual values can be tried without
// matching files on disk.
TEST(SnapshotDocument, RoundTripsEveryField) {
  Snapshot s;
  s.Version = 2;
  s.ContentMode = "hybrid";
  s.Source = "manual";
  s.ID = "id-1";
  s.CreatedAt = at(1741943702, 120);
  s.RootPath = "/work/<p&q>";
  s.BuildID = "b";
  s.Status = "ready";
  s.FileCount = 2;
  // Larger than 4,294,967,295, so a size squeezed through 32 bits on the way out or back would not
  // compare equal.
  s.TotalSize = 5'000'000'000;
  s.StoredSize = 3;
  // The two files differ on purpose: the first has a kind and stored content, the second has
  // neither. The second one's time is 1970, which must come back as a real time and not be taken
  // for the zero time of year 1.
  s.Files = {File{"a.txt", 3, at(1, 5), "aa", "text", true, "aa"},
             File{"b", 5'000'000'000 - 3, at(0), "bb", "", false, ""}};
  std::string text = MarshalSnapshot(s);
  EXPECT_EQ(text.find("\"kind\": \"\""), std::string::npos);  // an empty kind is left out
  auto back = ParseSnapshot(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Version, 2);
  EXPECT_EQ(back->ContentMode, "hybrid");
  EXPECT_EQ(back->Source, "manual");
  EXPECT_EQ(back->ID, "id-1");
  EXPECT_EQ(back->CreatedAt, s.CreatedAt);
  EXPECT_EQ(back->RootPath, s.RootPath);
  EXPECT_EQ(back->BuildID, "b");
  EXPECT_EQ(back->Status, "ready");
  EXPECT_EQ(back->FileCount, 2);
  EXPECT_EQ(back->TotalSize, 5'000'000'000);
  EXPECT_EQ(back->StoredSize, 3);
  ASSERT_EQ(back->Files.size(), 2u);
  EXPECT_EQ(back->Files[0].Path, "a.txt");
  EXPECT_EQ(back->Files[0].ModifiedAt, at(1, 5));
  EXPECT_TRUE(back->Files[0].ContentStored);
  EXPECT_EQ(back->Files[0].ContentRef, "aa");
  EXPECT_EQ(back->Files[1].Size, 5'000'000'000 - 3);
  EXPECT_EQ(back->Files[1].Kind, "");
  EXPECT_EQ(back->Files[1].ModifiedAt, at(0));
}

// The key that holds the id decides which layout is read: a non-empty "snapshotId" means the
// current one, otherwise the "snapshot_id" family is used.
TEST(SnapshotLoad, ReadsCurrentAndOlderDocumentsAndReportsProblems) {
  TempTree t;
  t.write("data/snapshots/legacy-1.json", R"({
  "snapshot_id": "legacy-1",
  "created_at": "2023-05-06T07:08:09Z",
  "root_path": "/old/root",
  "build_id": "b-legacy",
  "total_file_count": 2,
  "total_size": 11,
  "files": [{"path": "a.txt", "size": 11, "modifiedAt": "2023-05-06T07:08:09Z",
             "sha256": "abc", "contentStored": false, "contentRef": ""}]
})");
  // An empty "snapshotId" also selects the older keys; they replace counts even when absent.
  t.write("data/snapshots/mixed.json",
          R"({"version": 1, "snapshotId": "", "fileCount": 5, "storedContentSize": 7,
              "snapshot_id": "mixed"})");
  // One document is cut off in the middle and the other is valid JSON with a text where a number
  // belongs. Both must fail with the same message prefix.
  t.write("data/snapshots/broken.json", "{\"snapshotId\": ");
  t.write("data/snapshots/badtype.json", R"({"snapshotId": "badtype", "fileCount": "many"})");

  auto legacy = Load(t.path("data"), "legacy-1");
  ASSERT_TRUE(legacy) << legacy.error().message();
  EXPECT_EQ(legacy->ID, "legacy-1");
  // The older layout has no version member, so 0 marks such a document after loading.
  EXPECT_EQ(legacy->Version, 0);
  EXPECT_EQ(legacy->CreatedAt, at(1683356889));
  EXPECT_EQ(legacy->RootPath, "/old/root");
  EXPECT_EQ(legacy->BuildID, "b-legacy");
  EXPECT_EQ(legacy->FileCount, 2);
  EXPECT_EQ(legacy->TotalSize, 11);
  ASSERT_EQ(legacy->Files.size(), 1u);
  EXPECT_EQ(legacy->Files[0].SHA256, "abc");
  // The path is not in the document; Load fills it in from where it read the file.
  EXPECT_EQ(legacy->MetadataPath, t.path("data/snapshots/legacy-1.json"));

  auto mixed = Load(t.path("data"), "mixed");
  ASSERT_TRUE(mixed) << mixed.error().message();
  EXPECT_EQ(mixed->ID, "mixed");
  EXPECT_EQ(mixed->Version, 1);
  // The document says "fileCount": 5, but the older key total_file_count is absent and its 0
  // replaces the 5. The stored size has no such replacement and keeps its 7.
  EXPECT_EQ(mixed->FileCount, 0);
  EXPECT_EQ(mixed->StoredSize, 7);
  EXPECT_TRUE(IsZero(mixed->CreatedAt));  // no creation time: the zero time, written as year 1
  EXPECT_NE(MarshalSnapshot(*mixed).find("\"createdAt\": \"0001-01-01T00:00:00Z\""),
            std::string::npos);

  auto missing = Load(t.path("data"), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "snapshot \"nope\" does not exist");
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));

  for (const char* id : {"broken", "badtype"}) {
    auto bad = Load(t.path("data"), id);
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().message().rfind("snapshot document: ", 0), 0u) << bad.error().message();
  }

  // Ids that could leave the snapshots folder never reach the disk.
  t.write("secret.json", R"({"snapshotId": "secret"})");
  // The message differs from the "does not exist" one above, which shows that the id was refused
  // by its shape and not by a failed lookup.
  for (const char* id : {"../secret", "..", "a/b", "..\\secret", ""}) {
    auto r = Load(t.path("data/snapshots"), id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().message(), "invalid snapshot ID") << id;
  }
}

// The order is by creation time, newest first. Equal times fall back to the id in descending
// order, which puts same-b before same-a and keeps the listing stable.
TEST(SnapshotList, NewestFirstSkippingOtherEntries) {
  TempTree t;
  auto doc = [](const std::string& id, const std::string& created) {
    return R"({"version": 2, "snapshotId": ")" + id + R"(", "createdAt": ")" + created +
           R"(", "files": null})";
  };
  t.write("data/snapshots/old.json", doc("old", "2024-01-01T00:00:00Z"));
  t.write("data/snapshots/same-a.json", doc("same-a", "2024-06-01T00:00:00.5Z"));
  t.write("data/snapshots/same-b.json", doc("same-b", "2024-06-01T00:00:00.5Z"));
  t.write("data/snapshots/mid.json", doc("mid", "2024-03-01T00:00:00Z"));
  // The three files hold an unfinished document, so List would fail if it read one of them as a
  // snapshot. The folder has a matching name but is not a file.
  t.write("data/snapshots/writing.json.tmp", "{");
  t.write("data/snapshots/.hidden.json", "{");
  t.write("data/snapshots/notes.txt", "{");
  t.mkdir("data/snapshots/folder.json");

  auto list = List(t.path("data"));
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const Snapshot& s : *list) ids.push_back(s.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"same-b", "same-a", "mid", "old"}));

  // A store that was never written to is an empty list, not an error.
  auto none = List(t.path("no-data"));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());

  // One unreadable document fails the whole listing; it is not skipped like the entries above,
  // because its name says it is a snapshot.
  t.write("data/snapshots/corrupt.json", "not json");
  auto failed = List(t.path("data"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("snapshot document: ", 0), 0u)
      << failed.error().message();
}

// The captures share blobs: "alpha" is used by s1, s2 and s3, "beta" by s1 and s2, "beta changed"
// by s3 alone. Deleting s1 therefore frees nothing, and deleting s2 frees only "beta".
TEST(SnapshotDelete, RemovesOnlyBlobsNoOtherSnapshotUses) {
  TempTree t;
  t.write("tree/a.txt", "alpha\n");
  t.write("tree/b.txt", "beta\n");
  ASSERT_TRUE(capture(t, "s1"));
  ASSERT_TRUE(capture(t, "s2"));
  t.write("tree/b.txt", "beta changed\n");
  ASSERT_TRUE(capture(t, "s3"));
  // Blobs are named by the SHA-256 of their content, so equal files in different snapshots share
  // one blob and the test can work out the names itself.
  std::string alpha = "data/snapshot-content/" + Sha256Hex("alpha\n");
  std::string beta = "data/snapshot-content/" + Sha256Hex("beta\n");
  std::string beta2 = "data/snapshot-content/" + Sha256Hex("beta changed\n");

  ASSERT_TRUE(Delete(t.path("data"), "s1"));
  EXPECT_FALSE(t.exists("data/snapshots/s1.json"));
  EXPECT_TRUE(t.exists(alpha));
  EXPECT_TRUE(t.exists(beta));  // s2 still uses it
  EXPECT_TRUE(t.exists(beta2));

  ASSERT_TRUE(Delete(t.path("data"), "s2"));
  EXPECT_TRUE(t.exists(alpha));  // s3 still uses it
  EXPECT_FALSE(t.exists(beta));
  EXPECT_TRUE(t.exists(beta2));

  auto again = Delete(t.path("data"), "s2");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "snapshot \"s2\" does not exist");
  for (const char* id : {"../s3", "s3/..", ".."}) {
    auto bad = Delete(t.path("data"), id);
    ASSERT_FALSE(bad) << id;
    EXPECT_EQ(bad.error().message(), "invalid snapshot ID") << id;
  }
  EXPECT_TRUE(t.exists("data/snapshots/s3.json"));
}

TEST(SnapshotDelete, WaitsForCapturesHoldingTheContentLock) {
  TempTree t;
  t.write("tree/a.txt", "alpha\n");
  ASSERT_TRUE(capture(t, "s1"));
  std::string blob = "data/snapshot-content/" + Sha256Hex("alpha\n");
  // A shared hold, standing in for a capture in progress. Delete has to wait for it before it may
  // remove blobs.
  auto held = ContentLock::Acquire(t.path("data/snapshot-content"), /*exclusive=*/false);
  ASSERT_TRUE(held) << held.error().message();

  std::atomic<bool> done{false};
  std::jthread deleter([&] {
    EXPECT_TRUE(Delete(t.path("data"), "s1"));
    done = true;
  });
  // The pause gives a delete that ignored the lock time to finish and be noticed. A thread that
  // starts late cannot make these checks fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(t.exists(blob));  // a capture that found it present may still name it
  *held = ContentLock();        // the capture's document is in place; release
  // Joining first makes sure the delete has ended before its result and the blob are looked at.
  deleter.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(t.exists(blob));
}

TEST(SnapshotFilePath, FindsContentOrSaysWhyNot) {
  TempTree t;
  t.write("tree/a.txt", "alpha\n");
  // The NUL byte makes the file count as binary, and the explicit length keeps it in the string.
  t.write("tree/img.bin", std::string("\0\1", 2));
  ASSERT_TRUE(capture(t, "s1"));
  std::string data = t.path("data");
  std::string blob = data + "/snapshot-content/" + Sha256Hex("alpha\n");

  // "current" is not a snapshot id here: it selects the file in the working tree, so the store is
  // not the source.
  auto current = snapshotFilePath(data, t.path("tree"), "current", "a.txt");
  ASSERT_TRUE(current) << current.error().message();
  EXPECT_EQ(*current, t.path("tree/a.txt"));

  auto stored = snapshotFilePath(data, t.path("tree"), "s1", "a.txt");
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, blob);

  // A binary file has no blob and no older copy: the lookup fails instead of pointing nowhere.
  auto notStored = snapshotFilePath(data, t.path("tree"), "s1", "img.bin");
  ASSERT_FALSE(notStored);
  EXPECT_TRUE(notStored.error().Is(ErrorKind::NotExist)) << notStored.error().message();

  // Removing the blob by hand leaves a document that still says the content is stored. That case
  // gets its own message naming the blob, so it can be told from a file whose content was not
  // kept.
  ASSERT_EQ(::unlink(blob.c_str()), 0);
  auto gone = snapshotFilePath(data, t.path("tree"), "s1", "a.txt");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "snapshot \"s1\": stored content of \"a.txt\" is missing (blob " +
                                        Sha256Hex("alpha\n") + ")");

  auto badID = snapshotFilePath(data, t.path("tree"), "../s1", "a.txt");
  ASSERT_FALSE(badID);
  EXPECT_EQ(badID.error().message(), "invalid snapshot ID");
}

// Older stores kept a copy of each file under the snapshot's id, at the file's own relative path,
// instead of a shared blob named by hash. The document here has no contentRef, which leads the
// lookup to that copy.
TEST(SnapshotFilePath, FallsBackToOlderPerSnapshotCopiesInsideTheStore) {
  TempTree t;
  t.write("data/snapshots/old.json", R"({"snapshot_id": "old", "files": [
    {"path": "src/x.txt", "size": 4, "sha256": "00", "contentStored": false, "contentRef": ""}]})");
  t.write("data/snapshot-content/old/files/src/x.txt", "old\n");
  t.write("secret.txt", "secret");
  t.symlink(t.path("secret.txt"), "data/snapshot-content/old/files/evil");
  std::string data = t.path("data");

  auto copy = snapshotFilePath(data, t.root(), "old", "src/x.txt");
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(*copy, t.path("data/snapshot-content/old/files/src/x.txt"));

  // The link lies in the right folder but leads out of it, so the copy goes through the same
  // containment check and is refused as unsafe, not reported as missing.
  auto evil = snapshotFilePath(data, t.root(), "old", "evil");
  ASSERT_FALSE(evil);
  EXPECT_TRUE(IsUnsafeRelativePath(evil.error()));
}

}  // namespace
}  // namespace vrk::snapshot
