// Windows under real window managers (openbox, matchbox) and with none: close requests,
// placement of hidden windows, and how the managers treat the bubble and the panel.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/gtk/tests/gtk_test_app.h"
#include "shell/gtk/tests/x_window.h"
#include "window_manager.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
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
// "session" stands for the manager of the session the test runs in (a compositor's, through
// tests/support/with-compositor.sh): the test is skipped on a display that has none.
class UnderManager : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "session") {
      if (!x_.managed()) GTEST_SKIP() << "no window manager of the session's own on this display";
      return;
    }
    manager_ = std::make_unique<WindowManager>(GetParam());
    if (GetParam() != "none") {
      ASSERT_TRUE(manager_->run([this] { return x_.managed(); })) << GetParam() << " never ran";
    }
  }
  TestApp& app() { return TestApp::get(); }
  const X& x() const { return x_; }

  // Shown, and under a manager taken in by it: framed, placed and marked as managed (WM_STATE
  // NormalState). A move from outside made after this comes after the manager's own placement
  // instead of racing it. No manager takes in an override-redirect window.
  bool shown(::Window w) const {
    if (x_.map_state(w) != IsViewable) return false;
    if (GetParam() == "none" || x_.override_redirect(w)) return true;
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

// ---------------------------------------------------------------------------------------------
// The bubble beside the application the user types in

// The application with the text caret: a top-level window of an X connection of its own, which
// takes the focus as ordinary applications do (the input hint) and counts the keys it is sent and
// the times it lost the focus.
class Editor {
 public:
  Editor() : d_(XOpenDisplay(nullptr)) {
    if (d_ == nullptr) return;
    const int screen = DefaultScreen(d_);
    window_ = XCreateSimpleWindow(d_, RootWindow(d_, screen), 60, 60, 900, 700, 0,
                                  BlackPixel(d_, screen), WhitePixel(d_, screen));
    XSelectInput(d_, window_, KeyPressMask | FocusChangeMask | ButtonPressMask);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(d_, window_, &hints);
    XStoreName(d_, window_, "editor");
    XMapWindow(d_, window_);
    XSync(d_, False);
  }
  ~Editor() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  ::Window window() const { return window_; }
  // Takes in the events that came, then answers whether the window holds the input focus.
  bool focused() {
    take_events();
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w == window_;
  }
  // Gives itself the focus, as an application does where no manager runs.
  void focus() {
    XSetInputFocus(d_, window_, RevertToParent, CurrentTime);
    XSync(d_, False);
  }
  // Asks the manager to focus it, as a task bar does when the user picks it.
  void ask_for_focus() {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window_;
    e.xclient.message_type = XInternAtom(d_, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
    XSync(d_, False);
  }
  int keys() {
    take_events();
    return keys_;
  }
  int focus_losses() {
    take_events();
    return focus_losses_;
  }

 private:
  void take_events() {
    XSync(d_, False);
    while (XPending(d_) > 0) {
      XEvent e{};
      XNextEvent(d_, &e);
      if (e.type == KeyPress) ++keys_;
      // Grabs (a key grab, a manager's own move) hand the keys back; another window taking
      // the focus does not.
      if (e.type == FocusOut && e.xfocus.mode == NotifyNormal &&
          e.xfocus.detail != NotifyInferior && e.xfocus.detail != NotifyPointer) {
        ++focus_losses_;
      }
    }
  }

  Display* d_;
  ::Window window_ = 0;
  int keys_ = 0;
  int focus_losses_ = 0;
};

// The top-level window (a frame, under a reparenting manager) that holds `w`.
::Window top_level(const X& x, ::Window w) {
  for (int depth = 0; depth < 16; ++depth) {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(x.get(), w, &root, &parent, &children, &n) == 0) return w;
    if (children != nullptr) XFree(children);
    if (parent == root) return w;
    w = parent;
  }
  return w;
}

// Whether `upper` is stacked above `lower` among the root's children.
bool stacked_above(const X& x, ::Window upper, ::Window lower) {
  ::Window root = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(x.get(), DefaultRootWindow(x.get()), &root, &parent, &children, &n) == 0) {
    return false;
  }
  int upper_at = -1;
  int lower_at = -1;
  for (unsigned int i = 0; i < n; ++i) {  // bottom first
    if (children[i] == upper) upper_at = static_cast<int>(i);
    if (children[i] == lower) lower_at = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return upper_at >= 0 && lower_at >= 0 && upper_at > lower_at;
}

bool near(std::pair<int, int> at, std::pair<int, int> wanted) {
  return std::abs(at.first - wanted.first) <= 2 && std::abs(at.second - wanted.second) <= 2;
}

std::string where(const X& x, ::Window w) {
  const auto [px, py] = x.root_position(w);
  const auto [sw, sh] = x.size(w);
  return std::to_string(px) + "," + std::to_string(py) + " " + std::to_string(sw) + "x" +
         std::to_string(sh) + " map state " + std::to_string(x.map_state(w));
}

using BesideAnEditor = UnderManager;

TEST_P(BesideAnEditor, TheEditorKeepsTheFocusAndEveryKeyWhileTheBubbleShowsAndMoves) {
  TestApp& t = app();
  Editor editor;
  ASSERT_NE(editor.window(), 0u) << "no display";
  // Focused as the user would focus it (managers differ in whether they focus a new window).
  if (GetParam() == "none") {
    editor.focus();
  } else {
    ASSERT_TRUE(poll_until([&] { return x().map_state(editor.window()) == IsViewable; }));
    if (!editor.focused()) editor.ask_for_focus();
  }
  ASSERT_TRUE(poll_until([&] { return editor.focused(); }))
      << "the editor never had the focus (" << x().focus() << " had it)";

  WindowConfig config = bubble_like("bubble", "press.html");
  config.visible = false;
  t.open_window(config);
  Window b = *t.app().get_window("bubble");
  Display* d = x().get();
  const KeyCode key = XKeysymToKeycode(d, XK_z);
  ASSERT_NE(key, 0);
  int typed = 0;
  ::Window bx = 0;
  for (int round = 0; round < 12; ++round) {
    // Moved in every round, and hidden and shown again in every fourth, as on a field where
    // it does not show.
    if (round % 4 == 3) {
      ASSERT_TRUE(b.hide().ok());
      ASSERT_TRUE(poll_until([&] { return x().map_state(bx) != IsViewable; }));
    }
    const std::pair<int, int> wanted{200 + 37 * round, 150 + 23 * round};
    ASSERT_TRUE(
        b.set_position({static_cast<double>(wanted.first), static_cast<double>(wanted.second)})
            .ok());
    ASSERT_TRUE(b.show().ok());
    if (bx == 0) bx = xid_of(t, "bubble");
    ASSERT_NE(bx, 0u);
    EXPECT_TRUE(poll_until([&] {
      return x().map_state(bx) == IsViewable && near(x().root_position(bx), wanted) &&
             x().size(bx) == std::pair{14, 14};
    })) << "round "
        << round << ": wanted " << wanted.first << "," << wanted.second << " 14x14, at "
        << where(x(), bx);
    settle(t);
    // Two keys typed in the editor while the bubble is there.
    for (int i = 0; i < 2; ++i) {
      XTestFakeKeyEvent(d, key, True, 0);
      XTestFakeKeyEvent(d, key, False, 0);
    }
    XSync(d, False);
    typed += 2;
    EXPECT_TRUE(poll_until([&] { return editor.keys() >= typed; }))
        << "round " << round << ": " << editor.keys() << " of " << typed << " keys arrived";
    EXPECT_TRUE(editor.focused()) << "round " << round << ": the focus went to " << x().focus();
  }
  EXPECT_EQ(editor.keys(), typed);
  EXPECT_EQ(editor.focus_losses(), 0);

  // No manager took it in: it is in no client list (so in no task bar or window cycle).
  const std::vector<long> clients = x().cardinals(DefaultRootWindow(d), "_NET_CLIENT_LIST");
  EXPECT_EQ(std::count(clients.begin(), clients.end(), static_cast<long>(bx)), 0);

  // A click on the bubble reaches its page, and the editor keeps the focus.
  const auto [bubble_x, bubble_y] = x().root_position(bx);
  XTestFakeMotionEvent(d, -1, bubble_x + 7, bubble_y + 7, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  EXPECT_TRUE(t.wait_report("bubble", "pressed").has_value()) << "the click never reached it";
  settle(t);
  EXPECT_TRUE(editor.focused()) << "the click moved the focus to " << x().focus();

  // A click on the editor (which a manager answers by raising it) leaves the bubble above it.
  // Under a compositor the X stacking is not what is drawn: the compositor draws windows that
  // no manager manages above the others.
  const auto [editor_x, editor_y] = x().root_position(editor.window());
  XTestFakeMotionEvent(d, -1, editor_x + 20, editor_y + x().size(editor.window()).second - 20, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  settle(t);
  EXPECT_TRUE(editor.focused());
  if (GetParam() != "session") {
    EXPECT_TRUE(poll_until([&] { return stacked_above(x(), bx, top_level(x(), editor.window())); }))
        << "the editor came above the bubble";
  }
  EXPECT_EQ(editor.focus_losses(), 0);
}

INSTANTIATE_TEST_SUITE_P(Managers, BesideAnEditor,
                         ::testing::Values("none", "openbox", "matchbox", "session"), name_of);

}  // namespace
}  // namespace quillbox::shell::gtk::testing
