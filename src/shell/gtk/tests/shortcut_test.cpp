// Global shortcuts through the X server: keys pressed with XTest, grabs held by another client.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <string>

#include "shell/gtk/tests/gtk_test_app.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quillbox::shell::gtk::testing {
namespace {

// Types keys as a keyboard would.
class Keyboard {
 public:
  Keyboard() : d_(XOpenDisplay(nullptr)) {}
  ~Keyboard() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  unsigned code(KeySym sym) const { return XKeysymToKeycode(d_, sym); }
  void down(KeySym sym) { XTestFakeKeyEvent(d_, code(sym), True, 0); }
  void up(KeySym sym) { XTestFakeKeyEvent(d_, code(sym), False, 0); }
  void tap(KeySym sym) {
    down(sym);
    up(sym);
  }
  // Presses the modifiers and the key, then lets go in reverse order.
  void chord(std::initializer_list<KeySym> keys) {
    for (KeySym k : keys) down(k);
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) up(*it);
    XSync(d_, False);
  }
  void sync() { XSync(d_, False); }

 private:
  Display* d_;
};

// Another X client that grabs keys on the root window and sees whether the server let it.
class OtherClient {
 public:
  OtherClient() : c_(xcb_connect(nullptr, nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~OtherClient() { xcb_disconnect(c_); }
  // True when the server granted the grab.
  bool grab(unsigned keycode, uint16_t modifiers) {
    xcb_void_cookie_t cookie =
        xcb_grab_key_checked(c_, 1, root_, modifiers, static_cast<xcb_keycode_t>(keycode),
                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    const bool granted = error == nullptr;
    free(error);
    return granted;
  }
  void ungrab(unsigned keycode, uint16_t modifiers) {
    xcb_ungrab_key(c_, static_cast<xcb_keycode_t>(keycode), root_, modifiers);
    xcb_flush(c_);
  }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

bool same(const ShortcutEvent& e, const Shortcut& s, ShortcutState state) {
  return e.shortcut == s && e.state == state;
}

TEST(GtkShortcut, PressAndReleaseOfTheGrabbedCombinationAreReported) {
  TestApp& t = TestApp::get();
  Keyboard keys;
  ASSERT_TRUE(keys.ok());
  const Shortcut s{.super = true, .shift = true, .key = "Space"};
  Result<void> registered = t.app().global_shortcuts().register_shortcut(s);
  ASSERT_TRUE(registered.ok()) << registered.error().message;

  const size_t base = t.shortcut_events().size();
  auto event = [&](size_t i) { return t.shortcut_events().at(base + i); };

  // Super + Space alone is not the combination.
  keys.chord({XK_Super_L, XK_space});
  keys.chord({XK_Super_L, XK_Shift_L, XK_space});
  ASSERT_TRUE(t.wait_shortcut_events(base + 2));
  EXPECT_TRUE(same(event(0), s, ShortcutState::Pressed));
  EXPECT_TRUE(same(event(1), s, ShortcutState::Released));

  // With Num Lock on and with Caps Lock on it still works.
  keys.tap(XK_Num_Lock);
  keys.chord({XK_Super_L, XK_Shift_L, XK_space});
  keys.tap(XK_Num_Lock);
  keys.tap(XK_Caps_Lock);
  keys.chord({XK_Super_L, XK_Shift_L, XK_space});
  keys.tap(XK_Caps_Lock);
  keys.sync();
  ASSERT_TRUE(t.wait_shortcut_events(base + 6));
  EXPECT_TRUE(same(event(2), s, ShortcutState::Pressed));
  EXPECT_TRUE(same(event(3), s, ShortcutState::Released));
  EXPECT_TRUE(same(event(4), s, ShortcutState::Pressed));
  EXPECT_TRUE(same(event(5), s, ShortcutState::Released));

  // Letting go of Shift first still ends the press.
  keys.down(XK_Super_L);
  keys.down(XK_Shift_L);
  keys.down(XK_space);
  keys.up(XK_Shift_L);
  keys.up(XK_space);
  keys.up(XK_Super_L);
  keys.sync();
  ASSERT_TRUE(t.wait_shortcut_events(base + 8));
  EXPECT_TRUE(same(event(6), s, ShortcutState::Pressed));
  EXPECT_TRUE(same(event(7), s, ShortcutState::Released));
  EXPECT_EQ(t.shortcut_events().size(), base + 8);

  ASSERT_TRUE(t.app().global_shortcuts().unregister_shortcut(s).ok());
}

TEST(GtkShortcut, AGrabAnotherProgramHoldsIsRefusedAndLeavesNothingGrabbed) {
  TestApp& t = TestApp::get();
  Keyboard keys;
  OtherClient other;
  const unsigned f12 = keys.code(XK_F12);
  const uint16_t mods = ControlMask | Mod1Mask;
  // The other program holds the combination only with Caps Lock on.
  ASSERT_TRUE(other.grab(f12, mods | LockMask));

  const Shortcut s{.control = true, .alt = true, .key = "F12"};
  Result<void> registered = t.app().global_shortcuts().register_shortcut(s);
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error().message, "Control+Alt+F12 is already taken by another program");
  // The variants the server had granted were given back.
  EXPECT_TRUE(other.grab(f12, mods));
  other.ungrab(f12, mods);
  other.ungrab(f12, mods | LockMask);
}

TEST(GtkShortcut, UnregisteringGivesTheCombinationBack) {
  TestApp& t = TestApp::get();
  Keyboard keys;
  OtherClient other;
  const unsigned k = keys.code(XK_k);
  const Shortcut s{.super = true, .alt = true, .key = "K"};
  ASSERT_TRUE(t.app().global_shortcuts().register_shortcut(s).ok());
  EXPECT_FALSE(other.grab(k, Mod4Mask | Mod1Mask));
  ASSERT_TRUE(t.app().global_shortcuts().unregister_shortcut(s).ok());
  EXPECT_TRUE(other.grab(k, Mod4Mask | Mod1Mask));
  other.ungrab(k, Mod4Mask | Mod1Mask);
}

}  // namespace
}  // namespace quillbox::shell::gtk::testing
