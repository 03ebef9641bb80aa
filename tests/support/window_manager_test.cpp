// The window manager runner on a private display: it answers once the manager holds the display,
// leaves none behind, and refuses a display that another manager holds.
#include "window_manager.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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

// The root window's _NET_CLIENT_LIST.
std::vector<xcb_window_t> client_list(xcb_connection_t* c) {
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 16, "_NET_CLIENT_LIST"), nullptr);
  std::vector<xcb_window_t> listed;
  if (atom == nullptr) return listed;
  xcb_get_property_reply_t* p = xcb_get_property_reply(
      c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 4096), nullptr);
  if (p != nullptr) {
    const auto* list = static_cast<const xcb_window_t*>(xcb_get_property_value(p));
    listed.assign(list, list + xcb_get_property_value_length(p) / 4);
  }
  std::free(p);
  std::free(atom);
  return listed;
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

// The windows shown before it started are its clients by then (the desktop's adapters find an
// application's windows in the client list).
TEST_P(Runner, AnswersOnceTheWindowsShownBeforeAreItsClients) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::vector<xcb_window_t> windows;
  for (int16_t x = 0; x < 120; x += 40) {
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, x, 30, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    xcb_map_window(c, w);
    windows.push_back(w);
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // all shown
  WindowManager manager(GetParam());
  ASSERT_TRUE(manager.run());
  const std::vector<xcb_window_t> listed = client_list(c);
  for (const xcb_window_t w : windows) {
    EXPECT_NE(std::find(listed.begin(), listed.end(), w), listed.end()) << "window " << w;
  }
  xcb_disconnect(c);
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
