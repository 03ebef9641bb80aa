// The status line's five seconds on the real clock.
#include <gtest/gtest.h>

#include "updater/tests/updater_fixture.h"

namespace quillbox::updater::testing {
namespace {

TEST_F(UpdaterTest, TheUpToDateLineLastsFiveRealSeconds) {
  serve_no_update();
  start(std::nullopt, "", /*manual_clock=*/false);
  const auto started = std::chrono::steady_clock::now();
  check_for_update(app(), true);
  ASSERT_EQ(entry(), kUpToDate);
  // Still there well into the five seconds (with room for this thread to be scheduled late on
  // a loaded machine), gone soon after them.
  EXPECT_FALSE(wait_entry(kIdle, 3500ms));
  EXPECT_TRUE(wait_entry(kIdle, 4000ms)) << entry();
  EXPECT_GE(std::chrono::steady_clock::now() - started, kStatusDuration);
}

}  // namespace
}  // namespace quillbox::updater::testing
