/*
 * Drives a StreamWriter, which cleans what it is given, masks secrets and passes the rest on to
 * another Writer. It has to hold back a tail that may be the start of a secret, so the tests look
 * at the target after single writes as well as after Flush. For random text, expectedMasked works
 * out the right answer from the whole input at once, and withoutColour lets a colour-keeping
 * writer be compared with a plain one. Errors from the target, writes from several threads and a
 * real file are covered too.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logs/sanitize.h"
#include "logs/stream_writer.h"

namespace vrk::logs {
namespace {

// One table row: writes go in one by one and shownAfterEach is compared index by index. It may be
// shorter than writes; the entries it lacks are not checked.
struct MaskCase {
  const char* name;
  std::vector<std::string> secrets;
  std::vector<std::string> writes;
  // What the stream shows after each write (before Flush); empty when not checked.
  std::vector<std::string> shownAfterEach;
  std::string final;  // after Flush
};

TEST(StreamWriter, Cases) {
  // How much stays hidden follows from the longest secret. With s3cr3t, "ab s3c" is six bytes and
  // is held whole; "r3t" makes nine, so the first three go out. After x, abcdef, y a six-byte tail
  // would begin inside the secret, so just x is shown and the secret waits in one piece. A line
  // end releases the line, unless it may lie inside a secret such as the three-line key.
  const std::vector<MaskCase> cases = {
      {"secret split over two writes then a line end",
       {"s3cr3t"},
       {"s3c", "r3t", "\n"},
       {"", "", "***\n"},
       "***\n"},
      {"secret split over three writes",
       {"hunter22"},
       {"pw=hun", "te", "r22 ok\n"},
       {"", "", "pw=*** ok\n"},
       "pw=*** ok\n"},
      {"letter, secret, letter without a line end, released by flush",
       {"abcdef"},
       {"x", "abcdef", "y"},
       {"", "x", "x"},
       "x***y"},
      {"one write holding letter, secret, letter", {"abcdef"}, {"xabcdefy"}, {"x"}, "x***y"},
      {"shorter secret begins the longer", {"abc", "abcdef"}, {"abcdef abc\n"}, {}, "*** ***\n"},
      {"longer listed first or last makes no difference", {"abcdef", "abc"}, {"abcdefabc\n"}, {}, "******\n"},
      {"no secrets and no line feed: every write goes out at once",
       {},
       {"abc", "def"},
       {"abc", "abcdef"},
       "abcdef"},
      {"no secrets: a partial line waits behind a complete one",
       {},
       {"one\ntw", "o\n"},
       {"one\n", "one\ntwo\n"},
       "one\ntwo\n"},
      {"overlapping secrets of equal length: the first listed wins",
       {"abcd", "cdef"},
       {"abcdef cdef\n"},
       {},
       "***ef ***\n"},
      {"secret containing asterisks", {"a**b"}, {"xa**by a**b\n"}, {}, "x***y ***\n"},
      {"single-digit secret masks every occurrence", {"7"}, {"a7b77\n"}, {}, "a***b******\n"},
      {"empty secret masks nothing", {""}, {"text\n"}, {"text\n"}, "text\n"},
      {"secret inside colour codes", {"tok123"}, {"\x1b[31mtok123\x1b[0m\n"}, {}, "***\n"},
      {"secret interrupted by an escape is found in the cleaned text",
       {"tok123"},
       {"tok\x1b[0m", "123\n"},
       {},
       "***\n"},
      {"secret with a crlf inside is found where the log shows a line feed",
       {"line1\r\nline2"},
       {"line1\r\n", "line2\n"},
       {"", "***\n"},
       "***\n"},
      {"secret spanning lines written line by line",
       {"-----BEGIN\nKEY\n-----END"},
       {"-----BEGIN\n", "KEY\n", "-----END\n"},
       {"", "", "***\n"},
       "***\n"},
      {"crlf split across writes stays one line end", {}, {"a\r", "\nb\n"}, {}, "a\nb\n"},
      {"progress bar redraw", {}, {"50%\r", "100%\n"}, {}, "50%\n100%\n"},
      {"escape split across writes is still removed",
       {},
       {"\x1b[3", "1mred\x1b[0", "m\n"},
       {},
       "red\n"},
      {"multibyte character split across writes survives",
       {},
       {"h\xc3", "\xa9llo \xe2", "\x82", "\xac\n"},
       {},
       "h\xc3\xa9llo \xe2\x82\xac\n"},
      {"invalid byte split from a valid run", {}, {"a\xe2\x82", "z\n"}, {}, "a\xEF\xBF\xBD\xEF\xBF\xBDz\n"},
      {"flush releases the held tail", {"zzzzzz"}, {"abc"}, {""}, "abc"},
      {"secret split right before flush", {"s3cr3t"}, {"ab s3c", "r3t"}, {"", "ab "}, "ab ***"},
      {"flush of nothing", {"s"}, {}, {}, ""},
  };
  for (const auto& c : cases) {
    StringWriter out;
    StreamWriter w(out, c.secrets);
    for (size_t k = 0; k < c.writes.size(); ++k) {
      ASSERT_TRUE(w.Write(c.writes[k])) << c.name;
      if (k < c.shownAfterEach.size()) {
        EXPECT_EQ(out.str(), c.shownAfterEach[k]) << c.name << " after write " << k;
      }
    }
    ASSERT_TRUE(w.Flush()) << c.name;
    EXPECT_EQ(out.str(), c.final) << c.name;
  }
}

// What the whole output must be: the cleaned text with each secret replaced in turn, longest
// first, left to right.
std::string expectedMasked(const std::string& raw, std::vector<std::string> secrets) {
  // Cleaning comes before masking, so a secret cut by an escape is found. Only the listed values
  // are replaced, not their encoded forms, so this fits input that holds none of those.
  std::string text = Sanitize(raw);
  // Longest first keeps p4ss from breaking up p4ssw0rd; the stable sort leaves equal lengths in
  // listed order, so of abcd and cdef the first listed wins.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : secrets) {
    // An empty value would be found at every position, and the loop below would not end.
    if (s.empty()) continue;
    std::string next;
    size_t prev = 0;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, prev)) {
      next += text.substr(prev, pos - prev) + "***";
      prev = pos + s.size();
    }
    next += text.substr(prev);
    text = std::move(next);
  }
  return text;
}

// The text with its colour sequences (ESC [ ... m, the only ones a colour-keeping writer lets
// through) taken out.
std::string withoutColour(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      // Moves to the closing m, which ++i then steps over. Without an m the rest is dropped, so
      // the text must hold whole colour sequences and no other escapes.
      i = s.find('m', i);
      if (i == std::string::npos) break;
      continue;
    }
    out += s[i];
  }
  return out;
}

TEST(StreamWriter, RandomChunkingNeverChangesTheResultOrLeaksASecret) {
  // The first set has a one-byte secret, the second only longer ones whose occurrences can
  // overlap ("p4ssw0rdp4ss" holds "w0rdp4"); both masking strategies get exercised.
  const std::vector<std::vector<std::string>> secretSets = {
      {"p4ssw0rd", "p4ss", "ghp_XYZ123", "Q"},
      {"p4ssw0rd", "p4ss", "ghp_XYZ123", "w0rdp4"},
  };
  // Some pieces join into secrets: p4ss and w0rd give p4ssw0rd, w0rd and p4 give w0rdp4. ghp_ and
  // XYZ give a near miss that must come through unmasked, since no atom is 123.
  const std::vector<std::string> atoms = {"p4ssw0rd", "p4ss", "ghp_XYZ123", "Q", "word ", "\n",
                                          "\r\n", "\r", "\x1b[1m", "\x1b[0m", "\xc3\xa9", "p4",
                                          "ghp_", "XYZ", "w0rd", "\t", "\x1b]0;t\x07"};
  std::mt19937 rng(777);
  for (const auto& secrets : secretSets) {
    for (int round = 0; round < 500; ++round) {
      std::string raw;
      int len = std::uniform_int_distribution<int>(1, 60)(rng);
      for (int k = 0; k < len; ++k) {
        raw += atoms[std::uniform_int_distribution<size_t>(0, atoms.size() - 1)(rng)];
      }
      // The same chunks through a writer that keeps colours: with its colour sequences taken
      // out, what it shows is exactly what the plain writer shows, at every point.
      StringWriter out, coloured;
      StreamWriter w(out, secrets);
      StreamWriter wc(coloured, secrets, /*keepColour=*/true);
      for (size_t pos = 0; pos < raw.size();) {
        size_t n = std::uniform_int_distribution<size_t>(1, 7)(rng);
        ASSERT_TRUE(w.Write(std::string_view(raw).substr(pos, n)));
        ASSERT_TRUE(wc.Write(std::string_view(raw).substr(pos, n)));
        pos += n;
        // Whatever is visible so far never shows a whole secret.
        ASSERT_EQ(out.str().find("ghp_XYZ123"), std::string::npos) << "round " << round;
        ASSERT_EQ(out.str().find("p4ss"), std::string::npos) << "round " << round;
        // Checked after each write and not just at the end: colour bytes must not change how much
        // of the text is held back.
        ASSERT_EQ(withoutColour(coloured.str()), out.str()) << "round " << round;
      }
      ASSERT_TRUE(w.Flush());
      ASSERT_TRUE(wc.Flush());
      ASSERT_EQ(out.str(), expectedMasked(raw, secrets)) << "round " << round;
      ASSERT_EQ(withoutColour(coloured.str()), out.str()) << "round " << round;
    }
  }
}

TEST(StreamWriter, ColoursPassWhereNoSecretIs) {
  struct Case {
    const char* what;
    std::vector<std::string> writes;
    std::string want;
  };
  // Colours are lost just for the chunk that holds the secret. Once the line end has released
  // pw=***, the colour in the next write passes again.
  const std::vector<Case> cases = {
      {"colours and styles pass", {"\x1b[32mok\x1b[0m \x1b[1;38;5;208mx\x1b[m\n"},
       "\x1b[32mok\x1b[0m \x1b[1;38;5;208mx\x1b[m\n"},
      {"other sequences still go", {"\x1b[2J\x1b]0;title\x07" "\x1b[?25lplain\n"}, "plain\n"},
      {"a sequence split over writes", {"a\x1b[3", "1mb\n"}, "a\x1b[31mb\n"},
      {"a secret cut by a colour is still found; its chunk loses the colours",
       {"pw=hun\x1b[1mter22\x1b[0m done\n"}, "pw=*** done\n"},
      {"a secret cut by a colour over writes", {"pw=hunt", "\x1b[1m", "er22\n", "\x1b[31mnext\n"},
       "pw=***\n\x1b[31mnext\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StringWriter out;
    StreamWriter w(out, {"hunter22"}, /*keepColour=*/true);
    for (const std::string& piece : c.writes) {
      ASSERT_TRUE(w.Write(piece));
      EXPECT_EQ(out.str().find("hunt"), std::string::npos);
    }
    ASSERT_TRUE(w.Flush());
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(StreamWriter, LongOutputWithoutLineEndsStillStreams) {
  StringWriter out;
  StreamWriter w(out, {"0123456789"});
  std::string block(4096, 'x');
  // No write here has a line end, so output must not wait for one: 10 * 4096 - 10 = 40950 bytes
  // are out after the ten writes.
  for (int k = 0; k < 10; ++k) ASSERT_TRUE(w.Write(block));
  // Only the last ten bytes (the longest secret) are held back.
  EXPECT_EQ(out.str().size(), 10 * 4096 - 10);
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(out.str(), std::string(10 * 4096, 'x'));
}

TEST(StreamWriter, ConcurrentWritersInterleaveOnlyAtWholeWrites) {
  StringWriter out;
  StreamWriter w(out, {"topsecret"});
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      for (int i = 0; i < kLines; ++i) {
        std::string line = "thread" + std::to_string(t) + " line" + std::to_string(i) +
                           " key=topsecret end\n";
        // The line goes in with a single call; split over two calls, another thread's text could
        // land in the middle.
        ASSERT_TRUE(w.Write(line));
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(w.Flush());
  // Line number expected next from each thread. Threads may mix in any order, but a lost, doubled
  // or swapped line of one thread fails the comparison.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  size_t start = 0;
  const std::string& text = out.str();
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string line = text.substr(start, end - start);
    // The digit after the six letters of "thread"; reading one character works for up to ten
    // threads.
    int t = line[6] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    // Each thread's lines arrive whole and in its own order.
    EXPECT_EQ(line, "thread" + std::to_string(t) + " line" + std::to_string(next[t]) +
                        " key=*** end");
    ++next[t];
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

// A writer whose writes or syncs fail on demand.
class FlakyWriter : public Writer {
 public:
  // A failing write leaves text as it was, so text shows just what was accepted.
  Status Write(std::string_view data) override {
    if (failWrites) return Fail("disk full");
    text.append(data);
    return Ok();
  }
  Status Sync() override {
    // Counted before the failure check, so failed syncs count too.
    ++syncs;
    if (failSync) return Fail("sync failed");
    return Ok();
  }
  bool failWrites = false;
  bool failSync = false;
  int syncs = 0;
  std::string text;
};

TEST(StreamWriter, UnderlyingErrorsAreReturnedUnchanged) {
  FlakyWriter out;
  StreamWriter w(out, {});
  out.failWrites = true;
  auto st = w.Write("line\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");

  out.failWrites = false;
  ASSERT_TRUE(w.Write("next\n"));
  EXPECT_EQ(out.text, "next\n");  // the failed chunk is not retried

  // With no secrets and no line end this goes out at once, so the flush below has nothing left to
  // write and fails in Sync alone.
  ASSERT_TRUE(w.Write("tail"));
  out.failSync = true;
  st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync failed");
  EXPECT_EQ(out.text, "next\ntail");

  // A write error on flush wins over the sync error.
  ASSERT_TRUE(w.Write("more\nx"));
  // The x after a complete line is still held, so the flush has a write that can fail. failSync is
  // also still set, so both errors compete.
  out.failWrites = true;
  st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disk full");
  // One sync per flush: the second was tried even though that flush's write failed.
  EXPECT_EQ(out.syncs, 2);
}

TEST(StreamWriter, MasksIntoAFile) {
  // mkstemp fills in the XXXXXX in place, so this has to be a writable array and not a pointer to
  // a literal.
  char path[] = "/tmp/vrk-stream-test-XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  FdWriter file(fd, path, true, true);
  StreamWriter w(file, {"pw"});
  ASSERT_TRUE(w.Write("a pw b"));
  // The order matters: Flush sends the held end of the text, Close finishes the file, and only
  // then is it read back.
  ASSERT_TRUE(w.Flush());
  ASSERT_TRUE(file.Close());
  FILE* f = std::fopen(path, "rb");
  ASSERT_NE(f, nullptr);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  ::unlink(path);
  EXPECT_EQ(std::string(buf, n), "a *** b");
}

}  // namespace
}  // namespace vrk::logs
