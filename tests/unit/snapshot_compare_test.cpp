// Whole-file comparison of snapshots, its JSON form and its text printer.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/compare.h"
#include "snapshot/snapshot.h"
#include "unit/snapshot_fixture.h"

namespace vrk::snapshot {
namespace {

using testing::TempTree;

// Builds small snapshots in memory and checks how two of them compare: which paths count as added,
// modified, deleted or unchanged, then the exact JSON and text written from the result. The last
// test goes through the disk instead, capturing a folder twice with Create and comparing the
// captures by ID. In-memory snapshots carry just an ID, paths and digests; the digests can be
// short strings such as "1" because the tests depend on whether they are equal.
Snapshot snap(const std::string& id, std::vector<std::pair<std::string, std::string>> files) {
  Snapshot s;
  s.ID = id;
  for (auto& [path, digest] : files) {
    File f;
    f.Path = path;
    f.SHA256 = digest;
    s.Files.push_back(f);
  }
  return s;
}

TEST(SnapshotCompare, ClassifiesByPathAndDigest) {
  struct Case {
    const char* name;
    Snapshot oldSnap, newSnap;
    std::vector<std::string> added, modified, deleted;
    int64_t unchanged;
  };
  // Files are matched by path, so "moved" gives one addition and one deletion although both
  // digests are "1". The mixed case lists its files out of order to show that the results come
  // back sorted.
  const Case cases[] = {
      {"itself", snap("a", {{"x", "1"}, {"y", "2"}}), snap("a", {{"x", "1"}, {"y", "2"}}),
       {}, {}, {}, 2},
      {"moved", snap("a", {{"a.txt", "1"}}), snap("b", {{"b.txt", "1"}}), {"b.txt"}, {}, {"a.txt"}, 0},
      {"mixed and sorted", snap("a", {{"keep", "1"}, {"mod", "2"}, {"z-gone", "3"}, {"B-gone", "4"}}),
       snap("b", {{"new2", "5"}, {"mod", "9"}, {"keep", "1"}, {"New1", "6"}}),
       {"New1", "new2"}, {"mod"}, {"B-gone", "z-gone"}, 1},
      // The later entry of a duplicated path wins.
      {"duplicate path", snap("a", {{"x", "1"}, {"x", "2"}}), snap("b", {{"x", "2"}}), {}, {}, {}, 1},
      {"empty", snap("a", {}), snap("b", {}), {}, {}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Diff d = DiffSnapshots(c.oldSnap, c.newSnap);
    EXPECT_EQ(d.OldSnapshotID, c.oldSnap.ID);
    EXPECT_EQ(d.NewSnapshotID, c.newSnap.ID);
    EXPECT_EQ(d.Added, c.added);
    EXPECT_EQ(d.Modified, c.modified);
    EXPECT_EQ(d.Deleted, c.deleted);
    // In the duplicate case x is counted once, giving 1 although the old list has two entries for
    // it.
    EXPECT_EQ(d.UnchangedCount, c.unchanged);
    EXPECT_EQ(d.AddedCount, static_cast<int64_t>(c.added.size()));
    EXPECT_EQ(d.ModifiedCount, static_cast<int64_t>(c.modified.size()));
    EXPECT_EQ(d.DeletedCount, static_cast<int64_t>(c.deleted.size()));
  }
}

TEST(SnapshotCompare, JsonAndText) {
  // a.txt becomes a deletion, b.txt an addition, and c.txt a modification because its digest goes
  // from "3" to "4".
  Diff d = DiffSnapshots(snap("old", {{"a.txt", "1"}, {"c.txt", "3"}}),
                         snap("new", {{"b.txt", "1"}, {"c.txt", "4"}}));
  d.Deleted.clear();  // an empty list is written as null
  // The count is a separate field, so clearing the list would leave it at 1.
  d.DeletedCount = 0;
  EXPECT_EQ(MarshalDiff(d),
            "{\n"
            "  \"old_snapshot_id\": \"old\",\n"
            "  \"new_snapshot_id\": \"new\",\n"
            "  \"added_files\": [\n    \"b.txt\"\n  ],\n"
            "  \"modified_files\": [\n    \"c.txt\"\n  ],\n"
            "  \"deleted_files\": null,\n"
            "  \"unchanged_count\": 0,\n"
            "  \"added_count\": 1,\n"
            "  \"modified_count\": 1,\n"
            "  \"deleted_count\": 0\n"
            "}");
  d.Deleted = {"a.txt"};
  d.DeletedCount = 1;
  // No list backs this number, so the 12 in the text must come from the field itself.
  d.UnchangedCount = 12;
  std::ostringstream out;
  printSnapshotDiff(out, d);
  EXPECT_EQ(out.str(),
            "Snapshot diff:\nOld: old\nNew: new\n\nSummary:\n"
            "Added:      1\nModified:   1\nDeleted:    1\nUnchanged:  12\n"
            "\nAdded:\n* b.txt\n\nModified:\n~ c.txt\n\nDeleted:\n* a.txt\n");

  std::ostringstream empty;
  printSnapshotDiff(empty, DiffSnapshots(snap("s", {{"x", "1"}}), snap("s", {{"x", "1"}})));
  // Headings stay in place when their lists are empty.
  EXPECT_TRUE(empty.str().ends_with("Unchanged:  1\n\nAdded:\n\nModified:\n\nDeleted:\n"))
      << empty.str();
}

TEST(SnapshotCompare, ByIDLoadsBothOrFails) {
  TempTree t;
  t.write("tree/a.txt", "a\n");
  t.write("tree/b.txt", "b\n");
  Options o;
  o.RootDir = t.path("tree");
  o.StoreDir = t.path("data");
  o.BuildID = "s1";
  // Create reads the tree as it is now, so s1 must be stored before the writes below change it.
  ASSERT_TRUE(Create(o));
  t.write("tree/b.txt", "b2\n");  // content change; the modification time alone would not count
  t.write("tree/c.txt", "c\n");
  o.BuildID = "s2";
  ASSERT_TRUE(Create(o));

  auto d = DiffByID(t.path("data"), "s1", "s2");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Added, std::vector<std::string>{"c.txt"});
  EXPECT_EQ(d->Modified, std::vector<std::string>{"b.txt"});
  EXPECT_TRUE(d->Deleted.empty());
  // Only a.txt has the same content in both captures.
  EXPECT_EQ(d->UnchangedCount, 1);

  struct Case {
    std::string oldID, newID, message;
  };
  // Each row pairs one bad ID with a stored one, on either side, so the message must come from the
  // bad one. An ID containing a slash gets a different message from one that is merely absent.
  const Case cases[] = {
      {"missing", "s2", "snapshot \"missing\" does not exist"},
      {"s1", "missing", "snapshot \"missing\" does not exist"},
      {"../s1", "s2", "invalid snapshot ID"},
      {"s1", "a/b", "invalid snapshot ID"},
  };
  for (const Case& c : cases) {
    auto r = DiffByID(t.path("data"), c.oldID, c.newID);
    ASSERT_FALSE(r) << c.oldID << " " << c.newID;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace vrk::snapshot
