/*
 * Checks that each chunk written to a run's log reaches the file and, when given, a second stream
 * such as a console. Most cases create a logger on a path in a temporary folder, write through its
 * Writer(), close it and then compare the file with what an in-memory stream collected. Control
 * sequences are filtered on the way, and colours may pass to the second stream only. The remaining
 * cases fix the order of the two streams and what happens when opening, writing or closing fails.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logs/file_logger.h"
#include "logs/writer.h"

namespace vrk::logs {
namespace {

namespace fs = std::filesystem;

class FileLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("vrk-logger-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would bring old logs into the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

// The parents "a" and "b" do not exist beforehand, so New has to create them.
TEST_F(FileLoggerTest, WritesEachChunkToTheFileAndTheSecondStream) {
  StringWriter console;
  const fs::path path = dir_ / "a" / "b" / "run.log";
  auto logger = New(path.string(), &console);
  ASSERT_TRUE(logger) << logger.error().message();
  ASSERT_TRUE((*logger)->Writer().Write("Build ID: 1\n"));
  ASSERT_TRUE((*logger)->Writer().Write("Pipeline: p\n"));
  ASSERT_TRUE((*logger)->Close());
  EXPECT_EQ(slurp(path), "Build ID: 1\nPipeline: p\n");
  EXPECT_EQ(console.str(), "Build ID: 1\nPipeline: p\n");
  // Missing parents were made with rwxr-xr-x (before the umask).
  mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022, for example, the folder gets 0755 and the file 0644.
  EXPECT_EQ(fs::status(dir_ / "a").permissions(),
            static_cast<fs::perms>(0755 & ~mask));
  EXPECT_EQ(fs::status(path).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

// Finished sequences vanish whole. The one in the second write has no end on its line, so only its
// escape byte goes and "]0;no end --" stays as text; dropping the rest could swallow real output.
// The "\r" goes too, while the tab and the UTF-8 bytes pass.
TEST_F(FileLoggerTest, EscapesAndControlCharactersNeverGoOut) {
  StringWriter console;
  const fs::path path = dir_ / "run.log";
  auto logger = New(path.string(), &console);
  ASSERT_TRUE(logger);
  ASSERT_TRUE((*logger)->Writer().Write("-- Job: greet\x1b]0;pwned\x07\x1b[2J --\n"));
  ASSERT_TRUE((*logger)->Writer().Write("> Step: a\x1b]0;no end --\r\n"));
  ASSERT_TRUE((*logger)->Writer().Write("caf\xc3\xa9\tok\n"));  // plain text passes as it is
  ASSERT_TRUE((*logger)->Close());
  const std::string want = "-- Job: greet --\n> Step: a]0;no end --\ncaf\xc3\xa9\tok\n";
  EXPECT_EQ(slurp(path), want);
  EXPECT_EQ(console.str(), want);
}

TEST_F(FileLoggerTest, ColoursReachOnlyAConsoleThatAsksForThem) {
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "colour console" : "plain console");
    StringWriter console;
    const fs::path path = dir_ / (colour ? "c.log" : "p.log");
    auto logger = New(path.string(), &console);
    ASSERT_TRUE(logger);
    (*logger)->KeepColourOnSecondStream(colour);
    // Even the colour console gets only the colour sequences; the title sequence is removed for
    // both.
    ASSERT_TRUE((*logger)->Writer().Write("a\x1b[31mred\x1b[0m\x1b]0;t\x07" "\n"));
    // A sequence split over writes, as a replayed job block may split it.
    ASSERT_TRUE((*logger)->Writer().Write("x\x1b[3"));
    // Completes the sequence begun by the previous write. The filter must remember the open part
    // between writes, or "2m" would show up as text.
    ASSERT_TRUE((*logger)->Writer().Write("2my\n"));
    ASSERT_TRUE((*logger)->Close());
    EXPECT_EQ(slurp(path), "ared\nxy\n");
    EXPECT_EQ(console.str(), colour ? "a\x1b[31mred\x1b[0m\nx\x1b[32my\n" : "ared\nxy\n");
  }
}

TEST_F(FileLoggerTest, WithoutASecondStreamWritesOnlyTheFile) {
  const fs::path path = dir_ / "run.log";
  auto logger = New(path.string());
  ASSERT_TRUE(logger);
  ASSERT_TRUE((*logger)->Writer().Write("only here\n"));
  ASSERT_TRUE((*logger)->Writer().Sync());
  ASSERT_TRUE((*logger)->Close());
  EXPECT_EQ(slurp(path), "only here\n");
}

TEST_F(FileLoggerTest, AnExistingLogIsEmptiedFirst) {
  const fs::path path = dir_ / "run.log";
  std::ofstream(path) << "old text that must go\n";
  auto logger = New(path.string());
  ASSERT_TRUE(logger);
  ASSERT_TRUE((*logger)->Writer().Write("new\n"));
  ASSERT_TRUE((*logger)->Close());
  EXPECT_EQ(slurp(path), "new\n");
}

TEST_F(FileLoggerTest, FolderOrFileErrorsAreReturned) {
  // A plain file stands where a parent folder is needed, so creating the folder fails. The case
  // below gives a folder as the log path itself.
  std::ofstream(dir_ / "plain") << "x";
  auto underFile = New((dir_ / "plain" / "run.log").string());
  ASSERT_FALSE(underFile);
  EXPECT_FALSE(underFile.error().message().empty());

  auto onFolder = New(dir_.string());
  ASSERT_FALSE(onFolder);
  EXPECT_NE(onFolder.error().message().find(dir_.string()), std::string::npos)
      << onFolder.error().message();
}

// The logger object outlives its file: a second Close and a late write must return errors.
TEST_F(FileLoggerTest, CloseTwiceAndWriteAfterCloseFail) {
  auto logger = New((dir_ / "run.log").string());
  ASSERT_TRUE(logger);
  ASSERT_TRUE((*logger)->Close());
  auto again = (*logger)->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid argument");
  EXPECT_FALSE((*logger)->Writer().Write("late\n"));
}

// A second stream that refuses every write.
class RefusingWriter : public Writer {
 public:
  Status Write(std::string_view) override { return Fail("console gone"); }
};

// The file is written first, so a broken console costs no log text even though the caller gets the
// console's error.
TEST_F(FileLoggerTest, AFailingSecondStreamReturnsItsErrorAfterTheFileGotTheChunk) {
  RefusingWriter console;
  const fs::path path = dir_ / "run.log";
  auto logger = New(path.string(), &console);
  ASSERT_TRUE(logger);
  auto st = (*logger)->Writer().Write("chunk\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "console gone");
  ASSERT_TRUE((*logger)->Close());
  EXPECT_EQ(slurp(path), "chunk\n");
}

// The streams are written in constructor order and the first error ends the write, so the second
// stream receives nothing. Whichever stream matters more belongs first.
TEST(FanOutWriter, StopsAtTheFirstFailingStream) {
  StringWriter second;
  RefusingWriter first;
  FanOutWriter fan(first, second);
  EXPECT_FALSE(fan.Write("x"));
  EXPECT_EQ(second.str(), "");

  StringWriter a, b;
  FanOutWriter ok(a, b);
  ASSERT_TRUE(ok.Write("one "));
  ASSERT_TRUE(ok.Write("two"));
  EXPECT_EQ(a.str(), "one two");
  EXPECT_EQ(b.str(), "one two");
}

}  // namespace
}  // namespace vrk::logs
