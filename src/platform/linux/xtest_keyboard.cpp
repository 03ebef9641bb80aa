// Synthetic keys through the XTest extension (see desktop_platform.h).
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/desktop_platform.h"

namespace quillbox::platform::linux_os {

namespace {

// A Mac virtual key (ANSI position) with the key symbol it types on a US layout and the evdev
// key code of the same position (X key codes are evdev codes + 8).
struct KeyName {
  VirtualKey mac;
  KeySym symbol;
  unsigned evdev;
};

constexpr std::array<KeyName, 36> kKeys = {{
    {0x00, XK_a, 30}, {0x01, XK_s, 31}, {0x02, XK_d, 32}, {0x03, XK_f, 33}, {0x04, XK_h, 35},
    {0x05, XK_g, 34}, {0x06, XK_z, 44}, {0x07, XK_x, 45}, {0x08, XK_c, 46}, {0x09, XK_v, 47},
    {0x0B, XK_b, 48}, {0x0C, XK_q, 16}, {0x0D, XK_w, 17}, {0x0E, XK_e, 18}, {0x0F, XK_r, 19},
    {0x10, XK_y, 21}, {0x11, XK_t, 20}, {0x12, XK_1, 2},  {0x13, XK_2, 3},  {0x14, XK_3, 4},
    {0x15, XK_4, 5},  {0x16, XK_6, 7},  {0x17, XK_5, 6},  {0x19, XK_9, 10}, {0x1A, XK_7, 8},
    {0x1C, XK_8, 9},  {0x1D, XK_0, 11}, {0x1F, XK_o, 24}, {0x20, XK_u, 22}, {0x22, XK_i, 23},
    {0x23, XK_p, 25}, {0x25, XK_l, 38}, {0x26, XK_j, 36}, {0x28, XK_k, 37}, {0x2D, XK_n, 49},
    {0x2E, XK_m, 50},
}};

const KeyName* find_key(VirtualKey key) {
  for (const KeyName& k : kKeys) {
    if (k.mac == key) return &k;
  }
  return nullptr;
}

// The event source: it only says that the display could be opened.
class XTestEventSource final : public EventSource {
 public:
  using EventSource::EventSource;
};

class XTestKeyboard final : public Keyboard {
 public:
  ~XTestKeyboard() override {
    if (display_ != nullptr) {
      release_modifiers();
      XCloseDisplay(display_);
    }
  }

  std::shared_ptr<EventSource> create_event_source(EventSourceState state) override {
    std::lock_guard lock(mutex_);
    if (!open()) return nullptr;
    return std::make_shared<XTestEventSource>(state);
  }

  std::shared_ptr<KeyEvent> create_keyboard_event(const std::shared_ptr<EventSource>& source,
                                                  VirtualKey key, bool key_down) override {
    if (find_key(key) == nullptr) return nullptr;
    const EventSourceState state = source ? source->state() : EventSourceState::hid_system;
    return std::make_shared<KeyEvent>(state, key, key_down);
  }

  void post(EventTap /*tap*/, const std::shared_ptr<KeyEvent>& event) override {
    if (!event) return;
    std::lock_guard lock(mutex_);
    if (!open()) return;
    const std::optional<KeyCode> code = keycode(event->key());
    if (!code) return;
    const EventFlags flags = event->flags();
    std::vector<KeyCode> wanted;
    const auto want = [&](EventFlags mask, KeySym symbol) {
      if ((flags & mask) == 0) return;
      if (const KeyCode c = XKeysymToKeycode(display_, symbol); c != 0) {
        if (std::find(wanted.begin(), wanted.end(), c) == wanted.end()) wanted.push_back(c);
      }
    };
    // The Command key of the Mac is the Control key of this desktop's shortcuts.
    want(kEventFlagCommand, XK_Control_L);
    want(kEventFlagControl, XK_Control_L);
    want(kEventFlagShift, XK_Shift_L);
    want(kEventFlagOption, XK_Alt_L);
    if (event->key_down()) {
      for (KeyCode c : wanted) press(c);
      XTestFakeKeyEvent(display_, *code, True, CurrentTime);
    } else {
      XTestFakeKeyEvent(display_, *code, False, CurrentTime);
      release_modifiers();
    }
    XSync(display_, False);
  }

 private:
  // The display, opened at first need; false when there is none or it lacks XTest.
  bool open() {
    if (display_ != nullptr) return true;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
      XCloseDisplay(display);
      return false;
    }
    display_ = display;
    return true;
  }

  // The key that types the key's letter or digit now, else the key at its position.
  std::optional<KeyCode> keycode(VirtualKey key) const {
    const KeyName* name = find_key(key);
    if (name == nullptr) return std::nullopt;
    if (const KeyCode c = XKeysymToKeycode(display_, name->symbol); c != 0) return c;
    int min_code = 0;
    int max_code = 0;
    XDisplayKeycodes(display_, &min_code, &max_code);
    const auto code = static_cast<int>(name->evdev + 8);
    if (code < min_code || code > max_code) return std::nullopt;
    return static_cast<KeyCode>(code);
  }

  void press(KeyCode c) {
    if (std::find(held_.begin(), held_.end(), c) != held_.end()) return;
    XTestFakeKeyEvent(display_, c, True, CurrentTime);
    held_.push_back(c);
  }

  void release_modifiers() {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
      XTestFakeKeyEvent(display_, *it, False, CurrentTime);
    }
    held_.clear();
    XSync(display_, False);
  }

  std::mutex mutex_;
  Display* display_ = nullptr;
  std::vector<KeyCode> held_;  // modifier keys this keyboard holds down
};

}  // namespace

std::shared_ptr<Keyboard> make_xtest_keyboard() { return std::make_shared<XTestKeyboard>(); }

}  // namespace quillbox::platform::linux_os
