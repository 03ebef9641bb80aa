// The facilities of a real Linux desktop (X11 with AT-SPI): what caret tracking, text capture
// and paste-back need from other applications.
//
//   accessibility  AT-SPI over the accessibility bus (atspi_accessibility.cpp): trusted while
//                  the AT-SPI registry answers; application elements by process id; the focused
//                  element, roles, text, selection and screen rectangles of GTK-like toolkits.
//   keyboard       XTest on its own X connection (xtest_keyboard.cpp); the Command flag is the
//                  Control key here, so Cmd+V, Cmd+A and Cmd+C arrive as Ctrl+V, Ctrl+A, Ctrl+C.
//   workspace      the window manager's _NET_ACTIVE_WINDOW and _NET_WM_PID (ewmh_workspace.cpp);
//                  without a window manager, the window that holds the X input focus.
//
// Coordinates are X screen pixels with the origin at the top left, which with a scale of 1 are
// the points of the Accessibility rectangles and the shell's logical window positions.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace quillbox::platform::linux_os {

// The notices of the desktop's adapters (platform/changes.h). The AT-SPI adapter's events come
// on its connection's own thread and are noticed there; the X events of the workspace and the
// loss of the accessibility bus come through descriptors (sources) that `wait_while` watches.
// One thread waits at a time.
class DesktopChanges final : public Changes {
 public:
  DesktopChanges();
  ~DesktopChanges() override;
  DesktopChanges(const DesktopChanges&) = delete;
  DesktopChanges& operator=(const DesktopChanges&) = delete;

  uint64_t count() override { return count_.load(); }
  void wait_while(uint64_t seen) override;
  void notify() override;
  // An answer that was not a kept one: counted, and nobody is woken (what was kept is as it was).
  void asked() { count_.fetch_add(1); }

  // A descriptor to watch (poll's events; 0 watches only for a hang-up or an error).
  struct Watch {
    int fd = -1;
    short events = 0;
  };
  // A source of notices that come through a descriptor. Before each wait it is called with what
  // the last wait saw of its descriptor (poll's revents, 0 at first): it takes in what already
  // came (noticing what changed) and answers the descriptor to watch, or none.
  using Source = std::function<std::optional<Watch>(short revents)>;
  void add_source(Source source);

 private:
  std::atomic<uint64_t> count_{0};
  int wake_ = -1;  // an eventfd written at every notice
  std::mutex mutex_;
  std::vector<Source> sources_;
};

// What the workspace learns from the window system and the Accessibility adapter uses: a count
// of the moves, resizes and disappearances of the front application's windows seen so far. The
// workspace counts them when it is asked for the front application (the caret loop asks on
// every pass, before it asks for the caret), from the X events of the windows it watches.
// Also a count of the front window's drawings (X DAMAGE; a change of the front window counts as
// one), and whether they are counted at all (the X server has DAMAGE and the front window could
// be watched): a window that did not draw has not scrolled or laid out its text anew.
// A drawing that lies wholly inside the caret's place (screen pixels, set by the Accessibility
// adapter from the focused element's caret rectangle) is not counted: that is the caret
// blinking, which changes nothing of what the adapter keeps.
//
// Both adapters give their notices to `changes` (the platform's `changes`).
struct WindowEvents {
  DesktopChanges changes;
  std::atomic<uint64_t> window_moves{0};
  std::atomic<uint64_t> window_draws{0};
  std::atomic<bool> draws_counted{false};

  struct Zone {
    int64_t left = 0;
    int64_t top = 0;
    int64_t right = 0;  // exclusive
    int64_t bottom = 0;
    bool contains(int64_t x, int64_t y, int64_t width, int64_t height) const {
      return x >= left && y >= top && x + width <= right && y + height <= bottom;
    }
  };
  void set_caret_zone(std::optional<Zone> zone) {
    std::lock_guard lock(zone_mutex_);
    caret_zone_ = zone;
  }
  std::optional<Zone> caret_zone() const {
    std::lock_guard lock(zone_mutex_);
    return caret_zone_;
  }

  // The application whose accessible took the keyboard focus last and has kept it, as the
  // Accessibility adapter learns it from the focus events on the accessibility bus (none before
  // one came): for the workspace where the window manager names no active window, as while a
  // client of the Wayland compositor itself (which X11 does not see) has the focus. The answer
  // is a kept one (it changes only with the events).
  struct FocusHolder {
    int32_t pid = 0;
    std::optional<std::string> name;  // the AT-SPI application's name
  };
  using FocusSource = std::function<std::optional<FocusHolder>()>;
  void set_focus_source(FocusSource source) {
    std::lock_guard lock(focus_mutex_);
    focus_source_ = std::move(source);
  }
  std::optional<FocusHolder> focus_holder() const {
    FocusSource source;
    {
      std::lock_guard lock(focus_mutex_);
      source = focus_source_;
    }
    return source ? source() : std::nullopt;
  }

  // The top-left corner on the screen of the front application's client window, set by the
  // workspace whenever that window changes or moves: what the window-relative rectangles of
  // that application's accessibles are relative to.
  struct Origin {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;  // the client window's size
    int64_t height = 0;
    bool operator==(const Origin&) const = default;
  };
  void set_client_origin(std::optional<Origin> origin) {
    std::lock_guard lock(zone_mutex_);
    client_origin_ = origin;
  }
  std::optional<Origin> client_origin() const {
    std::lock_guard lock(zone_mutex_);
    return client_origin_;
  }

 private:
  mutable std::mutex zone_mutex_;
  std::optional<Zone> caret_zone_;
  mutable std::mutex focus_mutex_;
  FocusSource focus_source_;
  std::optional<Origin> client_origin_;
};

// AT-SPI as the Accessibility facility.
//
// Trust: the accessibility bus can be reached (its address comes from the session bus's
// org.a11y.Bus, which starts the bus when needed) and the AT-SPI registry on it answers. The
// answer is kept for a second; a lost bus is looked for again at most every two seconds.
// There is no permission to ask for, so `prompt` shows nothing.
//
// Elements: create_application(pid) answers an element at once; the process's AT-SPI
// application is looked up (registry children, their D-Bus process ids) at the first request.
// Attributes of the application element: "AXFocusedUIElement" (of the accessibles with the
// focused state, the deepest with the Text interface: the one found last if it still has it,
// else found through the application's Collection interface, else by a walk of its shown
// accessibles bounded in depth, count and time), "AXFrontmost" (one of its windows is active),
// "AXRole" ("AXApplication"), "AXTitle".
// Attributes of other elements: "AXRole" and "AXSubrole" (AT-SPI roles and states mapped to the
// Mac's names: single-line text and entries "AXTextField", multi-line and other editable text
// "AXTextArea", password text "AXTextField" with subrole "AXSecureTextField", terminals "AXGroup"
// with no editable ancestor, since the Control keys of copy and paste act on the program in them),
// "AXValue", "AXSelectedText", "AXSelectedTextRange" (the first selection, else the caret as a
// range of length 0), "AXPosition", "AXSize", "AXEditableAncestor" (the element itself when it
// is editable), and the parameterised "AXBoundsForRange". Ranges are in UTF-16 units; AT-SPI
// counts characters, and the adapter converts through the element's text. Password text is
// never read: its value, selection and bounds answer `attribute_unsupported`.
// "AXValueIsWholeText" (false when an ancestor is editable: a paragraph of a document). The text
// of an accessible whose own text holds embedded objects (U+FFFC) is its children's text
// (atspi_text.h), and its ranges and rectangles are in that text. Rectangles are screen
// rectangles: where an application answers none in screen coordinates (GTK 4), its
// window-relative ones placed on its client window (`WindowEvents::client_origin`). Text markers
// do not exist here (`attribute_unsupported`, `parameterized_attribute_unsupported`, no
// end-marker function); the one settable attribute of an element is "AXSelectedTextRange" (its
// text's selection).
//
// Time: every D-Bus call waits at most the element's messaging timeout (0.8 s unless set; the
// timeout is shared by an application element and the elements read from it), and a request
// that needs several calls stops at the first one that fails, so an application that does not
// answer costs one timeout per request. Calls are made on the adapter's own connection; any
// thread may call at once and nothing waits on a lock during a call.
std::shared_ptr<ax::Accessibility> make_atspi_accessibility();
// The same, dropping the rectangles it keeps whenever `windows` counts a move of the front
// application's window.
std::shared_ptr<ax::Accessibility> make_atspi_accessibility(std::shared_ptr<WindowEvents> windows);

// XTest key events on an X connection of its own (opened at the first event source; null
// sources while no display can be opened). Virtual keys are the Mac's ANSI positions: each is
// sent as the key that types its letter or digit in the current layout, else as the key at that
// position. The Command and Control flags press Control, Shift presses Shift and Option presses
// Alt around the key: a key-down presses them before the key, a key-up releases them after it.
std::shared_ptr<Keyboard> make_xtest_keyboard();

// The workspace from the window manager's hints (EWMH) on an X connection of its own. The front
// application is the process (_NET_WM_PID) of the window manager's _NET_ACTIVE_WINDOW; without
// a window manager, of the top-level window that holds the input focus. Where the manager names
// no active window, it is the focus holder of `events` (above), when there is one: an
// application of the Wayland compositor's own, which has no X window. Such an application is
// not activated from here (activate_with_options answers false) and is not on this screen
// (on_this_screen is false): AT-SPI gives its positions relative to its window, whose place
// only the compositor knows, and XTest keys do not reach it. Its bundle identifier
// stands in for the Mac's: the class part of WM_CLASS; its name is the same class, else the
// window's _NET_WM_NAME or WM_NAME. activate_with_options asks the window manager with a
// _NET_ACTIVE_WINDOW message (source indication 2); without one it raises the window and gives
// it the input focus. is_terminated: the process is gone (or only a zombie is left).
std::shared_ptr<Workspace> make_ewmh_workspace();
// The same, counting the front window's moves in `events`.
std::shared_ptr<Workspace> make_ewmh_workspace(std::shared_ptr<WindowEvents> events);

// make_linux_platform() with the three adapters above in place of the unavailable ones, and
// `clipboard` (e.g. make_gtk_clipboard()) in place of the unavailable clipboard when it is set.
Platform make_linux_desktop_platform(std::shared_ptr<Clipboard> clipboard);

}  // namespace quillbox::platform::linux_os
