/*
 * Checks how a shell name turns into a program with arguments, how programs are found on a search
 * path, and how a file of key=value outputs is created and parsed. The shell tests share a fixture
 * that builds two folders of fake programs and passes their joined path to the code under test, so
 * the lookups do not use the real PATH. The output tests write files into a temporary tree and
 * tell three results apart: an error, no map because the file is missing, and a map that may be
 * empty.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/shell.h"
#include "engine_fixture.h"

namespace vrk::engine {
namespace {

using testing::TempTree;

// The stream is a temporary, so it is flushed and closed at the end of its statement, before the
// mode is set. Calling chmod afterwards gives the exact bits whatever the umask is.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// A search path with fake shells, so the results do not depend on the machine.
class ShellCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(bin.path("a"));
    std::filesystem::create_directory(bin.path("b"));
    writeFile(bin.path("a/sh"), "#!/bin/true\n", 0755);
    writeFile(bin.path("b/bash"), "#!/bin/true\n", 0755);
    writeFile(bin.path("a/bash"), "not executable", 0644);  // skipped: not executable
    writeFile(bin.path("b/pwsh"), "#!/bin/true\n", 0755);
    writeFile(bin.path("b/powershell"), "#!/bin/true\n", 0755);
    std::filesystem::create_directory(bin.path("a/zsh"));  // a folder is not a program
    // Folder a comes first, so finding b/bash shows that the search goes on past a/bash, which has
    // no execute permission.
    env.path = bin.path("a") + ":" + bin.path("b");
  }
  TempTree bin;
  ShellEnvironment env;
};

TEST_F(ShellCommandTest, SelectsProgramAndArguments) {
  struct Case {
    std::string shell;
    std::string program;
    std::vector<std::string> args;
  };
  // The quotes and && must reach the shell unchanged inside one argument.
  const std::string cmd = "echo \"hi\" && exit 3";
  // An empty name, "default" and "default" with blanks around it all select sh. The programs sh,
  // bash and pwsh are expected as full paths, while cmd.exe and powershell stay bare names, even
  // though b/powershell exists.
  std::vector<Case> cases = {
      {"", bin.path("a/sh"), {"-e", "-c", cmd}},
      {"default", bin.path("a/sh"), {"-e", "-c", cmd}},
      {"  default\t", bin.path("a/sh"), {"-e", "-c", cmd}},
      {"sh", bin.path("a/sh"), {"-e", "-c", cmd}},
      {"bash", bin.path("b/bash"), {"-e", "-o", "pipefail", "-c", cmd}},
      {" cmd ", "cmd.exe", {"/C", cmd}},
      {"pwsh", bin.path("b/pwsh"), {"-NoProfile", "-Command", cmd}},
      {"powershell", "powershell",
       {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", cmd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    auto r = shellCommandIn(cmd, c.shell, env);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->program, c.program);
    EXPECT_EQ(r->args, c.args);
  }
}

// A set COMSPEC replaces sh as the default and brings /C style arguments with it. The fixture
// creates no /opt/tools/myshell, so the value is taken without a lookup in the fake folders.
TEST_F(ShellCommandTest, DefaultShellUsesComspecWhenSet) {
  env.comspec = "/opt/tools/myshell";
  auto r = shellCommandIn("dir", "default", env);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->program, "/opt/tools/myshell");
  EXPECT_EQ(r->args, (std::vector<std::string>{"/C", "dir"}));
  // An empty COMSPEC counts as unset.
  env.comspec = "";
  r = shellCommandIn("dir", "", env);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->program, bin.path("a/sh"));
  EXPECT_EQ(r->args, (std::vector<std::string>{"-e", "-c", "dir"}));
}

TEST_F(ShellCommandTest, Errors) {
  struct Case {
    std::string shell;
    std::string path;
    std::string message;
  };
  std::string empty = bin.path("nothing-here");
  // The first three cases search the full path, so the name itself is refused: names are
  // case-sensitive, and zsh is not a known shell. The others are known names that cannot be found.
  // Messages quote the trimmed name, and "default" is reported as the sh it stands for. powershell
  // is looked up too, although success returns only its bare name.
  std::vector<Case> cases = {
      {"Bash", env.path, "invalid shell \"Bash\""},
      {"zsh", env.path, "invalid shell \"zsh\""},
      {"SH", env.path, "invalid shell \"SH\""},
      {"sh", empty, "shell \"sh\" is not available on PATH"},
      {" bash ", empty, "shell \"bash\" is not available on PATH"},
      {"pwsh", empty, "shell \"pwsh\" is not available on PATH"},
      {"powershell", empty, "shell \"powershell\" is not available on PATH"},
      {"default", empty, "shell \"sh\" is not available on PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    ShellEnvironment e{std::nullopt, c.path};
    auto r = shellCommandIn("true", c.shell, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ShellCommandTest, LookPath) {
  EXPECT_EQ(lookPath("bash", env.path), bin.path("b/bash"));
  EXPECT_EQ(lookPath("zsh", env.path), std::nullopt);
  // A name that contains a slash is checked directly instead of being searched for, so it is found
  // even with an empty path. The execute permission still counts, as the next check shows.
  EXPECT_EQ(lookPath(bin.path("a/sh"), ""), bin.path("a/sh"));
  EXPECT_EQ(lookPath(bin.path("a/bash"), env.path), std::nullopt);
  EXPECT_EQ(lookPath("", env.path), std::nullopt);
}

TEST(OutputFileTest, Parse) {
  struct Case {
    std::string name;
    std::string content;
    pipeline::StringMap want;
  };
  // A line is split at its first =, so B=x=y gives "x=y". Lines without = are skipped, and one CR
  // before the line end is removed, so "v\r\r\n" leaves "v\r".
  std::vector<Case> cases = {
      {"later key wins, value keeps =", "A=1\nB=x=y\nnoequals\n\nA=2\n", {{"A", "2"}, {"B", "x=y"}}},
      {"crlf and last line without end", "K=v\r\nEMPTY=\r\nlast=z", {{"K", "v"}, {"EMPTY", ""}, {"last", "z"}}},
      {"only one CR dropped", "K=v\r\r\n", {{"K", "v\r"}}},
      {"value keeps spaces", "_k9= a b \n", {{"_k9", " a b "}}},
      {"empty file", "", {}},
  };
  TempTree dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.path("out");
    writeFile(path, c.content);
    auto r = parseOutputFile(path);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The result wraps an optional: the outer level reports errors, the inner one whether the file
    // existed. An empty file therefore still gives a map, with no entries.
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, c.want);
  }
}

TEST(OutputFileTest, InvalidKeysAndLongLines) {
  struct Case {
    std::string content;
    std::string message;
  };
  const std::string suffix = ": output keys must match ^[A-Za-z_][A-Za-z0-9_]*$";
  // One bad key rejects the whole file, even after a valid line such as A=1. Keys are not trimmed,
  // so a blank on either side makes them invalid. A line "=x" has an empty key and fails, unlike a
  // line with no = at all.
  std::vector<Case> cases = {
      {"A=1\n1A=x\n", "invalid output key \"1A\"" + suffix},
      {" A=x\n", "invalid output key \" A\"" + suffix},
      {"_k9 = a\n", "invalid output key \"_k9 \"" + suffix},
      {"=x\n", "invalid output key \"\"" + suffix},
      {"a-b=1\n", "invalid output key \"a-b\"" + suffix},
  };
  TempTree dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    writeFile(dir.path("out"), c.content);
    auto r = parseOutputFile(dir.path("out"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }

  // 65535 bytes before the line end are fine, one more is not.
  std::string ok = "K=" + std::string(kMaxOutputLine - 2, 'v');
  writeFile(dir.path("out"), ok + "\n");
  auto r = parseOutputFile(dir.path("out"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((**r).at("K").size(), kMaxOutputLine - 2);
  // The valid line after the long one shows that the file is refused as a whole, not read with the
  // long line left out.
  writeFile(dir.path("out"), ok + "v\nL=1\n");
  r = parseOutputFile(dir.path("out"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("line too long"), std::string::npos);
}

TEST(OutputFileTest, MissingFileGivesNoMapAndNoError) {
  TempTree dir;
  auto r = parseOutputFile(dir.path("gone"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(OutputFileTest, CreatesEmptyUniqueOpenFilesInTheGivenFolder) {
  TempTree dir;
  const std::string folder = dir.path("data/tmp");  // made on demand
  auto a = createOutputFile(folder);
  auto b = createOutputFile(folder);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->path, b->path);
  for (const OutputFile& f : {*a, *b}) {
    std::filesystem::path p(f.path);
    EXPECT_TRUE(p.is_absolute()) << f.path;
    // Both sides are made canonical so that a symbolic link in the temporary path cannot make
    // equal folders look different.
    EXPECT_EQ(std::filesystem::canonical(p.parent_path()), std::filesystem::canonical(folder));
    std::string name = p.filename().string();
    EXPECT_EQ(name.rfind("vrk-output-", 0), 0u) << name;
    // The prefix "vrk-output-" is 11 characters long, so the digit must come from the part after
    // it.
    EXPECT_NE(name.find_first_of("0123456789", 11), std::string::npos) << name;
    EXPECT_EQ(std::filesystem::file_size(p), 0u);
    struct stat byPath {}, byFd {};
    ASSERT_EQ(::stat(f.path.c_str(), &byPath), 0);
    ASSERT_EQ(::fstat(f.fd, &byFd), 0);
    EXPECT_EQ(byPath.st_ino, byFd.st_ino) << "the descriptor is not the file's";
    ::close(f.fd);
  }
}

// Whatever the step left at the outputs path, reading it must neither block nor follow it
// elsewhere nor swallow an unbounded amount.
TEST(OutputFileTest, ReadsOnlyABoundedRegularFile) {
  TempTree dir;
  const std::string fifo = dir.path("fifo");
  // Opening a FIFO for reading normally waits for a writer, and none exists here. The time limit
  // below catches a reader that waits.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  writeFile(dir.path("elsewhere"), "K=v\n");
  std::filesystem::create_symlink(dir.path("elsewhere"), dir.path("link"));
  std::filesystem::create_directory(dir.path("folder"));
  // Each line is 1003 bytes, well under the line limit, so only the total size can be at fault.
  // With a limit of 1048576, 1046 copies are needed to pass it.
  std::string big = "K=" + std::string(1000, 'v') + "\n";
  std::string huge;
  while (huge.size() <= kMaxOutputFile) huge += big;
  writeFile(dir.path("huge"), huge);
  // "K=v\n" takes the last four bytes, so the file is exactly at the limit. Finding K proves that
  // it was read to its end.
  writeFile(dir.path("limit"), std::string(kMaxOutputFile - 4, '\n') + "K=v\n");

  struct Case {
    std::string file;
    std::string message;  // a part of the error
  };
  const std::vector<Case> cases = {
      {"fifo", "not a regular file"},
      {"link", "symbolic link"},
      {"folder", "not a regular file"},
      {"huge", "larger than 1048576 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto started = std::chrono::steady_clock::now();
    auto r = parseOutputFile(dir.path(c.file));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
  auto r = parseOutputFile(dir.path("limit"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((**r).at("K"), "v");
}

}  // namespace
}  // namespace vrk::engine
