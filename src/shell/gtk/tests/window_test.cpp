// Windows as the X server and a window manager see them, placement, and the drag region.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/gtk/tests/gtk_test_app.h"
#include "shell/gtk/tests/x_window.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace quillbox::shell::gtk::testing {
namespace {

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

TEST(GtkWindow, TheEngineRunsNoMemoryPressureMonitorAndLeavesTheEnvironmentAsItWas) {
  TestApp& t = TestApp::get();
  t.open_window(window("pressure", "bridge.html"));
  const std::vector<std::string> names = thread_names();
  ASSERT_FALSE(names.empty());
  EXPECT_FALSE(has(names, "PressureMonitor"));
  EXPECT_EQ(g_getenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR"), nullptr);
}

TEST(GtkWindow, TransparentWindowsHaveAnRgbaVisualAndAClearPage) {
  TestApp& t = TestApp::get();
  t.open_window(bubble_like("clear", "bridge.html"));
  t.open_window(window("opaque", "bridge.html"));
  X x;
  ASSERT_NE(x.get(), nullptr);
  const ::Window clear = xid_of(t, "clear");
  const ::Window opaque = xid_of(t, "opaque");
  ASSERT_NE(clear, 0u);
  ASSERT_NE(opaque, 0u);
  EXPECT_EQ(x.depth(clear), 32);
  EXPECT_EQ(x.depth(opaque), 24);
  GdkRGBA clear_bg{1, 1, 1, 1};
  GdkRGBA opaque_bg{0, 0, 0, 0};
  t.on_main([&](GtkBackend& b) {
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(b.web_view_widget("clear")), &clear_bg);
    webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(b.web_view_widget("opaque")), &opaque_bg);
  });
  EXPECT_EQ(clear_bg.alpha, 0.0);
  EXPECT_EQ(opaque_bg.alpha, 1.0);
}

TEST(GtkWindow, TellsTheWindowManagerHowToTreatIt) {
  TestApp& t = TestApp::get();
  t.open_window(bubble_like("hints-bubble", "bridge.html"));
  WindowConfig chat = window("hints-chat", "bridge.html");
  chat.inner_size = LogicalSize{440, 640};
  chat.min_inner_size = LogicalSize{360, 480};
  chat.transparent = true;
  chat.decorations = false;
  chat.always_on_top = true;
  chat.focused = true;
  t.open_window(chat);
  X x;
  const ::Window bubble = xid_of(t, "hints-bubble");
  const ::Window panel = xid_of(t, "hints-chat");
  ASSERT_NE(bubble, 0u);
  ASSERT_NE(panel, 0u);

  // No manager manages the bubble; its type tells compositors that it wants no focus.
  EXPECT_TRUE(x.override_redirect(bubble));
  EXPECT_FALSE(x.override_redirect(panel));
  const std::vector<std::string> bubble_types = x.atoms(bubble, "_NET_WM_WINDOW_TYPE");
  ASSERT_FALSE(bubble_types.empty());
  EXPECT_EQ(bubble_types[0], "_NET_WM_WINDOW_TYPE_NOTIFICATION");

  const std::vector<std::string> chat_state = x.atoms(panel, "_NET_WM_STATE");
  EXPECT_TRUE(has(chat_state, "_NET_WM_STATE_ABOVE"));
  EXPECT_FALSE(has(chat_state, "_NET_WM_STATE_STICKY"));
  EXPECT_TRUE(has(chat_state, "_NET_WM_STATE_SKIP_TASKBAR"));
  XWMHints* chat_hints = XGetWMHints(x.get(), panel);
  ASSERT_NE(chat_hints, nullptr);
  EXPECT_TRUE(chat_hints->input);
  XFree(chat_hints);

  // No title bar or frame: the Motif hints' decorations field is 0.
  const std::vector<long> motif = x.cardinals(panel, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2);  // decorations given
  EXPECT_EQ(motif[2], 0);

  // The panel has its minimum size.
  XSizeHints size{};
  long supplied = 0;
  ASSERT_NE(XGetWMNormalHints(x.get(), panel, &size, &supplied), 0);
  EXPECT_TRUE(size.flags & PMinSize);
  EXPECT_EQ(size.min_width, 360);
  EXPECT_EQ(size.min_height, 480);
}

TEST(GtkWindow, HiddenUntilShown) {
  TestApp& t = TestApp::get();
  t.open_window(window("shy", "bridge.html", false));
  std::optional<Window> w = t.app().get_window("shy");
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->is_visible().ok());
  EXPECT_FALSE(*w->is_visible());
  X x;
  EXPECT_EQ(xid_of(t, "shy"), 0u);  // never mapped, not even made

  ASSERT_TRUE(w->show().ok());
  EXPECT_TRUE(*w->is_visible());
  const ::Window xid = xid_of(t, "shy");
  ASSERT_NE(xid, 0u);
  EXPECT_TRUE(poll_until([&] { return x.map_state(xid) == IsViewable; }));
  ASSERT_TRUE(w->hide().ok());
  EXPECT_FALSE(*w->is_visible());
  EXPECT_TRUE(poll_until([&] { return x.map_state(xid) == IsUnmapped; }));
}

TEST(GtkWindow, MonitorsAndPlacement) {
  TestApp& t = TestApp::get();
  Result<std::vector<Monitor>> monitors = t.app().monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().message;
  ASSERT_EQ(monitors->size(), 1u);
  const Monitor& m = monitors->front();
  EXPECT_EQ(m.position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(m.size, (PhysicalSize{1280, 1024}));
  EXPECT_EQ(m.work_area, (PhysicalRect{{0, 0}, {1280, 1024}}));  // no panels without a WM
  EXPECT_EQ(m.scale_factor, 1.0);
  EXPECT_FALSE(m.name.empty());

  WindowConfig c = window("placed", "bridge.html", false);
  c.inner_size = LogicalSize{400, 300};
  c.decorations = false;
  t.open_window(c);
  Window w = *t.app().get_window("placed");
  ASSERT_TRUE(w.center().ok());
  PhysicalPosition centred;
  t.on_main([&](GtkBackend& b) { centred = *b.window_outer_position("placed"); });
  EXPECT_EQ(centred, (PhysicalPosition{440, 362}));
  ASSERT_TRUE(w.set_position(LogicalPosition{10, 20}).ok());
  ASSERT_TRUE(w.set_size(LogicalSize{200, 100}).ok());
  PhysicalPosition moved;
  t.on_main([&](GtkBackend& b) { moved = *b.window_outer_position("placed"); });
  EXPECT_EQ(moved, (PhysicalPosition{10, 20}));
  EXPECT_EQ(*w.outer_size(), (PhysicalSize{200, 100}));
  EXPECT_EQ(*w.scale_factor(), 1.0);

  // Shown, it is where it was put.
  ASSERT_TRUE(w.show().ok());
  X x;
  const ::Window xid = xid_of(t, "placed");
  ASSERT_NE(xid, 0u);
  EXPECT_TRUE(poll_until([&] { return x.root_position(xid) == std::pair{10, 20}; }));
}

// A window that cannot be resized by the user (the bubble) takes the size it is given, smaller
// as well as larger, shown or hidden: the caret's height sets it pass by pass.
TEST(GtkWindow, AFixedSizeWindowGrowsAndShrinksToTheSizeItIsGiven) {
  TestApp& t = TestApp::get();
  t.open_window(bubble_like("sized", "bridge.html"));
  Window w = *t.app().get_window("sized");
  ASSERT_TRUE(w.set_position(LogicalPosition{100, 100}).ok());
  ASSERT_TRUE(w.show().ok());
  X x;
  const ::Window xid = xid_of(t, "sized");
  ASSERT_NE(xid, 0u);
  for (const int side : {19, 15, 32, 14, 24, 24, 16}) {
    SCOPED_TRACE(side);
    ASSERT_TRUE(w.set_size(LogicalSize{static_cast<double>(side), static_cast<double>(side)}).ok());
    EXPECT_TRUE(poll_until([&] {
      return x.size(xid) == std::pair{side, side};
    })) << x.size(xid).first
        << "x" << x.size(xid).second;
    if (side == 32) {
      // Hidden, then shown again at a smaller size.
      ASSERT_TRUE(w.hide().ok());
      ASSERT_TRUE(w.set_size(LogicalSize{20, 20}).ok());
      ASSERT_TRUE(w.show().ok());
      EXPECT_TRUE(poll_until([&] {
        return x.size(xid) == std::pair{20, 20};
      })) << x.size(xid).first
          << "x" << x.size(xid).second;
    }
  }
}

// True while the program holds the pointer for a window move of its own (with no window manager
// GTK carries the move out itself, through a grab of the pointer). The implicit grab of a held
// button does not count.
bool moving_a_window(TestApp& t) {
  bool grabbed = false;
  t.on_main([&](GtkBackend&) {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    grabbed = gdk_display_device_is_grabbed(display, pointer);
  });
  return grabbed;
}

TEST(GtkWindow, PressOnTheDragRegionReachesThePageAndMovesTheWindow) {
  TestApp& t = TestApp::get();
  // A window that never takes the focus: the press still reaches its page.
  WindowConfig c = bubble_like("drag", "drag.html");
  c.inner_size = LogicalSize{300, 200};
  ASSERT_TRUE(t.app().create_window(c).ok());
  Window w = *t.app().get_window("drag");
  ASSERT_TRUE(w.set_position(LogicalPosition{100, 100}).ok());
  ASSERT_TRUE(t.wait_report("drag", "loaded").has_value());
  X x;
  const ::Window xid = xid_of(t, "drag");
  ASSERT_NE(xid, 0u);
  ASSERT_TRUE(poll_until([&] {
    return x.map_state(xid) == IsViewable && x.root_position(xid) == std::pair{100, 100};
  }));
  ASSERT_FALSE(moving_a_window(t));

  Display* d = x.get();
  XTestFakeMotionEvent(d, -1, 150, 150, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XSync(d, False);
  std::optional<Json> pressed = t.wait_report("drag", "pressed");
  ASSERT_TRUE(pressed.has_value());
  EXPECT_EQ(pressed->value("button", -1), 0);
  EXPECT_EQ(pressed->value("x", -1), 50);
  EXPECT_EQ(pressed->value("y", -1), 50);
  // The page asks to drag from its press handler; the pointer moves the window only once the
  // program has taken that up and holds the pointer.
  ASSERT_TRUE(poll_until([&] { return moving_a_window(t); })) << "the drag never began";
  XTestFakeMotionEvent(d, -1, 200, 170, 0);
  XTestFakeMotionEvent(d, -1, 230, 190, 0);
  XSync(d, False);
  EXPECT_TRUE(poll_until([&] {
    return x.root_position(xid) == std::pair{180, 140};
  })) << "at "
      << x.root_position(xid).first << ", " << x.root_position(xid).second;
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  // The move ends with the release and gives the pointer back: the next press reaches the page.
  ASSERT_TRUE(poll_until([&] { return !x.pointer_grabbed(); })) << "the move never ended";

  // A press that is over before the page asks does not drag. The page reports the press after
  // it asked, and the program handles a page's messages in order: once the press is reported,
  // the request has been answered.
  XTestFakeMotionEvent(d, -1, 300, 250, 0);
  XTestFakeButtonEvent(d, 1, True, 0);
  XTestFakeButtonEvent(d, 1, False, 0);
  XSync(d, False);
  ASSERT_TRUE(t.wait_report("drag", "pressed").has_value());
  EXPECT_FALSE(moving_a_window(t)) << "a press that was over began a move";
  XTestFakeMotionEvent(d, -1, 360, 310, 0);
  XSync(d, False);
  settle(t);
  EXPECT_EQ(x.root_position(xid), (std::pair{180, 140}));
}

TEST(GtkWindow, FocusGoesOnlyToWindowsThatMayHaveIt) {
  TestApp& t = TestApp::get();
  t.open_window(window("focus-panel", "bridge.html"));
  t.open_window(bubble_like("focus-bubble", "bridge.html"));
  Window panel = *t.app().get_window("focus-panel");
  Window bubble = *t.app().get_window("focus-bubble");
  auto active = [&](const char* label) {
    bool is = false;
    t.on_main(
        [&](GtkBackend& b) { is = gtk_window_is_active(GTK_WINDOW(b.window_widget(label))); });
    return is;
  };
  ASSERT_TRUE(panel.set_focus().ok());
  EXPECT_TRUE(poll_until([&] { return active("focus-panel"); }));
  ASSERT_TRUE(bubble.set_focus().ok());  // succeeds and changes nothing
  settle(t);
  EXPECT_FALSE(active("focus-bubble"));
  EXPECT_TRUE(active("focus-panel"));
}

// What a window manager sends when the user closes a window.
void send_delete_window(const X& x, ::Window xid) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = xid;
  e.xclient.message_type = XInternAtom(x.get(), "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(x.get(), "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(x.get(), xid, False, NoEventMask, &e);
  XSync(x.get(), False);
}

TEST(GtkWindow, ACloseRequestHidesAPanelAndLeavesTheBubbleAlone) {
  TestApp& t = TestApp::get();
  t.open_window(bubble_like("close-bubble", "bridge.html"));
  WindowConfig panel = window("close-panel", "bridge.html");
  panel.decorations = false;
  t.open_window(panel);
  X x;
  const ::Window bubble = xid_of(t, "close-bubble");
  const ::Window chat = xid_of(t, "close-panel");
  ASSERT_NE(bubble, 0u);
  ASSERT_NE(chat, 0u);
  send_delete_window(x, bubble);
  send_delete_window(x, chat);
  // Handled in the order sent: once the panel is hidden, the bubble's request was seen too.
  EXPECT_TRUE(poll_until([&] { return x.map_state(chat) == IsUnmapped; }));
  settle(t);
  std::optional<Window> w = t.app().get_window("close-panel");
  ASSERT_TRUE(w.has_value());  // hidden, not gone
  EXPECT_FALSE(*w->is_visible());
  ASSERT_TRUE(t.app().get_window("close-bubble").has_value());
  EXPECT_TRUE(*t.app().get_window("close-bubble")->is_visible());
  EXPECT_EQ(x.map_state(bubble), IsViewable);
  // The panel comes back with its page as it was.
  ASSERT_TRUE(w->show().ok());
  EXPECT_TRUE(poll_until([&] { return x.map_state(chat) == IsViewable; }));
  EXPECT_TRUE(t.app().emit_to("close-panel", "ping", nullptr).ok());
}

}  // namespace
}  // namespace quillbox::shell::gtk::testing
