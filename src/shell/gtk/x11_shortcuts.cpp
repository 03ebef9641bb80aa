/*
 * Turns Shortcut records into passive key grabs on the X root window and reports their key events
 * to a handler. grab() maps the key name to a keysym and then a keycode, grabs it with the
 * shortcut's modifiers in each Caps Lock and Num Lock variant, and remembers it in grabs_ only if
 * the server granted every variant; ungrab() releases and forgets one. A GDK event filter,
 * installed by the constructor and removed by the destructor, matches the root window's key events
 * against grabs_, swallows them, and turns a held key into one Pressed and one Released call.
 */
#include "shell/gtk/x11_shortcuts.h"

#include <algorithm>
#include <optional>
#include <string>

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

namespace quillbox::shell::gtk {

namespace {

constexpr unsigned kSuperMask = Mod4Mask;
constexpr unsigned kAltMask = Mod1Mask;
constexpr unsigned kModifierMasks = ShiftMask | ControlMask | kAltMask | kSuperMask;

// Letters map to the lowercase keysym in either case, so "Q" and "q" both give XK_a + 16 = XK_q;
// digits map onto XK_0…XK_9, and a lone "F" is the letter f.
std::optional<KeySym> keysym_for(const std::string& key) {
  if (key == "Space") return XK_space;
  if (key.size() == 1) {
    const char c = key[0];
    if (c >= 'A' && c <= 'Z') return static_cast<KeySym>(XK_a + (c - 'A'));
    if (c >= 'a' && c <= 'z') return static_cast<KeySym>(XK_a + (c - 'a'));
    if (c >= '0' && c <= '9') return static_cast<KeySym>(XK_0 + (c - '0'));
  }
  // Two or three characters after an F are taken only as F1 to F24: "F12" gives XK_F1 + 11, while
  // "F0", "F25" or "Fx" give nothing and never reach X's name table.
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F') {
    int n = 0;
    for (size_t i = 1; i < key.size(); ++i) {
      if (key[i] < '0' || key[i] > '9') return std::nullopt;
      n = n * 10 + (key[i] - '0');
    }
    if (n >= 1 && n <= 24) return static_cast<KeySym>(XK_F1 + (n - 1));
    return std::nullopt;
  }
  const KeySym named = XStringToKeysym(key.c_str());  // X's own names: "Return", "Tab", …
  if (named == NoSymbol) return std::nullopt;
  return named;
}

unsigned modifiers_of(const Shortcut& s) {
  unsigned m = 0;
  if (s.super) m |= kSuperMask;
  if (s.shift) m |= ShiftMask;
  if (s.control) m |= ControlMask;
  if (s.alt) m |= kAltMask;
  return m;
}

// The modifier mask that Num Lock sets on this server (Mod2 on most keyboards).
unsigned num_lock_mask(Display* display) {
  // Mod2 is kept when the server gives no modifier map or has no Num Lock key; otherwise the map's
  // eight rows of max_keypermod keycodes are searched, and the last row holding Num Lock decides
  // the mask.
  unsigned mask = Mod2Mask;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return mask;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  if (num_lock != 0) {
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[mod * map->max_keypermod + k] == num_lock) {
          mask = 1u << mod;
        }
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

std::unique_ptr<X11Shortcuts> X11Shortcuts::create(GdkDisplay* display, Handler handler) {
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return std::unique_ptr<X11Shortcuts>(new X11Shortcuts(display, std::move(handler)));
}

X11Shortcuts::X11Shortcuts(GdkDisplay* display, Handler handler)
    : display_(display), handler_(std::move(handler)) {
  // A filter on a null window sees the events of every window, among them the key events of the
  // root window that the grabs produce.
  gdk_window_add_filter(nullptr, filter, this);
}

X11Shortcuts::~X11Shortcuts() {
  gdk_window_remove_filter(nullptr, filter, this);
  // Any grab still held is released; XFlush sends the ungrabs without waiting for an answer.
  for (const Grab& g : grabs_) ungrab_keys(g);
  XFlush(gdk_x11_display_get_xdisplay(display_));
}

std::vector<unsigned> X11Shortcuts::lock_combinations() const {
  const unsigned num = num_lock_mask(gdk_x11_display_get_xdisplay(display_));
  // With Num Lock on Mod2 this gives {0, 0x02, 0x10, 0x12}, each of which is ORed onto the
  // shortcut's own modifiers.
  return {0u, static_cast<unsigned>(LockMask), num, static_cast<unsigned>(LockMask) | num};
}

void X11Shortcuts::ungrab_keys(const Grab& grab) {
  Display* x = gdk_x11_display_get_xdisplay(display_);
  const ::Window root = DefaultRootWindow(x);
  // A variant the server never granted makes XUngrabKey fail; the trap discards those errors.
  gdk_x11_display_error_trap_push(display_);
  for (unsigned extra : lock_combinations()) {
    XUngrabKey(x, static_cast<int>(grab.keycode), grab.modifiers | extra, root);
  }
  gdk_x11_display_error_trap_pop_ignored(display_);
}

Result<void> X11Shortcuts::grab(const Shortcut& shortcut) {
  const std::optional<KeySym> sym = keysym_for(shortcut.key);
  if (!sym) return make_error("the key `" + shortcut.key + "` has no X11 key symbol");
  Display* x = gdk_x11_display_get_xdisplay(display_);
  const KeyCode keycode = XKeysymToKeycode(x, *sym);
  if (keycode == 0) return make_error("the keyboard has no key `" + shortcut.key + "`");
  // The record is built before grabbing so that a partial failure can be undone with
  // ungrab_keys().
  Grab g{shortcut, keycode, modifiers_of(shortcut), false};

  const ::Window root = DefaultRootWindow(x);
  gdk_x11_display_error_trap_push(display_);
  for (unsigned extra : lock_combinations()) {
    XGrabKey(x, keycode, g.modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  }
  const int error = gdk_x11_display_error_trap_pop(display_);  // waits for the server's answer
  // The trap reports one error for the four XGrabKey calls, so any refused variant fails the whole
  // shortcut; XSync waits until the server has applied the ungrabs before the error is returned.
  if (error != 0) {
    ungrab_keys(g);  // the combinations that were granted
    XSync(x, False);
    if (error == BadAccess) {
      return make_error(shortcut.to_string() + " is already taken by another program");
    }
    return make_error("the X server refused to grab " + shortcut.to_string() + " (X error " +
                      std::to_string(error) + ")");
  }
  // Only a shortcut whose four variants were all granted is recorded.
  grabs_.push_back(g);
  return ok();
}

Result<void> X11Shortcuts::ungrab(const Shortcut& shortcut) {
  auto it = std::find_if(grabs_.begin(), grabs_.end(),
                         [&](const Grab& g) { return g.shortcut == shortcut; });
  if (it == grabs_.end()) return make_error(shortcut.to_string() + " is not grabbed");
  ungrab_keys(*it);
  XSync(gdk_x11_display_get_xdisplay(display_), False);  // free for others once this answers
  grabs_.erase(it);
  return ok();
}

GdkFilterReturn X11Shortcuts::filter(GdkXEvent* xevent, GdkEvent* /*event*/, gpointer self) {
  auto* s = static_cast<X11Shortcuts*>(self);
  auto* e = static_cast<XEvent*>(xevent);
  if (e->type != KeyPress && e->type != KeyRelease) return GDK_FILTER_CONTINUE;
  Display* x = gdk_x11_display_get_xdisplay(s->display_);
  if (e->xkey.display != x || e->xkey.window != DefaultRootWindow(x)) {
    return GDK_FILTER_CONTINUE;
  }
  // Only Shift, Control, Alt and Super are compared, so the lock bits drop out: a state of Control
  // | Mod2 with Num Lock on gives Control.
  const unsigned held = e->xkey.state & kModifierMasks;
  for (Grab& g : s->grabs_) {
    if (g.keycode != e->xkey.keycode) continue;
    if (e->type == KeyPress) {
      // Once the key is down, every further press of that keycode is swallowed whatever modifiers
      // are held.
      if (g.down) return GDK_FILTER_REMOVE;  // a repeat of the held key
      // Another grab on the same keycode may want this modifier set, so the search goes on.
      if (held != g.modifiers) continue;
      g.down = true;
      // The shortcut is copied before the handler runs, because a handler that grabs or ungrabs
      // can reallocate grabs_ and leave `g` dangling.
      const Shortcut pressed = g.shortcut;
      if (s->handler_) s->handler_(pressed, ShortcutState::Pressed);
      return GDK_FILTER_REMOVE;
    }
    if (!g.down) continue;
    // Without detectable auto-repeat a held key sends release and press pairs with one time.
    if (XEventsQueued(x, QueuedAfterReading) > 0) {
      XEvent next;
      XPeekEvent(x, &next);
      if (next.type == KeyPress && next.xkey.keycode == e->xkey.keycode &&
          next.xkey.time == e->xkey.time) {
        return GDK_FILTER_REMOVE;
      }
    }
    g.down = false;
    const Shortcut released = g.shortcut;
    if (s->handler_) s->handler_(released, ShortcutState::Released);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace quillbox::shell::gtk
