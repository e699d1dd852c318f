/*
 * Checks how a Context tells running work to end, through a stop token, a deadline or both. The
 * tests build a parent from a std::stop_source token or from nothing, derive children with
 * WithTimeout or WithDeadline, and then read Done, Err and deadline from them.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace vrk {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context c;
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.Err().has_value());
  EXPECT_FALSE(c.deadline().has_value());
}

TEST(ContextTest, CancellationIsVisibleToChildren) {
  std::stop_source src;
  Context parent(src.get_token());
  Context child = parent.WithTimeout(1h);
  EXPECT_FALSE(child.Done());
  src.request_stop();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->message(), "context canceled");
  EXPECT_TRUE(child.Err()->Is(ErrorKind::Canceled));
  EXPECT_TRUE(parent.Done());
}

TEST(ContextTest, DeadlineExpires) {
  Context c = Context().WithTimeout(20ms);
  EXPECT_FALSE(c.Done());
  // sleep_for blocks for at least the time given, so 40ms is certain to pass the 20ms deadline.
  std::this_thread::sleep_for(40ms);
  ASSERT_TRUE(c.Err().has_value());
  EXPECT_EQ(c.Err()->message(), "context deadline exceeded");
  EXPECT_TRUE(c.Err()->Is(ErrorKind::DeadlineExceeded));
  EXPECT_TRUE(Context().WithTimeout(-1s).Done());
}

// A timeout too long for the clock saturates instead of wrapping into the past (which would
// expire at once); a hugely negative one has expired.
TEST(ContextTest, ExtremeTimeoutsDoNotOverflow) {
  using std::chrono::nanoseconds;
  // 2562047h is the largest whole number of hours that fits in int64 nanoseconds, so adding either
  // value to now() can pass the end of the clock's range.
  for (nanoseconds d : {nanoseconds::max(), nanoseconds(std::chrono::hours(2562047))}) {
    Context c = Context().WithTimeout(d);
    EXPECT_FALSE(c.Done()) << d.count();
    ASSERT_TRUE(c.deadline().has_value());
    EXPECT_GT(*c.deadline(), Context::Clock::now() + std::chrono::hours(24 * 365));
  }
  EXPECT_EQ(Context().WithTimeout(nanoseconds::max()).deadline(), Context::Clock::time_point::max());
  EXPECT_TRUE(Context().WithTimeout(nanoseconds::min()).Done());
}

TEST(ContextTest, ChildKeepsTheEarlierDeadline) {
  auto now = Context::Clock::now();
  Context outer = Context().WithDeadline(now + 10s);
  EXPECT_EQ(outer.WithDeadline(now + 1h).deadline(), now + 10s);
  EXPECT_EQ(outer.WithDeadline(now + 1s).deadline(), now + 1s);
}

TEST(ContextTest, CancellationWinsOverDeadline) {
  std::stop_source src;
  // The deadline has already passed before the stop is requested, so both causes hold when Err is
  // called and the result shows which one takes precedence.
  Context c = Context(src.get_token()).WithTimeout(-1s);
  src.request_stop();
  EXPECT_TRUE(c.Err()->Is(ErrorKind::Canceled));
}

}  // namespace
}  // namespace vrk
