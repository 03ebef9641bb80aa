// Windows under real window managers (openbox, matchbox) and with none: close requests,
// placement of hidden windows, and how the managers treat the bubble and the panel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/gtk/tests/gtk_test_app.h"
#include "shell/gtk/tests/x_window.h"
#include "window_manager.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace quillbox::shell::gtk::testing {
namespace {

using quillbox::testing::WindowManager;

WindowConfig bubble(const std::string& label) {
  WindowConfig c = bubble_like(label, "bridge.html");
  c.visible = false;
  return c;
}

WindowConfig panel(const std::string& label) {
  WindowConfig c = window(label, "bridge.html", false);
  c.inner_size = LogicalSize{440, 640};
  c.min_inner_size = LogicalSize{360, 480};
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  return c;
}

// Each test starts the manager of its parameter ("none": no manager) before any window.
class UnderManager : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    manager_ = std::make_unique<WindowManager>(GetParam());
    if (GetParam() != "none") {
      ASSERT_TRUE(manager_->run([this] { return x_.managed(); })) << GetParam() << " never ran";
    }
  }
  TestApp& app() { return TestApp::get(); }
  const X& x() const { return x_; }

  // Shown, and under a manager taken in by it: framed, placed and marked as managed (WM_STATE
  // NormalState). A move from outside made after this comes after the manager's own placement
  // instead of racing it.
  bool shown(::Window w) const {
    if (x_.map_state(w) != IsViewable) return false;
    if (GetParam() == "none") return true;
    const std::vector<long> state = x_.cardinals(w, "WM_STATE");
    return !state.empty() && state[0] == NormalState &&
           !x_.cardinals(w, "_NET_FRAME_EXTENTS").empty();
  }

 private:
  X x_;
  std::unique_ptr<WindowManager> manager_;
};

std::string name_of(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// ---------------------------------------------------------------------------------------------
// Close requests

using CloseRequest = UnderManager;

TEST_P(CloseRequest, HidesThePanelAndLeavesTheBubble) {
  TestApp& t = app();
  t.open_window(bubble("bubble"));
  t.open_window(panel("chat"));
  Window b = *t.app().get_window("bubble");
  Window c = *t.app().get_window("chat");
  ASSERT_TRUE(b.set_position({300, 200}).ok());
  ASSERT_TRUE(b.show().ok());
  ASSERT_TRUE(c.show().ok());
  const ::Window bx = xid_of(t, "bubble");
  const ::Window cx = xid_of(t, "chat");
  ASSERT_NE(bx, 0u);
  ASSERT_NE(cx, 0u);
  ASSERT_TRUE(poll_until(
      [&] { return x().map_state(bx) == IsViewable && x().map_state(cx) == IsViewable; }));
  x().request_close(bx);
  x().request_close(cx);
  // Handled in the order sent: once the panel is hidden, the bubble's request was seen too.
  ASSERT_TRUE(poll_until([&] { return x().map_state(cx) == IsUnmapped; }));
  settle(t);
  ASSERT_TRUE(t.app().get_window("chat").has_value());
  EXPECT_FALSE(*c.is_visible());
  ASSERT_TRUE(t.app().get_window("bubble").has_value());
  EXPECT_TRUE(*b.is_visible());
  EXPECT_EQ(x().map_state(bx), IsViewable);
  // The panel opens again as the tray's Open would open it.
  ASSERT_TRUE(c.center().ok());
  ASSERT_TRUE(c.show().ok());
  EXPECT_TRUE(poll_until([&] { return x().map_state(cx) == IsViewable; }));
  EXPECT_TRUE(t.app().emit_to("chat", "ping", nullptr).ok());
}

INSTANTIATE_TEST_SUITE_P(Managers, CloseRequest, ::testing::Values("openbox"), name_of);

// ---------------------------------------------------------------------------------------------
// Placement of hidden windows

using HiddenPlacement = UnderManager;

TEST_P(HiddenPlacement, APositionSetWhileHiddenHoldsWhenShownAfterAMoveFromOutside) {
  TestApp& t = app();
  t.open_window(bubble("bubble"));
  Window b = *t.app().get_window("bubble");
  // The bubble beside a text view's caret, then moved away (by the manager, or the user)…
  ASSERT_TRUE(b.set_position({300, 200}).ok());
  ASSERT_TRUE(b.show().ok());
  const ::Window bx = xid_of(t, "bubble");
  ASSERT_NE(bx, 0u);
  ASSERT_TRUE(poll_until([&] {
    return shown(bx) && x().root_position(bx) == std::pair{300, 200};
  })) << "at "
      << x().root_position(bx).first << "," << x().root_position(bx).second << ", map state "
      << x().map_state(bx);
  x().move_from_outside(bx, 700, 500);
  ASSERT_TRUE(poll_until([&] { return x().root_position(bx) == std::pair{700, 500}; }));
  settle(t);
  // …hidden on a password field, then placed for the next field while hidden.
  ASSERT_TRUE(b.hide().ok());
  ASSERT_TRUE(poll_until([&] { return x().map_state(bx) == IsUnmapped; }));
  for (const auto& [px, py] : {std::pair{300, 200}, std::pair{320, 240}, std::pair{300, 200}}) {
    ASSERT_TRUE(b.set_position({static_cast<double>(px), static_cast<double>(py)}).ok());
    ASSERT_TRUE(b.show().ok());
    EXPECT_TRUE(poll_until([&, px = px, py = py] {
      return x().map_state(bx) == IsViewable && x().root_position(bx) == std::pair{px, py};
    })) << "wanted "
        << px << "," << py << ", at " << x().root_position(bx).first << ","
        << x().root_position(bx).second;
    ASSERT_TRUE(b.hide().ok());
    ASSERT_TRUE(poll_until([&] { return x().map_state(bx) == IsUnmapped; }));
  }
}

TEST_P(HiddenPlacement, ThePanelIsCentredOnEveryOpenAfterADrag) {
  TestApp& t = app();
  t.open_window(panel("chat"));
  Window c = *t.app().get_window("chat");
  const std::pair<int, int> centre{(1280 - 440) / 2, (1024 - 640) / 2};
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(c.center().ok());
    ASSERT_TRUE(c.show().ok());
    const ::Window cx = xid_of(t, "chat");
    ASSERT_NE(cx, 0u);
    ASSERT_TRUE(poll_until([&] { return shown(cx) && x().root_position(cx) == centre; }))
        << "round " << round << ": at " << x().root_position(cx).first << ","
        << x().root_position(cx).second << ", map state " << x().map_state(cx);
    // Dragged away, then closed.
    x().move_from_outside(cx, 40 + round * 10, 30);
    ASSERT_TRUE(poll_until([&] {
      return x().root_position(cx) == std::pair{40 + round * 10, 30};
    }));
    settle(t);
    ASSERT_TRUE(c.hide().ok());
    ASSERT_TRUE(poll_until([&] { return x().map_state(cx) == IsUnmapped; }));
  }
}

INSTANTIATE_TEST_SUITE_P(Managers, HiddenPlacement, ::testing::Values("none", "openbox"), name_of);

// ---------------------------------------------------------------------------------------------
// How managers treat the windows

using ManagedAs = UnderManager;

TEST_P(ManagedAs, TheBubbleFloatsWhereItIsPutAndNeverTakesTheFocus) {
  TestApp& t = app();
  t.open_window(bubble("bubble"));
  Window b = *t.app().get_window("bubble");
  ASSERT_TRUE(b.set_position({300, 200}).ok());
  ASSERT_TRUE(b.show().ok());
  const ::Window bx = xid_of(t, "bubble");
  ASSERT_NE(bx, 0u);
  ASSERT_TRUE(poll_until([&] { return x().map_state(bx) == IsViewable; }));
  // Neither maximised nor tiled nor placed elsewhere (its size is the page's own, small).
  EXPECT_TRUE(poll_until([&] {
    return x().root_position(bx) == std::pair{300, 200} && x().size(bx).first < 100 &&
           x().size(bx).second < 100;
  })) << "at "
      << x().root_position(bx).first << "," << x().root_position(bx).second << " size "
      << x().size(bx).first << "x" << x().size(bx).second;
  const std::vector<std::string> types = x().atoms(bx, "_NET_WM_WINDOW_TYPE");
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types[0], "_NET_WM_WINDOW_TYPE_NOTIFICATION");
  EXPECT_EQ(types[1], "_NET_WM_WINDOW_TYPE_UTILITY");
  const std::vector<std::string> state = x().atoms(bx, "_NET_WM_STATE");
  EXPECT_FALSE(has(state, "_NET_WM_STATE_MAXIMIZED_VERT"));
  EXPECT_FALSE(has(state, "_NET_WM_STATE_FULLSCREEN"));

  // A click on it does not give it the focus.
  Display* d = x().get();
  XTestFakeMotionEvent(d, -1, 307, 207, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  settle(t);
  EXPECT_NE(x().focus(), bx);
  bool active = true;
  t.on_main([&](GtkBackend& be) {
    active = gtk_window_is_active(GTK_WINDOW(be.window_widget("bubble")));
  });
  EXPECT_FALSE(active);
}

TEST_P(ManagedAs, ThePanelIsAFloatingDialogOfItsOwnSize) {
  TestApp& t = app();
  t.open_window(panel("chat"));
  Window c = *t.app().get_window("chat");
  ASSERT_TRUE(c.set_position({100, 80}).ok());
  ASSERT_TRUE(c.show().ok());
  const ::Window cx = xid_of(t, "chat");
  ASSERT_NE(cx, 0u);
  ASSERT_TRUE(poll_until([&] { return x().map_state(cx) == IsViewable; }));
  EXPECT_EQ(x().atoms(cx, "_NET_WM_WINDOW_TYPE"),
            std::vector<std::string>{"_NET_WM_WINDOW_TYPE_DIALOG"});
  EXPECT_TRUE(poll_until([&] {
    return x().root_position(cx) == std::pair{100, 80} && x().size(cx) == std::pair{440, 640};
  })) << "at "
      << x().root_position(cx).first << "," << x().root_position(cx).second << " size "
      << x().size(cx).first << "x" << x().size(cx).second;
  // Matchbox keeps the state for itself (and has no task bar).
  if (GetParam() == "openbox") {
    EXPECT_TRUE(has(x().atoms(cx, "_NET_WM_STATE"), "_NET_WM_STATE_SKIP_TASKBAR"));
  }
  ASSERT_TRUE(c.set_focus().ok());
  EXPECT_TRUE(poll_until([&] {
    bool active = false;
    t.on_main([&](GtkBackend& be) {
      active = gtk_window_is_active(GTK_WINDOW(be.window_widget("chat")));
    });
    return active;
  }));
}

INSTANTIATE_TEST_SUITE_P(Managers, ManagedAs, ::testing::Values("openbox", "matchbox"), name_of);

}  // namespace
}  // namespace quillbox::shell::gtk::testing
