// Reading pipeline and environment files: only regular files, never waiting on a named pipe, and
// never past the size limit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pipeline/envfiles.h"
#include "pipeline/load.h"
#include "pipeline/readfile.h"
#include "unit/temp_tree.h"

namespace vrk::pipeline {
namespace {

using test_support::TempTree;

// What counts is the file at the end of the path, so a link to a regular file reads like the file
// itself.
TEST(ReadDefinitionFile, RegularFilesAndLinksToThem) {
  TempTree d;
  const std::string file = d.write("a.yaml", "name: x\n");
  ASSERT_EQ(::symlink(file.c_str(), d.path("link.yaml").c_str()), 0);
  for (const std::string& path : {file, d.path("link.yaml")}) {
    auto r = ReadDefinitionFile(path, "label");
    ASSERT_TRUE(r.has_value()) << path << ": " << r.error().message();
    EXPECT_EQ(*r, "name: x\n");
  }
  // An empty file is a successful read of no bytes, not an error.
  auto empty = ReadDefinitionFile(d.write("empty.yaml", ""), "label");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
}

TEST(ReadDefinitionFile, Refusals) {
  TempTree d;
  // Nobody opens the other end for writing, so an ordinary blocking open for reading would hang
  // the test here instead of failing it.
  ASSERT_EQ(::mkfifo(d.path("fifo").c_str(), 0600), 0);
  // This device has no end, so the kind of file must be settled before its contents are read.
  ASSERT_EQ(::symlink("/dev/zero", d.path("zero").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/urandom", d.path("random").c_str()), 0);
  ASSERT_EQ(::symlink(d.path("fifo").c_str(), d.path("to-fifo").c_str()), 0);
  for (const char* name : {"fifo", "zero", "random", "to-fifo"}) {
    auto r = ReadDefinitionFile(d.path(name), "the file");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "the file is not a regular file") << name;
  }

  // Only refusals made by the reader itself use the label. A failed open or read names the path
  // with the system's reason, and a missing file also keeps its NotExist kind so that callers can
  // test for it.
  auto missing = ReadDefinitionFile(d.path("nope"), "the file");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(missing.error().message(), "open " + d.path("nope") + ": no such file or directory");

  auto folder = ReadDefinitionFile(d.root(), "the file");
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message(), "read " + d.root() + ": is a directory");
}

TEST(ReadDefinitionFile, SizeLimit) {
  TempTree d;
  // The limit is inclusive: 100 bytes pass with a limit of 100, and 101 are refused.
  const std::string atLimit = d.write("at", std::string(100, 'a'));
  auto ok = ReadDefinitionFile(atLimit, "f", 100);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->size(), 100u);

  auto over = ReadDefinitionFile(d.write("over", std::string(101, 'a')), "f", 100);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "f is larger than 100 bytes");

  // A limit of whole mebibytes is shown in MiB, where the limit of 100 above is shown in bytes.
  auto big = ReadDefinitionFile(d.write("big", std::string(3 * 1024 * 1024 + 1, 'a')), "f",
                                3 * 1024 * 1024);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "f is larger than 3 MiB");
}

// The load and the env files use the guarded read with their own names in the messages.
TEST(ReadDefinitionFile, PipelineAndEnvFiles) {
  TempTree d;
  ASSERT_EQ(::symlink("/dev/zero", d.path("mirvek-ci.yaml").c_str()), 0);
  auto load = LoadWithOptions(d.path("mirvek-ci.yaml"), {});
  ASSERT_FALSE(load.has_value());
  EXPECT_EQ(load.error().message(), d.path("mirvek-ci.yaml") + " is not a regular file");

  // One byte over the default limit, which the message gives as 16 MiB.
  const std::string huge = d.write("huge.yaml", std::string(kMaxDefinitionFileBytes + 1, '#'));
  auto large = LoadWithOptions(huge, {});
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error().message(), huge + " is larger than 16 MiB");

  ASSERT_EQ(::mkfifo(d.path("pipe.env").c_str(), 0600), 0);
  auto env = ReadEnvFile(d.path("pipe.env"), "pipe.env");
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().message(), "env file \"pipe.env\" is not a regular file");

  // The entry is looked up under the root passed to LoadEnvFiles, but the message repeats it as
  // the pipeline lists it, not as the full path.
  Pipeline p;
  p.EnvFiles = {"pipe.env"};
  auto st = LoadEnvFiles(p, d.root());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "env file \"pipe.env\" is not a regular file");
}

}  // namespace
}  // namespace vrk::pipeline
