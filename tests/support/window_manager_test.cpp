// The window manager runner on a private display: it answers once the manager holds the display,
// leaves none behind, and refuses a display that another manager holds.
#include "window_manager.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace quillbox::testing {
namespace {

// Whether a client holds the root window's SubstructureRedirect (as only one can): asked by
// taking it, and letting go at once when it was free.
bool redirect_held() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) {
    xcb_disconnect(c);
    return false;
  }
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
  xcb_generic_error_t* refused =
      xcb_request_check(c, xcb_change_window_attributes_checked(c, root, XCB_CW_EVENT_MASK, &mask));
  const bool held = refused != nullptr && refused->error_code == XCB_ACCESS;
  std::free(refused);
  xcb_disconnect(c);  // lets go of what it took
  return held;
}

class Runner : public ::testing::TestWithParam<std::string> {};

// Run twice: the second time the root still names the first one's check window, which is gone.
TEST_P(Runner, AnswersOnceTheManagerHoldsTheDisplayAndLeavesNoneBehind) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WindowManager manager(GetParam());
    ASSERT_TRUE(manager.run());
    EXPECT_TRUE(redirect_held());
    EXPECT_TRUE(window_manager_managing());
    manager.stop();
    EXPECT_FALSE(window_manager_managing());
    EXPECT_FALSE(redirect_held());
  }
}

TEST_P(Runner, RefusesADisplayThatAnotherManagerHolds) {
  WindowManager first(GetParam() == "openbox" ? "matchbox" : "openbox");
  ASSERT_TRUE(first.run());
  WindowManager second(GetParam());
  EXPECT_FALSE(second.run());
}

INSTANTIATE_TEST_SUITE_P(Managers, Runner, ::testing::Values("openbox", "matchbox"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param;
                         });

TEST(Runner, NoManagerRunsAtOnce) {
  WindowManager none("none");
  EXPECT_TRUE(none.run());
  EXPECT_FALSE(window_manager_managing());
}

}  // namespace
}  // namespace quillbox::testing
