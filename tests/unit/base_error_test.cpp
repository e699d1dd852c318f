/*
 * Checks that an error keeps its kinds and messages while it is wrapped, and that coded errors and
 * failed Results carry theirs.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace vrk {
namespace {

TEST(ErrorTest, KindsAreFoundThroughWrapping) {
  Error canceled = Error::Canceled();
  Error wrapped = Error::WithContext("run step \"build\"", canceled);
  // WithContext puts its text before the inner message, while Wrap shows only its own and Quiet
  // leaves the text alone. The kinds of the inner errors stay reachable through Is and Find.
  Error outer = Error::Quiet(Error::Wrap("stage failed", wrapped));
  EXPECT_EQ(wrapped.message(), "run step \"build\": context canceled");
  EXPECT_EQ(outer.message(), "stage failed");
  EXPECT_TRUE(outer.Is(ErrorKind::Canceled));
  EXPECT_TRUE(outer.Is(ErrorKind::Quiet));
  EXPECT_FALSE(outer.Is(ErrorKind::DeadlineExceeded));
  ASSERT_NE(outer.Find(ErrorKind::Canceled), nullptr);
  EXPECT_EQ(outer.Find(ErrorKind::Canceled)->message(), "context canceled");
  EXPECT_EQ(Error::DeadlineExceeded().message(), "context deadline exceeded");
}

TEST(ErrorTest, CodedAndFail) {
  Error e = Error::Coded(404, "not_found", "project not found");
  // Status and code are separate fields and not part of the message.
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(e.code, "not_found");
  EXPECT_TRUE(e.Is(ErrorKind::Coded));
  Result<int> r = Fail("nope", ErrorKind::NotExist);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::NotExist));
  EXPECT_TRUE(Ok().has_value());
}

}  // namespace
}  // namespace vrk
