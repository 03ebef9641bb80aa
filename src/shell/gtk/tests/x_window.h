// What the window tests use to look at windows from outside, through a connection of their own
// to the X server: properties, map state, geometry, the focus, and the requests a window
// manager or a pager sends; and the window settings of a bubble.
#pragma once

#include <gtk/gtk.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/tests/gtk_test_app.h"

// Last: the X11 headers define macros (None, Status, …) that clash with ordinary names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace quillbox::shell::gtk::testing {

inline bool g_redirect_refused = false;
inline int note_refusal(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess) g_redirect_refused = true;
  return 0;
}

// A connection of the test's own to the X server.
class X {
 public:
  X() : d_(XOpenDisplay(nullptr)) {}
  ~X() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  Display* get() const { return d_; }

  // True while some client (a window manager) redirects the root window's children.
  bool managed() const {
    g_redirect_refused = false;
    XErrorHandler old = XSetErrorHandler(note_refusal);
    XSelectInput(d_, DefaultRootWindow(d_), SubstructureRedirectMask);
    XSync(d_, False);
    XSelectInput(d_, DefaultRootWindow(d_), NoEventMask);
    XSync(d_, False);
    XSetErrorHandler(old);
    return g_redirect_refused;
  }

  std::vector<std::string> atoms(::Window w, const char* property) const {
    std::vector<std::string> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 1024, False, XA_ATOM, &type,
                           &format, &count, &after, &data) != Success ||
        data == nullptr) {
      return out;
    }
    auto* list = reinterpret_cast<Atom*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      char* name = XGetAtomName(d_, list[i]);
      out.emplace_back(name);
      XFree(name);
    }
    XFree(data);
    return out;
  }

  std::vector<long> cardinals(::Window w, const char* property) const {
    std::vector<long> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, w, XInternAtom(d_, property, False), 0, 64, False, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success ||
        data == nullptr) {
      return out;
    }
    auto* list = reinterpret_cast<long*>(data);
    out.assign(list, list + count);
    XFree(data);
    return out;
  }

  int map_state(::Window w) const {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0) return -1;
    return a.map_state;
  }

  // Whether no window manager may manage it.
  bool override_redirect(::Window w) const {
    XWindowAttributes a{};
    return XGetWindowAttributes(d_, w, &a) != 0 && a.override_redirect;
  }

  int depth(::Window w) const {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0) return -1;
    return a.depth;
  }

  std::pair<int, int> root_position(::Window w) const {
    int x = 0;
    int y = 0;
    ::Window child = 0;
    XTranslateCoordinates(d_, w, DefaultRootWindow(d_), 0, 0, &x, &y, &child);
    return {x, y};
  }

  std::pair<int, int> size(::Window w) const {
    XWindowAttributes a{};
    if (XGetWindowAttributes(d_, w, &a) == 0) return {-1, -1};
    return {a.width, a.height};
  }

  ::Window focus() const {
    ::Window w = 0;
    int revert = 0;
    XGetInputFocus(d_, &w, &revert);
    return w;
  }

  // What a pager or task list sends to close a window; the manager turns it into the window's
  // own close request (WM_DELETE_WINDOW).
  void request_close(::Window w) const {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // from a pager
    XSendEvent(d_, DefaultRootWindow(d_), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &e);
    XSync(d_, False);
  }

  // True while another client holds the pointer (as the program does during a window move it
  // carries out itself): a grab of this connection's own is refused then. One that succeeds is
  // given up at once.
  bool pointer_grabbed() const {
    const int status = XGrabPointer(d_, DefaultRootWindow(d_), False, 0, GrabModeAsync,
                                    GrabModeAsync, 0, 0, CurrentTime);
    if (status == GrabSuccess) XUngrabPointer(d_, CurrentTime);
    XSync(d_, False);
    return status == AlreadyGrabbed;
  }

  // A move from outside the program, as a drag by the user or the manager's placement makes.
  void move_from_outside(::Window w, int x, int y) const {
    XMoveWindow(d_, w, x, y);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

inline bool has(const std::vector<std::string>& list, const char* name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

inline ::Window xid_of(TestApp& t, const std::string& label) {
  ::Window xid = 0;
  t.on_main([&](GtkBackend& b) {
    GtkWidget* w = b.window_widget(label);
    if (w != nullptr && gtk_widget_get_realized(w))
      xid = gdk_x11_window_get_xid(gtk_widget_get_window(w));
  });
  return xid;
}

// Lets the main thread handle every X event the server sent it before the call, and the events
// that handling brings about, and waits until the server has carried out what it asked in turn.
//
// Each round begins with a round trip. A look at the connection sees only what has already come
// in, and the server may not have written all the events it made before the call: it keeps back
// what a client has no room for yet, and what is due to a client whose own requests still wait
// to be served. The reply to a round trip comes after all of them, so once it is in, they are
// all in hand, and the round handles them. What the main thread asks while
// handling them (the end of a window move gives the pointer back) brings events of its own: the
// rounds go on until a round trip brings in nothing new, so the last thing done is a round trip
// after the last request.
inline void settle(TestApp& t) {
  t.on_main([](GtkBackend&) {
    GdkDisplay* display = gdk_display_get_default();
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    constexpr int kMaxRounds = 16;  // a few are enough; each is a round trip
    for (int round = 0; round < kMaxRounds; ++round) {
      gdk_display_sync(display);
      if (round > 0 && XEventsQueued(xdisplay, QueuedAlready) == 0) break;
      while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    }
  });
}

inline WindowConfig bubble_like(const std::string& label, const std::string& page) {
  WindowConfig c = window(label, page);
  c.inner_size = LogicalSize{14, 14};
  c.resizable = false;
  c.transparent = true;
  c.decorations = false;
  c.always_on_top = true;
  c.shadow = false;
  c.focused = false;
  c.focusable = false;
  c.visible_on_all_workspaces = true;
  c.accept_first_mouse = true;
  return c;
}

}  // namespace quillbox::shell::gtk::testing
