// The workspace from the window manager's hints (see desktop_platform.h), over XCB: every
// request's error comes back with its reply, so a window that vanished between two requests
// is an answer like any other and never reaches a process-wide error handler.
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/desktop_platform.h"

namespace quillbox::platform::linux_os {

namespace {

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <class T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// Whether a process has ended: gone, or only its zombie is left.
bool process_gone(int32_t pid) {
  if (pid <= 0) return true;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;  // no /proc: the signal test answered
  const std::size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

struct WindowInfo {
  xcb_window_t window = XCB_NONE;
  int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
};

class X11 {
 public:
  explicit X11(std::shared_ptr<WindowEvents> events) : events_(std::move(events)) {}
  ~X11() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }

  // Runs `fn` with the connection under the lock; false when no display can be reached. Events
  // that came with the replies are taken in before the lock is let go, so that a wait for
  // changes, which watches the connection's descriptor, never sleeps over one. Unless `fn` only
  // read what is kept (`kept_answer`), the answer counts as one that was not kept.
  template <class F>
  bool with(F&& fn) {
    std::lock_guard lock(mutex_);
    kept_answer_ = false;
    if (!open()) {
      asked();
      return false;
    }
    fn();
    drain();
    if (!kept_answer_) asked();
    return true;
  }

  // For a wait for changes: the events that came are taken in, then the descriptor to watch
  // for more; none while there is no connection (a lost display is noticed once).
  std::optional<DesktopChanges::Watch> watch_for_changes() {
    std::lock_guard lock(mutex_);
    if (connection_ == nullptr) return std::nullopt;
    if (xcb_connection_has_error(connection_) != 0) {
      if (!lost_noticed_) notice();
      lost_noticed_ = true;
      return std::nullopt;
    }
    drain();
    return DesktopChanges::Watch{xcb_get_file_descriptor(connection_), POLLIN};
  }

  // --- under the lock ---

  std::optional<std::vector<uint32_t>> cardinals(xcb_window_t window, xcb_atom_t property,
                                                 xcb_atom_t type, uint32_t max = 1024) {
    auto reply = own(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, max), nullptr));
    if (!reply || reply->format != 32 || reply->type != type) return std::nullopt;
    const auto* data = static_cast<const uint32_t*>(xcb_get_property_value(reply.get()));
    const int n = xcb_get_property_value_length(reply.get()) / 4;
    return std::vector<uint32_t>(data, data + n);
  }

  std::optional<uint32_t> cardinal(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto values = cardinals(window, property, type, 1);
    if (!values || values->empty()) return std::nullopt;
    return values->front();
  }

  std::optional<std::string> text(xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    auto reply = own(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, 4096), nullptr));
    if (!reply || reply->format != 8 || reply->type != type) return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
  }

  // A window manager runs: the root names a check window that names itself. The answer is kept
  // until the root's property changes or the check window goes away.
  bool window_manager() {
    drain();
    if (window_manager_) return *window_manager_;
    asked();
    window_manager_ = false;
    const std::optional<uint32_t> check = cardinal(root_, supporting_wm_check_, XCB_ATOM_WINDOW);
    if (!check || *check == XCB_NONE) return false;
    watch(*check, XCB_EVENT_MASK_STRUCTURE_NOTIFY);
    const std::optional<uint32_t> self = cardinal(*check, supporting_wm_check_, XCB_ATOM_WINDOW);
    window_manager_ = self && *self == *check;
    wm_check_window_ = *check;
    return *window_manager_;
  }

  std::optional<WindowInfo> describe(xcb_window_t window) {
    const std::optional<uint32_t> pid = cardinal(window, wm_pid_, XCB_ATOM_CARDINAL);
    if (!pid || *pid == 0) return std::nullopt;
    WindowInfo info;
    info.window = window;
    info.pid = static_cast<int32_t>(*pid);
    if (std::optional<std::string> wm_class = text(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
      // Two NUL-terminated parts: the instance, then the class.
      const std::size_t split = wm_class->find('\0');
      if (split != std::string::npos) {
        std::string cls = wm_class->substr(split + 1);
        if (const std::size_t end = cls.find('\0'); end != std::string::npos) cls.resize(end);
        if (!cls.empty()) info.bundle_id = cls;
      }
    }
    info.name = info.bundle_id;
    if (!info.name) info.name = text(window, net_wm_name_, utf8_string_);
    if (!info.name) info.name = text(window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
    if (info.name && info.name->empty()) info.name.reset();
    return info;
  }

  // The window itself or the nearest ancestor below the root that has a process id.
  std::optional<WindowInfo> client_at_or_above(xcb_window_t window) {
    for (int depth = 0; depth < 32 && window != XCB_NONE && window != root_; ++depth) {
      if (std::optional<WindowInfo> info = describe(window)) return info;
      auto tree =
          own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
      if (!tree) return std::nullopt;
      window = tree->parent;
    }
    return std::nullopt;
  }

  // The front application's window. With a window manager it is learnt from the root's
  // _NET_ACTIVE_WINDOW when that changes (property-change events) and kept in between, together
  // with what was read of the window, until the window changes or goes away. Without one, the
  // input focus is asked each time (no event tells of its changes), and what was read of the
  // window it names is kept the same way.
  //
  // With a window manager a call that finds nothing changed makes no request: it reads the
  // events the X server has sent so far (a move, a drawing of the front window), which the
  // server sends to every client that watches at once, as it carries out the request that
  // caused them.
  std::optional<WindowInfo> front() {
    const bool managed = window_manager();
    xcb_window_t window = XCB_NONE;
    if (managed) {
      if (front_known_) {
        kept_answer_ = true;
        return front_;
      }
      changed_since_read_ = false;
      const std::optional<uint32_t> active = cardinal(root_, active_window_, XCB_ATOM_WINDOW);
      if (active) window = *active;
    } else {
      auto focus =
          own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
      if (focus && focus->focus != XCB_INPUT_FOCUS_POINTER_ROOT) window = focus->focus;
      drain();
      if (front_known_ && window == front_source_) return front_;
      changed_since_read_ = false;
    }
    front_source_ = window;
    front_ = std::nullopt;
    if (window != XCB_NONE) {
      // Watched before it is read, so that a change made while it is read is seen.
      front_ = watched_client_at_or_above(window);
    } else {
      count_draws(XCB_NONE);
    }
    drain();
    // A change seen while the window was read leaves nothing kept: the next call reads again.
    front_known_ = !changed_since_read_;
    return front_;
  }

  // After front(): a window manager runs and names no active window.
  bool no_active_window() const {
    return window_manager_.value_or(false) && front_source_ == XCB_NONE;
  }

  // Polls the X connection's events without waiting and applies them to what is kept.
  void drain() {
    while (xcb_generic_event_t* raw = xcb_poll_for_event(connection_)) {
      const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event(raw, &std::free);
      switch (event->response_type & 0x7F) {
        case XCB_PROPERTY_NOTIFY: {
          const auto* e = reinterpret_cast<const xcb_property_notify_event_t*>(raw);
          if (e->window == root_) {
            if (e->atom == active_window_) forget_front();
            if (e->atom == supporting_wm_check_) forget_window_manager();
          } else if (is_front_window(e->window)) {
            forget_front();
          }
          break;
        }
        case XCB_CONFIGURE_NOTIFY: {
          const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(raw);
          if (is_front_window(e->window)) moved();
          break;
        }
        case XCB_REPARENT_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_DESTROY_NOTIFY: {
          // All three carry the window at the same place.
          const auto* e = reinterpret_cast<const xcb_unmap_notify_event_t*>(raw);
          if (e->window == wm_check_window_) forget_window_manager();
          if (is_front_window(e->window)) {
            forget_front();
            moved();
          }
          break;
        }
        default:
          if (damage_event_ != 0 && (event->response_type & 0x7F) == damage_event_) {
            const auto* e = reinterpret_cast<const xcb_damage_notify_event_t*>(raw);
            // Every rectangle drawn is reported; those inside the caret's place are its blinks.
            if (e->damage == damage_ && !inside_caret_zone(e->area)) drew();
          }
          break;  // errors of requests on windows that went away, and other events
      }
    }
  }

  // The managed windows: the window manager's client list, else the root's children (and their
  // children, where a window manager without a client list reparented them).
  std::vector<xcb_window_t> top_levels() {
    if (window_manager()) {
      if (auto list = cardinals(root_, client_list_, XCB_ATOM_WINDOW)) return *list;
    }
    std::vector<xcb_window_t> windows;
    auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr));
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int n = xcb_query_tree_children_length(tree.get());
    windows.assign(children, children + n);
    for (int i = 0; i < n && windows.size() < 4096; ++i) {
      auto sub =
          own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, children[i]), nullptr));
      if (!sub) continue;
      const xcb_window_t* grand = xcb_query_tree_children(sub.get());
      windows.insert(windows.end(), grand, grand + xcb_query_tree_children_length(sub.get()));
    }
    return windows;
  }

  // The application of process `pid` as the front window shows it, when it is in front.
  std::optional<WindowInfo> front_of(int32_t pid) {
    std::optional<WindowInfo> now = front();
    if (now && now->pid == pid) return now;
    return std::nullopt;
  }

  std::optional<WindowInfo> find(int32_t pid) {
    std::optional<WindowInfo> first;
    for (xcb_window_t window : top_levels()) {
      const std::optional<uint32_t> p = cardinal(window, wm_pid_, XCB_ATOM_CARDINAL);
      if (!p || static_cast<int32_t>(*p) != pid) continue;
      std::optional<WindowInfo> info = describe(window);
      if (!info) continue;
      // Prefer a window that is shown.
      auto attributes = own(xcb_get_window_attributes_reply(
          connection_, xcb_get_window_attributes(connection_, window), nullptr));
      if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) return info;
      if (!first) first = info;
    }
    return first;
  }

  bool activate(const WindowInfo& info) {
    if (window_manager()) {
      xcb_client_message_event_t event{};
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 32;
      event.window = info.window;
      event.type = active_window_;
      event.data.data32[0] = 2;  // the request comes from a pager, not from an application
      event.data.data32[1] = XCB_CURRENT_TIME;
      event.data.data32[2] = XCB_NONE;
      xcb_void_cookie_t cookie = xcb_send_event_checked(
          connection_, 0, root_,
          XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
          reinterpret_cast<const char*>(&event));
      return own(xcb_request_check(connection_, cookie)) == nullptr;
    }
    auto attributes = own(xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, info.window), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) return false;
    const uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_void_cookie_t raise = xcb_configure_window_checked(connection_, info.window,
                                                           XCB_CONFIG_WINDOW_STACK_MODE, &above);
    xcb_void_cookie_t focus = xcb_set_input_focus_checked(connection_, XCB_INPUT_FOCUS_PARENT,
                                                          info.window, XCB_CURRENT_TIME);
    const bool raised = own(xcb_request_check(connection_, raise)) == nullptr;
    const bool focused = own(xcb_request_check(connection_, focus)) == nullptr;
    return raised && focused;
  }

 private:
  bool open() {
    if (connection_ != nullptr && xcb_connection_has_error(connection_) == 0) return true;
    if (connection_ != nullptr) xcb_disconnect(connection_);
    connection_ = nullptr;
    lost_noticed_ = false;
    int screen_number = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(c) != 0) {
      xcb_disconnect(c);
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem == 0) {
      xcb_disconnect(c);
      return false;
    }
    connection_ = c;
    root_ = it.data->root;
    front_known_ = false;
    window_manager_.reset();
    watched_.clear();
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    active_window_ = atom("_NET_ACTIVE_WINDOW");
    supporting_wm_check_ = atom("_NET_SUPPORTING_WM_CHECK");
    client_list_ = atom("_NET_CLIENT_LIST");
    wm_pid_ = atom("_NET_WM_PID");
    net_wm_name_ = atom("_NET_WM_NAME");
    utf8_string_ = atom("UTF8_STRING");
    damage_ = XCB_NONE;
    damage_event_ = 0;
    const xcb_query_extension_reply_t* damage = xcb_get_extension_data(connection_, &xcb_damage_id);
    if (damage != nullptr && damage->present != 0) {
      // The extension answers nothing until its version was asked.
      auto version = own(xcb_damage_query_version_reply(
          connection_, xcb_damage_query_version(connection_, 1, 1), nullptr));
      if (version) damage_event_ = static_cast<uint8_t>(damage->first_event + XCB_DAMAGE_NOTIFY);
    }
    return true;
  }

  // A change of what the workspace answers: a wait for changes ends.
  void notice() {
    if (events_) events_->changes.notify();
  }
  void asked() {
    if (events_) events_->changes.asked();
  }

  // What is kept of the front window and its frame goes when one of them changes.
  void forget_front() {
    front_known_ = false;
    changed_since_read_ = true;
    notice();
  }
  void forget_window_manager() {
    window_manager_.reset();
    wm_check_window_ = XCB_NONE;
    forget_front();
  }
  void moved() {
    if (events_) events_->window_moves.fetch_add(1);
    damage_origin_.reset();  // found again at the next drawing
    tell_client_origin();
    notice();
  }

  // Where the front's client window lies on the screen, for the Accessibility adapter.
  void tell_client_origin() {
    if (!events_) return;
    std::optional<WindowEvents::Origin> origin;
    if (damage_window_ != XCB_NONE) {
      auto at = own(xcb_translate_coordinates_reply(
          connection_, xcb_translate_coordinates(connection_, damage_window_, root_, 0, 0),
          nullptr));
      auto geometry = own(xcb_get_geometry_reply(
          connection_, xcb_get_geometry(connection_, damage_window_), nullptr));
      if (at && geometry) {
        origin = WindowEvents::Origin{at->dst_x, at->dst_y, geometry->width, geometry->height};
      }
    }
    events_->set_client_origin(origin);
  }

  // Whether a rectangle the front's client window drew lies inside the caret's place.
  bool inside_caret_zone(const xcb_rectangle_t& area) {
    if (!events_ || damage_window_ == XCB_NONE) return false;
    const std::optional<WindowEvents::Zone> zone = events_->caret_zone();
    if (!zone) return false;
    if (!damage_origin_) {
      auto at = own(xcb_translate_coordinates_reply(
          connection_, xcb_translate_coordinates(connection_, damage_window_, root_, 0, 0),
          nullptr));
      if (!at) return false;
      damage_origin_ = std::make_pair(at->dst_x, at->dst_y);
    }
    return zone->contains(damage_origin_->first + area.x, damage_origin_->second + area.y,
                          area.width, area.height);
  }
  void drew() {
    if (events_) events_->window_draws.fetch_add(1);
    notice();
  }

  // The drawings of the front's client window are counted from now on (those of the previous
  // front no longer); the change itself counts as one.
  void count_draws(xcb_window_t window) {
    if (damage_ != XCB_NONE) xcb_damage_destroy(connection_, damage_);
    damage_ = XCB_NONE;
    damage_window_ = XCB_NONE;
    damage_origin_.reset();
    if (events_) events_->set_caret_zone(std::nullopt);  // the caret was in another window
    if (damage_event_ != 0 && window != XCB_NONE) {
      damage_ = xcb_generate_id(connection_);
      xcb_damage_create(connection_, damage_, window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    }
    damage_window_ = window;
    tell_client_origin();
    drew();
    if (events_) events_->draws_counted.store(damage_ != XCB_NONE);
  }
  bool is_front_window(xcb_window_t window) const {
    return window != XCB_NONE &&
           std::find(watched_.begin(), watched_.end(), window) != watched_.end();
  }

  // Asks for the events of `window` that tell of its changes (other clients may ask too).
  void watch(xcb_window_t window, uint32_t mask) {
    xcb_change_window_attributes(connection_, window, XCB_CW_EVENT_MASK, &mask);
  }

  // client_at_or_above, with the client window and every ancestor below the root watched for
  // property changes, moves and going away (their events end what is kept of the front).
  std::optional<WindowInfo> watched_client_at_or_above(xcb_window_t window) {
    for (xcb_window_t w : watched_) {
      if (w != wm_check_window_) watch(w, XCB_EVENT_MASK_NO_EVENT);
    }
    watched_.clear();
    std::optional<WindowInfo> found;
    count_draws(XCB_NONE);
    xcb_window_t at = window;
    for (int depth = 0; depth < 32 && at != XCB_NONE && at != root_; ++depth) {
      watch(at, XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_STRUCTURE_NOTIFY);
      watched_.push_back(at);
      if (!found) {
        found = describe(at);
        if (found) count_draws(found->window);
      }
      auto tree = own(xcb_query_tree_reply(connection_, xcb_query_tree(connection_, at), nullptr));
      if (!tree) break;
      at = tree->parent;
    }
    return found;
  }

  xcb_atom_t atom(const char* name) {
    auto reply = own(xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(strlen(name)), name),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  std::mutex mutex_;
  std::shared_ptr<WindowEvents> events_;
  xcb_connection_t* connection_ = nullptr;
  bool kept_answer_ = false;   // the call under the lock only read what is kept
  bool lost_noticed_ = false;  // the connection's loss was noticed
  std::optional<bool> window_manager_;
  xcb_window_t wm_check_window_ = XCB_NONE;
  bool front_known_ = false;
  bool changed_since_read_ = false;
  xcb_window_t front_source_ = XCB_NONE;  // the active or focused window front_ was read from
  std::optional<WindowInfo> front_;
  std::vector<xcb_window_t> watched_;      // the front's client window and its ancestors
  xcb_damage_damage_t damage_ = XCB_NONE;  // counts the front's client window's drawings
  xcb_window_t damage_window_ = XCB_NONE;  // the front's client window (drawings counted there)
  std::optional<std::pair<int32_t, int32_t>> damage_origin_;  // its top-left on the screen
  uint8_t damage_event_ = 0;  // DamageNotify's event code; 0: no DAMAGE
  xcb_window_t root_ = XCB_NONE;
  xcb_atom_t active_window_ = XCB_ATOM_NONE;
  xcb_atom_t supporting_wm_check_ = XCB_ATOM_NONE;
  xcb_atom_t client_list_ = XCB_ATOM_NONE;
  xcb_atom_t wm_pid_ = XCB_ATOM_NONE;
  xcb_atom_t net_wm_name_ = XCB_ATOM_NONE;
  xcb_atom_t utf8_string_ = XCB_ATOM_NONE;
};

class EwmhRunningApplication final : public RunningApplication {
 public:
  EwmhRunningApplication(std::shared_ptr<X11> x11, WindowInfo info)
      : x11_(std::move(x11)), info_(std::move(info)) {}

  int32_t process_identifier() const override { return info_.pid; }
  std::optional<std::string> bundle_identifier() const override { return info_.bundle_id; }
  std::optional<std::string> localized_name() const override { return info_.name; }

  bool activate_with_options(uint32_t /*options*/) override {
    if (process_gone(info_.pid)) return false;
    bool accepted = false;
    x11_->with([&] {
      // The window found at lookup may be gone; the application's shown window now.
      std::optional<WindowInfo> now = x11_->find(info_.pid);
      if (now) accepted = x11_->activate(*now);
    });
    return accepted;
  }

  bool is_active() const override {
    bool active = false;
    x11_->with([&] {
      const std::optional<WindowInfo> front = x11_->front();
      active = front && front->pid == info_.pid;
    });
    return active && !process_gone(info_.pid);
  }

  bool is_terminated() const override { return process_gone(info_.pid); }

 private:
  std::shared_ptr<X11> x11_;
  WindowInfo info_;
};

// An application with the focus that has no X window: a client of the Wayland compositor. It
// is in front while it holds the focus and the window manager names no active window.
class UnseenRunningApplication final : public RunningApplication {
 public:
  UnseenRunningApplication(std::shared_ptr<X11> x11, std::shared_ptr<WindowEvents> events,
                           WindowEvents::FocusHolder holder)
      : x11_(std::move(x11)), events_(std::move(events)), holder_(std::move(holder)) {}

  int32_t process_identifier() const override { return holder_.pid; }
  std::optional<std::string> bundle_identifier() const override { return holder_.name; }
  std::optional<std::string> localized_name() const override { return holder_.name; }
  // Only the compositor can bring it forward, and it takes no request from X11 for it.
  bool activate_with_options(uint32_t /*options*/) override { return false; }
  bool is_active() const override {
    bool none_active = false;
    x11_->with([&] {
      (void)x11_->front();
      none_active = x11_->no_active_window();
    });
    const std::optional<WindowEvents::FocusHolder> now = events_->focus_holder();
    return none_active && now && now->pid == holder_.pid && !process_gone(holder_.pid);
  }
  bool is_terminated() const override { return process_gone(holder_.pid); }
  bool on_this_screen() const override { return false; }

 private:
  std::shared_ptr<X11> x11_;
  std::shared_ptr<WindowEvents> events_;
  WindowEvents::FocusHolder holder_;
};

class EwmhWorkspace final : public Workspace {
 public:
  std::shared_ptr<RunningApplication> frontmost_application() override {
    std::optional<WindowInfo> front;
    bool none_active = false;
    x11_->with([&] {
      front = x11_->front();
      none_active = x11_->no_active_window();
    });
    if (front) return std::make_shared<EwmhRunningApplication>(x11_, std::move(*front));
    if (none_active) return unseen_focus_holder();
    return nullptr;
  }

  std::shared_ptr<RunningApplication> running_application(int32_t pid) override {
    std::optional<WindowInfo> found;
    bool none_active = false;
    // The front application, as the caret loop asks for it on every pass, is known without a
    // walk over the windows, and is running while its window is there (the X events of its
    // going away end what is kept of the front).
    x11_->with([&] {
      found = x11_->front_of(pid);
      none_active = x11_->no_active_window();
    });
    if (found) return std::make_shared<EwmhRunningApplication>(x11_, std::move(*found));
    if (none_active) {
      std::shared_ptr<RunningApplication> unseen = unseen_focus_holder();
      if (unseen && unseen->process_identifier() == pid) return unseen;
    }
    if (process_gone(pid)) return nullptr;
    x11_->with([&] { found = x11_->find(pid); });
    if (!found) return nullptr;
    return std::make_shared<EwmhRunningApplication>(x11_, std::move(*found));
  }

  int32_t own_pid() override { return own_pid_; }

  // The application with the accessibility focus, where no X window has the focus.
  std::shared_ptr<RunningApplication> unseen_focus_holder() {
    if (!events_) return nullptr;
    std::optional<WindowEvents::FocusHolder> holder = events_->focus_holder();
    if (!holder || holder->pid <= 0 || holder->pid == own_pid_ || process_gone(holder->pid)) {
      return nullptr;
    }
    return std::make_shared<UnseenRunningApplication>(x11_, events_, std::move(*holder));
  }

  explicit EwmhWorkspace(std::shared_ptr<WindowEvents> events)
      : x11_(std::make_shared<X11>(events)), events_(events) {
    if (events) {
      events->changes.add_source([x11 = std::weak_ptr<X11>(x11_)](
                                     short /*revents*/) -> std::optional<DesktopChanges::Watch> {
        const std::shared_ptr<X11> x = x11.lock();
        if (!x) return std::nullopt;
        return x->watch_for_changes();
      });
    }
  }

 private:
  std::shared_ptr<X11> x11_;
  std::shared_ptr<WindowEvents> events_;
  const int32_t own_pid_ = static_cast<int32_t>(::getpid());
};

}  // namespace

std::shared_ptr<Workspace> make_ewmh_workspace(std::shared_ptr<WindowEvents> events) {
  return std::make_shared<EwmhWorkspace>(std::move(events));
}
std::shared_ptr<Workspace> make_ewmh_workspace() { return make_ewmh_workspace(nullptr); }

}  // namespace quillbox::platform::linux_os
