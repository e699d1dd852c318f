#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "logs/job_buffer.h"

namespace vrk::logs {
namespace {

std::string randomText(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(std::uniform_int_distribution<int>(32, 126)(rng));
  return s;
}

TEST(JobBuffer, SmallOutputStaysInMemory) {
  JobBuffer buf;
  ASSERT_TRUE(buf.Write("-- Job: a --\n"));
  ASSERT_TRUE(buf.Write("line\n"));
  EXPECT_FALSE(buf.spilled());
  StringWriter out;
  ASSERT_TRUE(buf.CopyTo(out));
  EXPECT_EQ(out.str(), "-- Job: a --\nline\n");
  EXPECT_EQ(buf.size(), out.str().size());
}

TEST(JobBuffer, LargeOutputSpillsAndReplaysInOrder) {
  struct Case {
    size_t limit;
    size_t total;
    size_t maxWrite;
  };
  // Writes smaller and larger than the limit and than the internal block size.
  const Case cases[] = {{16, 1000, 7}, {1024, 300 * 1024, 5000}, {4096, 1 << 20, 200 * 1024}};
  std::mt19937 rng(42);
  for (const Case& c : cases) {
    JobBuffer buf(c.limit);
    std::string all;
    while (all.size() < c.total) {
      size_t n = std::uniform_int_distribution<size_t>(1, c.maxWrite)(rng);
      std::string chunk = randomText(rng, n);
      ASSERT_TRUE(buf.Write(chunk));
      all += chunk;
    }
    EXPECT_TRUE(buf.spilled()) << c.limit;
    EXPECT_EQ(buf.size(), all.size());
    StringWriter out;
    ASSERT_TRUE(buf.CopyTo(out));
    ASSERT_EQ(out.str(), all) << c.limit;

    // Still usable afterwards, and a second copy gives everything again.
    ASSERT_TRUE(buf.Write("tail"));
    StringWriter again;
    ASSERT_TRUE(buf.CopyTo(again));
    ASSERT_EQ(again.str(), all + "tail");
  }
}

TEST(JobBuffer, WithoutATempFolderNothingIsLost) {
  const char* old = std::getenv("TMPDIR");
  std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent/vrk-no-such-dir", 1);
  JobBuffer buf(8);
  ASSERT_TRUE(buf.Write("12345678"));
  auto st = buf.Write("9abcdef");
  EXPECT_FALSE(st);
  EXPECT_FALSE(buf.spilled());
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  StringWriter out;
  ASSERT_TRUE(buf.CopyTo(out));
  EXPECT_EQ(out.str(), "123456789abcdef");
  // With a usable folder again the next write spills.
  ASSERT_TRUE(buf.Write("!"));
  EXPECT_TRUE(buf.spilled());
  out.clear();
  ASSERT_TRUE(buf.CopyTo(out));
  EXPECT_EQ(out.str(), "123456789abcdef!");
}

class Refusing : public Writer {
 public:
  Status Write(std::string_view) override { return Fail("stdout closed"); }
};

TEST(JobBuffer, CopyReturnsTheTargetsError) {
  JobBuffer buf(4);
  ASSERT_TRUE(buf.Write("spilled text"));
  Refusing out;
  auto st = buf.CopyTo(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stdout closed");
}

// Going live writes what was held, spilled or not, then forwards each write at once; the text that
// reaches the target is exactly what a copy at the end would have given.
TEST(JobBuffer, GoingLiveWritesTheHeldTextThenForwards) {
  for (size_t limit : {size_t{4}, JobBuffer::kDefaultMemoryLimit}) {
    SCOPED_TRACE(limit);
    JobBuffer buf(limit);
    ASSERT_TRUE(buf.Write("-- Job: a --\n"));
    ASSERT_TRUE(buf.Write("held\n"));
    EXPECT_EQ(buf.spilled(), limit == 4);
    StringWriter out;
    ASSERT_TRUE(buf.GoLive(out));
    EXPECT_TRUE(buf.live());
    EXPECT_EQ(out.str(), "-- Job: a --\nheld\n");
    ASSERT_TRUE(buf.Write("live\n"));
    EXPECT_EQ(out.str(), "-- Job: a --\nheld\nlive\n");
    EXPECT_FALSE(buf.spilled());
  }
}

TEST(JobBuffer, LiveWritesReturnTheTargetsError) {
  JobBuffer buf;
  Refusing out;
  ASSERT_TRUE(buf.Write("x"));
  EXPECT_FALSE(buf.GoLive(out));
  auto st = buf.Write("y");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stdout closed");
}

}  // namespace
}  // namespace vrk::logs
