// The bounded wait on a condition: it ends once the condition holds, or as false once the bound
// has passed, having asked one last time at the bound.
#include "poll_until.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quillbox::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(PollUntil, EndsAsSoonAsTheConditionHolds) {
  int asked = 0;
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(poll_until([&] { return ++asked == 3; }, 60s, 1ms));
  EXPECT_EQ(asked, 3);
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(PollUntil, AConditionThatHoldsAtOnceIsAskedOnceEvenWithNoTimeLeft) {
  int asked = 0;
  EXPECT_TRUE(poll_until([&] { return ++asked > 0; }, 0ms));
  EXPECT_EQ(asked, 1);
}

TEST(PollUntil, AConditionThatNeverHoldsIsFalseOnceTheBoundHasPassed) {
  int asked = 0;
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(poll_until(
      [&] {
        ++asked;
        return false;
      },
      200ms, 20ms));
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_GE(asked, 2);
}

TEST(PollUntil, IsAskedOnceMoreAtTheBoundItself) {
  // The interval is longer than the bound: the second question comes at the bound, not after
  // another interval, and sees what came true by then.
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(poll_until([&] { return Clock::now() - start >= 300ms; }, 300ms, 30s));
  EXPECT_LT(Clock::now() - start, 20s);
}

}  // namespace
}  // namespace quillbox::testing
