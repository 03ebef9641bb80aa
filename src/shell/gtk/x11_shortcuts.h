// Global shortcuts on X11: a passive key grab on the root window for each registered
// combination.
//
// Super is Mod4, Alt is Mod1. Each combination is grabbed four times, with and without the
// Caps Lock and Num Lock masks, so that it works whichever of the two is on. A grab another
// program already holds is refused by the X server (BadAccess); the registration then fails
// and nothing of it stays grabbed. A key held down reports one press and one release: the
// repeats of an auto-repeating key are not reported.
#pragma once

#include <gdk/gdk.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

namespace quillbox::shell::gtk {

class X11Shortcuts {
 public:
  using Handler = std::function<void(const Shortcut&, ShortcutState)>;

  // Null when `display` is not an X11 display.
  static std::unique_ptr<X11Shortcuts> create(GdkDisplay* display, Handler handler);
  ~X11Shortcuts();
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  Result<void> grab(const Shortcut& shortcut);
  Result<void> ungrab(const Shortcut& shortcut);

 private:
  struct Grab {
    Shortcut shortcut;
    unsigned keycode = 0;
    unsigned modifiers = 0;
    bool down = false;
  };

  X11Shortcuts(GdkDisplay* display, Handler handler);
  std::vector<unsigned> lock_combinations() const;
  void ungrab_keys(const Grab& grab);
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent* event, gpointer self);

  GdkDisplay* display_;
  Handler handler_;
  std::vector<Grab> grabs_;
};

}  // namespace quillbox::shell::gtk
