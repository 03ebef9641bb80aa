// Which display GTK opens: in a fresh process each (death-test children), before GTK is set up.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "shell/gtk/tests/gtk_test_app.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <gdk/gdkx.h>

namespace quillbox::shell::gtk::testing {
namespace {

// What the child found, on standard error, and its exit: 0 when all of it holds.
[[noreturn]] void end_child(bool ok, const std::string& found) {
  std::fprintf(stderr, "%s\n", found.c_str());
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

// A session that asks GTK for Wayland (GDK_BACKEND=wayland, as Wayland sessions and users may
// set it) and has an X server (Xwayland, or any other): the program draws on the X server,
// where its global shortcut and its windows work, and so do its web processes (under Xvfb, with
// no Wayland display, they would not start at all otherwise).
TEST(GtkBackendChoiceDeathTest, AnXServerIsUsedWhenTheSessionAsksForWayland) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_NE(g_getenv("DISPLAY"), nullptr) << "the test needs an X server";
  EXPECT_EXIT(
      {
        g_setenv("GDK_BACKEND", "wayland", TRUE);
        TestApp& t = TestApp::get();
        bool x11 = false;
        t.on_main([&](GtkBackend&) { x11 = GDK_IS_X11_DISPLAY(gdk_display_get_default()); });
        const Result<void> registered = t.app().global_shortcuts().register_shortcut(
            Shortcut{.control = true, .alt = true, .key = "F11"});
        const Json loaded = t.open_window(window("choice", "bridge.html"));
        const bool kept = g_strcmp0(g_getenv("GDK_BACKEND"), "x11") == 0;
        end_child(x11 && registered.ok() && kept && loaded.contains("echo"),
                  std::string("x11 ") + (x11 ? "yes" : "no") + ", shortcut " +
                      (registered.ok() ? "registered" : registered.error().message) +
                      ", GDK_BACKEND " + (kept ? "x11" : "not x11") + ", page " + loaded.dump());
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillbox::shell::gtk::testing
