/*
 * Checks Sha256 against known digests, in pieces against one shot, and over files read in buffers.
 * The file test writes one temporary file twice, then removes it and uses the same name for the
 * failure case.
 */
#include "base/sha256.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace vrk {
namespace {

TEST(Sha256Test, KnownDigests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Sha256Hex(in), want) << in;
}

TEST(Sha256Test, IncrementalEqualsOneShotAndDigestIsStable) {
  Sha256 h;
  h.Update("ab");
  h.Update("");
  h.Update("c");
  std::string d = h.HexDigest();
  EXPECT_EQ(d, Sha256Hex("abc"));
  // Finishing SHA-256 pads the message, so a HexDigest that padded the hasher's own state would
  // give another value on this second call.
  EXPECT_EQ(h.HexDigest(), d);
}

TEST(Sha256Test, FileIsStreamedAcrossBuffers) {
  char tmpl[] = "/tmp/vrk-sha-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // One million 'a' is a published test vector; three million crosses the 1 MiB read buffer.
  std::string million(1'000'000, 'a');
  ASSERT_TRUE(WriteFile(tmpl, million).has_value());
  auto got = Sha256File(tmpl);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // Three full 1 MiB blocks and 7 bytes more, so the last read is a short one.
  std::string big(3 * 1024 * 1024 + 7, 'q');
  ASSERT_TRUE(WriteFile(tmpl, big).has_value());
  EXPECT_EQ(Sha256File(tmpl).value(), Sha256Hex(big));
  ::unlink(tmpl);

  auto missing = Sha256File(tmpl);
  // The unlink above must come first, as it makes tmpl a missing path.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotExist));
  EXPECT_EQ(missing.error().message(), std::string("open ") + tmpl + ": no such file or directory");
}

}  // namespace
}  // namespace vrk
