// File differences: line-ending normalisation, the structured diff and its hunks, the whole-file
// replacement text, reading one side, and the full difference between stored snapshots and the
// working tree (text, binary, oversized, missing files, refused paths).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "snapshot/file_diff.h"
#include "snapshot/snapshot.h"
#include "unit/snapshot_fixture.h"

namespace vrk::snapshot {
namespace {

using testing::TempTree;

// One character per emitted line: ' ' context, '-' delete, '+' add.
std::string shape(const DiffHunk& h) {
  std::string s;
  for (const DiffLine& l : h.Lines) s += l.Type == kLineContext ? ' ' : l.Type == kLineDelete ? '-' : '+';
  return s;
}

std::string numbered(int from, int to, const std::string& prefix = "line") {
  std::string s;
  for (int i = from; i <= to; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

TEST(SnapshotNormalizeText, LineEndingsAndByteOrderMark) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\rb\r", "a\nb\n"},
      {"a\r\r\nb", "a\n\nb"},
      {"\xEF\xBB\xBFx\n", "x\n"},
      {"x\xEF\xBB\xBF", "x\xEF\xBB\xBF"},  // only a leading mark is dropped
      {"\n\r\n\r", "\n\n\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeText(c.in), c.want) << c.in;
}

TEST(SnapshotStructuredDiff, ChangeShapesAndCounts) {
  struct Case {
    const char* name;
    std::string oldText, newText;
    std::vector<std::string> shapes;  // one per hunk
    std::vector<std::vector<int64_t>> ranges;  // oldStart, oldLines, newStart, newLines
    int64_t additions, deletions;
  };
  const Case cases[] = {
      {"identical", "a\nb\n", "a\nb\n", {}, {}, 0, 0},
      {"empty both", "", "", {}, {}, 0, 0},
      {"crlf only", "a\r\nb\r\n", "a\nb\n", {}, {}, 0, 0},
      {"bom only", "a\n", "\xEF\xBB\xBF" "a\n", {}, {}, 0, 0},
      {"replace middle", "one\ntwo\nthree", "one\nzwei\nthree", {" -+ "}, {{1, 3, 1, 3}}, 1, 1},
      // The final empty piece after the last line feed is a context line.
      {"append after newline", numbered(1, 5), numbered(1, 6), {"   + "}, {{3, 4, 3, 5}}, 1, 0},
      // The empty old text is one empty line, which matches the new final empty piece.
      {"empty to text", "", "x\n", {"+ "}, {{1, 1, 1, 2}}, 1, 0},
      {"delete first", "a\nb\nc\nd\ne\nf", "b\nc\nd\ne\nf", {"-   "}, {{1, 4, 1, 3}}, 0, 1},
      // Changes 3 lines apart fall into one hunk.
      {"gap of 3", "x\n1\n2\n3\ny\n", "X\n1\n2\n3\nY\n", {"-+   -+ "}, {{1, 6, 1, 6}}, 2, 2},
      // 4 unchanged lines: two hunks sharing 2 context lines.
      {"gap of 4", "x\n1\n2\n3\n4\ny", "X\n1\n2\n3\n4\nY",
       {"-+   ", "   -+"}, {{1, 4, 1, 4}, {3, 4, 3, 4}}, 2, 2},
      // 5 unchanged lines: the hunks share 1 line.
      {"gap of 5", "x\n1\n2\n3\n4\n5\ny", "X\n1\n2\n3\n4\n5\nY",
       {"-+   ", "   -+"}, {{1, 4, 1, 4}, {4, 4, 4, 4}}, 2, 2},
      // 6 unchanged lines: separate hunks.
      {"gap of 6", "x\n1\n2\n3\n4\n5\n6\ny", "X\n1\n2\n3\n4\n5\n6\nY",
       {"-+   ", "   -+"}, {{1, 4, 1, 4}, {5, 4, 5, 4}}, 2, 2},
      // Ties put the deletion before the addition.
      {"swap", "a\nb", "b\na", {"- +"}, {{1, 2, 1, 2}}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = structuredDiff(c.oldText, c.newText);
    EXPECT_EQ(r.Additions, c.additions);
    EXPECT_EQ(r.Deletions, c.deletions);
    ASSERT_EQ(r.Hunks.size(), c.shapes.size());
    for (size_t i = 0; i < c.shapes.size(); ++i) {
      const DiffHunk& h = r.Hunks[i];
      EXPECT_EQ(shape(h), c.shapes[i]) << "hunk " << i;
      EXPECT_EQ((std::vector<int64_t>{h.OldStart, h.OldLines, h.NewStart, h.NewLines}), c.ranges[i])
          << "hunk " << i;
    }
  }
}

TEST(SnapshotStructuredDiff, LineNumbersAndContent) {
  auto r = structuredDiff("one\r\ntwo\r\nthree", "one\nzwei\nthree");
  ASSERT_EQ(r.Hunks.size(), 1u);
  const std::vector<DiffLine> want = {
      {"context", 1, 1, "one"},
      {"delete", 2, std::nullopt, "two"},
      {"add", std::nullopt, 2, "zwei"},
      {"context", 3, 3, "three"},
  };
  EXPECT_EQ(r.Hunks[0].Lines, want);

  // Hunk numbering continues from the lines before it.
  auto far = structuredDiff(numbered(1, 20), numbered(1, 9) + "changed\n" + numbered(11, 20));
  ASSERT_EQ(far.Hunks.size(), 1u);
  const DiffHunk& h = far.Hunks[0];
  EXPECT_EQ(h.OldStart, 7);
  EXPECT_EQ(h.NewStart, 7);
  EXPECT_EQ(shape(h), "   -+   ");
  EXPECT_EQ(h.Lines[3], (DiffLine{"delete", 10, std::nullopt, "line10"}));
  EXPECT_EQ(h.Lines[4], (DiffLine{"add", std::nullopt, 10, "changed"}));
  EXPECT_EQ(h.Lines.back(), (DiffLine{"context", 13, 13, "line13"}));
}

TEST(SnapshotStructuredDiff, CellLimitGivesWholeReplacement) {
  // 2,000 lines plus the final empty piece: 2,001 by 2,001 cells, above the limit, even when equal.
  const std::string big = numbered(1, 2000);
  auto r = structuredDiff(big, big);
  ASSERT_EQ(r.Hunks.size(), 1u);
  const DiffHunk& h = r.Hunks[0];
  EXPECT_EQ((std::vector<int64_t>{h.OldStart, h.OldLines, h.NewStart, h.NewLines}),
            (std::vector<int64_t>{1, 2001, 1, 2001}));
  EXPECT_EQ(r.Additions, 2001);
  EXPECT_EQ(r.Deletions, 2001);
  ASSERT_EQ(h.Lines.size(), 4002u);
  EXPECT_EQ(h.Lines[0], (DiffLine{"delete", 1, std::nullopt, "line1"}));
  EXPECT_EQ(h.Lines[2001], (DiffLine{"add", std::nullopt, 1, "line1"}));

  // 2,000 by 2,000 cells is exactly the limit: the table is built and equal texts give nothing.
  const std::string atLimit = numbered(1, 1999);
  auto eq = structuredDiff(atLimit, atLimit);
  EXPECT_TRUE(eq.Hunks.empty());
  EXPECT_EQ(eq.Additions + eq.Deletions, 0);
}

TEST(SnapshotUnifiedReplacement, ListsEveryLine) {
  struct Case {
    std::string oldText, newText, want;
  };
  const Case cases[] = {
      {"a\nb\n", "a\nb\n", "--- s1/p.txt\n+++ s2/p.txt\n@@ -1,3 +1,3 @@\n-a\n-b\n+a\n+b\n"},
      {"", "x", "--- s1/p.txt\n+++ s2/p.txt\n@@ -1,1 +1,1 @@\n-\n+x\n"},
      {"a\r\nb", "a\n\n", "--- s1/p.txt\n+++ s2/p.txt\n@@ -1,2 +1,3 @@\n-a\r\n-b\n+a\n+\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unifiedReplacement("p.txt", "s1", "s2", c.oldText, c.newText), c.want) << c.oldText;
  }
}

TEST(SnapshotReadDiffFile, KindsBySizeAndZeroBytes) {
  TempTree t;
  t.write("text", "héllo\n");
  t.write("zero", std::string("ab\0cd", 5));
  t.write("limit", std::string(kMaxDiffFileSize, 'x'));
  t.write("over", std::string(kMaxDiffFileSize + 1, 'x'));
  t.write("invalid-utf8", "\xff\xfe ok");  // no zero byte: still text here

  struct Case {
    const char* name;
    std::string kind;
    size_t size;
  };
  const Case cases[] = {{"text", "text", 7},
                        {"zero", "binary", 0},
                        {"limit", "text", static_cast<size_t>(kMaxDiffFileSize)},
                        {"over", "too_large", 0},
                        {"invalid-utf8", "text", 5}};
  for (const Case& c : cases) {
    auto r = readDiffFile(t.path(c.name));
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Kind, c.kind) << c.name;
    EXPECT_EQ(r->Content.size(), c.size) << c.name;
  }
  auto missing = readDiffFile(t.path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
}

class FileDiffStore : public ::testing::Test {
 protected:
  std::string data() const { return t.path("data"); }
  std::string tree() const { return t.path("tree"); }
  Snapshot capture(const std::string& id) {
    Options o;
    o.RootDir = tree();
    o.StoreDir = data();
    o.BuildID = id;
    auto s = Create(o);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(Snapshot{});
  }
  TempTree t;
};

TEST_F(FileDiffStore, TextBetweenSnapshotsAndWorkingTree) {
  t.write("tree/src/a.txt", "one\r\ntwo\r\nthree\r\n");
  capture("s1");
  t.write("tree/src/a.txt", "one\ntwo\nthree\n");
  capture("s2");
  t.write("tree/src/a.txt", "one\nzwei\nthree\n");

  auto crlf = ReadFileDiff(data(), tree(), "s1", "s2", "./src//a.txt");
  ASSERT_TRUE(crlf) << crlf.error().message();
  EXPECT_EQ(crlf->Path, "src/a.txt");
  EXPECT_EQ(crlf->Kind, "text");
  EXPECT_TRUE(crlf->LineEndingsChanged);
  EXPECT_TRUE(crlf->Hunks.empty());
  EXPECT_EQ(crlf->Additions + crlf->Deletions, 0);
  EXPECT_TRUE(crlf->Diff.starts_with("--- s1/src/a.txt\n+++ s2/src/a.txt\n@@ -1,4 +1,4 @@\n-one\r\n"))
      << crlf->Diff;

  auto cur = ReadFileDiff(data(), tree(), "s2", "current", "src/a.txt");
  ASSERT_TRUE(cur) << cur.error().message();
  EXPECT_EQ(cur->From, "s2");
  EXPECT_EQ(cur->To, "current");
  EXPECT_FALSE(cur->LineEndingsChanged);
  EXPECT_EQ(cur->Additions, 1);
  EXPECT_EQ(cur->Deletions, 1);
  ASSERT_EQ(cur->Hunks.size(), 1u);
  EXPECT_EQ(shape(cur->Hunks[0]), " -+  ");

  const std::string json = MarshalFileDiff(*cur);
  EXPECT_NE(json.find("\"path\": \"src/a.txt\",\n  \"from\": \"s2\",\n  \"to\": \"current\",\n"
                      "  \"kind\": \"text\",\n  \"diff\": "),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"type\": \"add\",\n          \"oldLine\": null,\n          \"newLine\": 2,\n"
                      "          \"content\": \"zwei\""),
            std::string::npos)
      << json;
  EXPECT_EQ(json.find("lineEndingsChanged"), std::string::npos);
}

TEST_F(FileDiffStore, BinaryAndOversizedFilesGiveOnlyTheKind) {
  t.write("tree/img.bin", std::string("PK\3\4\0data", 9));
  t.write("tree/big.txt", std::string(kMaxDiffFileSize + 10, 'a'));
  t.write("tree/nul.txt", "plain");
  capture("s1");
  t.write("tree/nul.txt", std::string("pl\0ain", 6));
  capture("s2");

  struct Case {
    std::string from, to, path, kind;
  };
  const Case cases[] = {
      {"s1", "s2", "img.bin", "binary"},    // from the document alone
      {"s1", "s2", "big.txt", "too_large"}, // from the document alone
      {"s1", "s2", "nul.txt", "binary"},    // s2's copy holds a zero byte: not stored
  };
  for (const Case& c : cases) {
    auto r = ReadFileDiff(data(), tree(), c.from, c.to, c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->Kind, c.kind) << c.path;
    EXPECT_TRUE(r->Diff.empty()) << c.path;
    EXPECT_TRUE(r->Hunks.empty()) << c.path;
    EXPECT_EQ(r->Additions + r->Deletions, 0) << c.path;
    const std::string json = MarshalFileDiff(*r);
    EXPECT_EQ(json.find("\"diff\""), std::string::npos);
    EXPECT_EQ(json.find("\"hunks\""), std::string::npos);
  }

  // The working tree side is read from disk: a file that grew past the limit, or gained a zero
  // byte, since a stored capture.
  t.write("tree/small.txt", "x\n");
  capture("s3");
  t.write("tree/small.txt", std::string(kMaxDiffFileSize + 1, 'y'));
  auto grown = ReadFileDiff(data(), tree(), "s3", "current", "small.txt");
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_EQ(grown->Kind, "too_large");
  t.write("tree/small.txt", std::string("x\0\n", 3));
  auto zero = ReadFileDiff(data(), tree(), "current", "s3", "small.txt");
  ASSERT_TRUE(zero) << zero.error().message();
  EXPECT_EQ(zero->Kind, "binary");
}

TEST_F(FileDiffStore, Errors) {
  t.write("tree/old.txt", "x\n");
  capture("s1");
  t.write("tree/new.txt", "y\n");
  capture("s2");

  struct Case {
    std::string from, to, path, message;
  };
  const Case cases[] = {
      {"s1", "s2", "../etc/passwd", "invalid relative file path"},
      {"s1", "s2", "/etc/passwd", "invalid relative file path"},
      {"s1", "s2", "", "invalid relative file path"},
      {"../x", "s2", "old.txt", "invalid snapshot ID"},
      {"s1", "a/b", "old.txt", "invalid snapshot ID"},
      {"s1", "nope", "old.txt", "snapshot \"nope\" does not exist"},
  };
  for (const Case& c : cases) {
    auto r = ReadFileDiff(data(), tree(), c.from, c.to, c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.message) << c.from << " " << c.to << " " << c.path;
  }
  // A file only the newer side has cannot be compared.
  auto onlyNew = ReadFileDiff(data(), tree(), "s1", "s2", "new.txt");
  ASSERT_FALSE(onlyNew);
  EXPECT_TRUE(onlyNew.error().Is(ErrorKind::NotExist)) << onlyNew.error().message();

  // A document that names a blob which has gone says so instead of failing obscurely.
  std::string digest;
  for (const File& f : capture("s3").Files) {
    if (f.Path == "old.txt") digest = f.SHA256;
  }
  ASSERT_FALSE(digest.empty());
  t.write("tree/old.txt", "changed\n");
  std::filesystem::remove(t.path("data/snapshot-content/" + digest));
  auto gone = ReadFileDiff(data(), tree(), "s3", "current", "old.txt");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("is missing"), std::string::npos)
      << gone.error().message();
}

}  // namespace
}  // namespace vrk::snapshot
