// Windows and monitors on a screen that GTK draws at twice the size (GDK_SCALE=2, as on a
// high-density display): positions and sizes the program gives are logical points, outer sizes
// and monitor rectangles come back in physical pixels, and the scale factor says 2.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "shell/gtk/tests/gtk_test_app.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quillbox::shell::gtk::testing {
namespace {

// Before GTK opens the display (at the first TestApp::get(), inside a test).
const bool kScaled = setenv("GDK_SCALE", "2", 1) == 0;

// Where the X server has the window's top-left corner, in pixels of the screen.
std::pair<int, int> root_position(TestApp& t, const std::string& label) {
  std::pair<int, int> at{-1, -1};
  t.on_main([&](GtkBackend& b) {
    GtkWidget* w = b.window_widget(label);
    if (w == nullptr || !gtk_widget_get_realized(w)) return;
    gdk_display_sync(gdk_display_get_default());
    Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    ::Window child = 0;
    XTranslateCoordinates(d, gdk_x11_window_get_xid(gtk_widget_get_window(w)), DefaultRootWindow(d),
                          0, 0, &at.first, &at.second, &child);
  });
  return at;
}

TEST(GtkScaledWindow, MonitorsAreInPixelsWithTheirScale) {
  ASSERT_TRUE(kScaled);
  TestApp& t = TestApp::get();
  Result<std::vector<Monitor>> monitors = t.app().monitors();
  ASSERT_TRUE(monitors.ok()) << monitors.error().message;
  ASSERT_EQ(monitors->size(), 1u);
  const Monitor& m = monitors->front();
  EXPECT_EQ(m.scale_factor, 2.0);
  EXPECT_EQ(m.position, (PhysicalPosition{0, 0}));
  EXPECT_EQ(m.size, (PhysicalSize{1280, 1024}));  // the X screen's own pixels
  EXPECT_EQ(m.work_area, (PhysicalRect{{0, 0}, {1280, 1024}}));
}

TEST(GtkScaledWindow, PlacementIsInPointsAndTheOuterSizeInPixels) {
  TestApp& t = TestApp::get();
  WindowConfig c = window("scaled", "bridge.html", false);
  c.inner_size = LogicalSize{200, 100};
  c.decorations = false;
  t.open_window(c);
  Window w = *t.app().get_window("scaled");
  EXPECT_EQ(*w.scale_factor(), 2.0);
  EXPECT_EQ(*w.outer_size(), (PhysicalSize{400, 200}));

  // Centred on the 640 × 512-point screen: (220, 206) points, (440, 412) pixels.
  ASSERT_TRUE(w.center().ok());
  PhysicalPosition centred;
  t.on_main([&](GtkBackend& b) { centred = *b.window_outer_position("scaled"); });
  EXPECT_EQ(centred, (PhysicalPosition{440, 412}));

  ASSERT_TRUE(w.set_position(LogicalPosition{10, 20}).ok());
  ASSERT_TRUE(w.set_size(LogicalSize{150, 80}).ok());
  PhysicalPosition moved;
  t.on_main([&](GtkBackend& b) { moved = *b.window_outer_position("scaled"); });
  EXPECT_EQ(moved, (PhysicalPosition{20, 40}));
  EXPECT_EQ(*w.outer_size(), (PhysicalSize{300, 160}));

  // Shown, the X server has it at those pixels.
  ASSERT_TRUE(w.show().ok());
  EXPECT_TRUE(poll_until([&] {
    return root_position(t, "scaled") == std::pair{20, 40};
  })) << root_position(t, "scaled").first
      << "," << root_position(t, "scaled").second;
}

}  // namespace
}  // namespace quillbox::shell::gtk::testing
