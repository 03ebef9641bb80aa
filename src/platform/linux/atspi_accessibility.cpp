// The Accessibility facility over AT-SPI: D-Bus calls on a private connection to the
// accessibility bus (see desktop_platform.h for what each attribute answers).
//
// The calls are made with GDBus rather than through libatspi: libatspi keeps process-wide
// state (one connection, one timeout, a cache updated from a main context), which the program's
// own GTK accessibility bridge shares and which is not safe to use from several threads. Each
// call here carries its own timeout, and the connection is this adapter's alone.
//
// The calls and reads of one accessible are in atspi_dbus.h, the role names in atspi_roles.h,
// what is kept of the answers and the events that drop it in atspi_memory.h, and the search for
// the focused accessible in atspi_focus_search.h.
#include <atspi/atspi-constants.h>
#include <gio/gio.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/atspi_connection.h"
#include "platform/linux/atspi_dbus.h"
#include "platform/linux/atspi_focus_search.h"
#include "platform/linux/atspi_memory.h"
#include "platform/linux/atspi_roles.h"
#include "platform/linux/atspi_text.h"
#include "platform/linux/desktop_platform.h"
#include "platform/utf16.h"

namespace quillbox::platform::linux_os {

namespace {

using namespace atspi;
using ax::AxError;
using ax::Ref;

constexpr auto kReconnectInterval = std::chrono::seconds(2);
constexpr gsize kMaxWindows = 64;
// A window's decoration drawn inside its X window is at most this wide (pixels).
constexpr int64_t kMaxDecoration = 32;
// An element inside its parent by less than this (pixels) is not checked for a doubled offset.
constexpr double kLeastDoubledOffset = 8;

// ---------------------------------------------------------------------------------------------
// Elements

// What an application element and every element read from it share.
struct Family {
  int32_t pid = 0;
  std::atomic<int> timeout_ms{kDefaultTimeoutMs};
};

class AtspiElement final : public ax::Element {
 public:
  // The application element of `family->pid`.
  explicit AtspiElement(std::shared_ptr<Family> family) : family_(std::move(family)) {}
  // One accessible of that application.
  AtspiElement(std::shared_ptr<Family> family, ObjectRef object)
      : family_(std::move(family)), object_(std::move(object)) {}

  const std::shared_ptr<Family>& family() const { return family_; }
  bool is_application() const { return !object_.has_value(); }
  const ObjectRef& object() const { return *object_; }
  int timeout() const { return family_->timeout_ms.load(); }

 private:
  std::shared_ptr<Family> family_;
  std::optional<ObjectRef> object_;
};

// The events whose signals tell this adapter what changed. Applications send an event only
// while some client has registered for it.
constexpr std::array<const char*, 6> kWatchedEvents = {
    "object:state-changed",    "object:text-changed",
    "object:text-caret-moved", "object:text-selection-changed",
    "object:bounds-changed",   "object:property-change:accessible-role"};

class AtspiAccessibility final : public ax::Accessibility {
 public:
  explicit AtspiAccessibility(std::shared_ptr<WindowEvents> windows)
      : memory_(std::make_shared<Memory>(std::move(windows))) {
    if (DesktopChanges* changes = memory_->changes()) {
      // The bus hanging up is a change: the next round finds the connection lost.
      changes->add_source([changes, watch = std::weak_ptr<BusWatch>(bus_watch_)](
                              short revents) -> std::optional<DesktopChanges::Watch> {
        if ((revents & (POLLHUP | POLLERR)) != 0) changes->notify();
        const std::shared_ptr<BusWatch> w = watch.lock();
        if (!w || w->fd() < 0) return std::nullopt;
        return DesktopChanges::Watch{w->fd(), 0};
      });
    }
  }

  ~AtspiAccessibility() override {
    signals_.stop();
    if (connection_ && !g_dbus_connection_is_closed(connection_.get())) {
      g_dbus_connection_close_sync(connection_.get(), nullptr, nullptr);
    }
  }

  bool is_process_trusted() override { return trusted(); }
  // There is no permission to ask for here. The request to be trusted (the user allows access)
  // switches the session's accessibility on again, in case it was switched off since.
  bool is_process_trusted_with_options(bool prompt) override {
    if (prompt) {
      if (const ConnectionPtr session = open_session_bus()) {
        switch_on_session_accessibility(session.get());
        g_dbus_connection_close_sync(session.get(), nullptr, nullptr);
      }
    }
    return trusted();
  }

  Ref create_application(int32_t pid) override {
    auto family = std::make_shared<Family>();
    family->pid = pid;
    return std::make_shared<AtspiElement>(std::move(family));
  }

  AxError set_messaging_timeout(const Ref& element, float seconds) override {
    const AtspiElement* e = own(element);
    if (e == nullptr || !(seconds >= 0) || !std::isfinite(seconds)) {
      return AxError::illegal_argument;
    }
    const double ms = std::ceil(static_cast<double>(seconds) * 1000.0);
    const int timeout =
        seconds == 0 ? kDefaultTimeoutMs : static_cast<int>(std::clamp(ms, 1.0, 600000.0));
    e->family()->timeout_ms.store(timeout);
    return AxError::success;
  }

  AxError copy_attribute_value(const Ref& element, std::string_view attribute,
                               Ref& value) override {
    const AtspiElement* e = own(element);
    if (e == nullptr) return AxError::illegal_argument;
    const ConnectionPtr c = connection();
    if (!c) return AxError::api_disabled;
    if (e->is_application()) {
      retry_full_accessibility(c.get(), *e);
      return application_attribute(c.get(), *e, attribute, value);
    }
    return element_attribute(c.get(), *e, attribute, value);
  }

  AxError copy_parameterized_attribute_value(const Ref& element, std::string_view attribute,
                                             const Ref& parameter, Ref& value) override {
    const AtspiElement* e = own(element);
    if (e == nullptr) return AxError::illegal_argument;
    const ConnectionPtr c = connection();
    if (!c) return AxError::api_disabled;
    if (e->is_application() || attribute != ax::attr::bounds_for_range) {
      return AxError::parameterized_attribute_unsupported;
    }
    const std::optional<ax::Range> range = ax::range_value(parameter);
    if (!range || range->location < 0 || range->length < 0) return AxError::illegal_argument;
    return bounds_for_range(c.get(), *e, *range, value);
  }

  AxError set_attribute_value(const Ref& element, std::string_view attribute,
                              const Ref& value) override {
    const AtspiElement* e = own(element);
    if (e == nullptr) return AxError::illegal_argument;
    const ConnectionPtr c = connection();
    if (!c) return AxError::api_disabled;
    if (e->is_application() && attribute == ax::attr::manual_accessibility &&
        ax::boolean_value(value) == true) {
      const AxError error = switch_on_full_accessibility(c.get(), *e);
      if (error != AxError::success) {
        // Not on the bus yet (a program that is still starting): asked again when it is.
        std::lock_guard lock(full_mutex_);
        if (full_pending_.size() > 256) full_pending_.clear();
        full_pending_.insert(e->family()->pid);
      }
      return error;
    }
    if (!e->is_application() && attribute == ax::attr::selected_text_range) {
      const std::optional<ax::Range> range = ax::range_value(value);
      if (!range || range->location < 0 || range->length < 0) return AxError::illegal_argument;
      return select_range(c.get(), *e, *range);
    }
    // Bringing an application to the front is the workspace's (through the window manager).
    return AxError::attribute_unsupported;
  }

  AxError is_attribute_settable(const Ref& element, std::string_view attribute,
                                bool& settable) override {
    const AtspiElement* e = own(element);
    if (e == nullptr) return AxError::illegal_argument;
    const ConnectionPtr c = connection();
    if (!c) return AxError::api_disabled;
    if (e->is_application()) {
      settable = attribute == ax::attr::manual_accessibility;
      return AxError::success;
    }
    settable = false;
    if (attribute != ax::attr::selected_text_range) return AxError::success;
    if (AxError error = check_readable(c.get(), e->object(), e->timeout());
        error != AxError::success) {
      return error == AxError::attribute_unsupported ? AxError::success : error;
    }
    std::shared_ptr<const TextSnapshot> text;
    const AxError error = text_of(c.get(), e->object(), e->timeout(), text);
    if (error == AxError::cannot_complete) return error;
    settable = error == AxError::success;
    return AxError::success;
  }

  Ref create_value(const ax::Point& point) override { return make_value(point); }
  Ref create_value(const ax::Size& size) override { return make_value(size); }
  Ref create_value(const ax::Rect& rect) override { return make_value(rect); }
  Ref create_value(const ax::Range& range) override { return make_value(range); }
  Ref create_boolean(bool value) override { return std::make_shared<ax::Boolean>(value); }
  ax::EndMarkerFunction lookup_end_marker_function() override { return {}; }

  // The application of the accessible that holds the focus (WindowEvents::FocusHolder): its
  // process and name, each asked once per bus name; none while no accessible holds it, or this
  // process's own does.
  std::optional<WindowEvents::FocusHolder> focus_holder() {
    std::optional<ObjectRef> holder;
    {
      std::lock_guard lock(memory_->mutex);
      holder = memory_->focus_holder;
    }
    if (!holder) return std::nullopt;
    const ConnectionPtr c = connection();
    if (!c) return std::nullopt;
    const std::optional<uint32_t> pid = process_of(c.get(), holder->bus, kDefaultTimeoutMs);
    if (!pid || *pid == memory_->own_pid) return std::nullopt;
    WindowEvents::FocusHolder found{static_cast<int32_t>(*pid), std::nullopt};
    {
      std::lock_guard lock(holder_names_mutex_);
      if (auto it = holder_names_.find(holder->bus); it != holder_names_.end()) {
        found.name = it->second;
        return found;
      }
    }
    Reply name =
        get_property(c.get(), holder->bus, kRootPath, kAccessible, "Name", kDefaultTimeoutMs);
    if (name && g_variant_is_of_type(name.value.get(), G_VARIANT_TYPE_STRING)) {
      const std::string text = g_variant_get_string(name.value.get(), nullptr);
      if (!text.empty()) found.name = text;
    }
    std::lock_guard lock(holder_names_mutex_);
    if (holder_names_.size() > 256) holder_names_.clear();
    holder_names_[holder->bus] = found.name;
    return found;
  }

 private:
  static Ref make_value(ax::Value::Data data) { return std::make_shared<ax::Value>(data); }
  static Ref make_text(const std::string& utf8) {
    return std::make_shared<ax::String>(utf8_to_utf16(utf8));
  }
  static const AtspiElement* own(const Ref& element) {
    return dynamic_cast<const AtspiElement*>(element.get());
  }

  // Full accessibility for one application, the way an assistive tool's first look at it
  // switches it on: Chromium and the applications built on it register only their windows while
  // no assistive tool has asked for more, and build their page's tree (text fields, editable
  // content) once a client reads the attributes of their application object. Toolkits that
  // expose everything from the start (GTK, Qt) just answer the attributes. Success when one of
  // the process's applications answered.
  AxError switch_on_full_accessibility(GDBusConnection* c, const AtspiElement& e) {
    const int timeout = e.timeout();
    std::vector<ObjectRef> apps;
    if (AxError error = applications_of(c, e.family()->pid, timeout, apps);
        error != AxError::success) {
      return error;
    }
    AxError answer = AxError::failure;
    for (const ObjectRef& app : apps) {
      Reply attributes =
          call(c, app.bus, app.path, kAccessible, "GetAttributes", nullptr, "(a{ss})", timeout);
      if (attributes) answer = AxError::success;
      if (answer != AxError::success) answer = attributes.error;
    }
    return answer;
  }

  // An application whose switch found it not yet on the bus gets it at the next question about
  // it that finds it there.
  void retry_full_accessibility(GDBusConnection* c, const AtspiElement& e) {
    const int32_t pid = e.family()->pid;
    {
      std::lock_guard lock(full_mutex_);
      if (!full_pending_.contains(pid)) return;
    }
    if (switch_on_full_accessibility(c, e) != AxError::success) return;
    std::lock_guard lock(full_mutex_);
    full_pending_.erase(pid);
  }

  // --- the connection and trust ---

  // The connection to the accessibility bus, made (again) when there is none. A new connection
  // starts with nothing kept, and registers for the events that keep what it learns true.
  ConnectionPtr connection() {
    std::lock_guard lock(connection_mutex_);
    if (connection_ && !g_dbus_connection_is_closed(connection_.get())) return connection_;
    signals_.stop();
    connection_.reset();
    bus_watch_->set(nullptr);
    {
      std::lock_guard memory_lock(memory_->mutex);
      memory_->forget_everything();
    }
    const Clock::time_point now = Clock::now();
    if (attempted_ && now - last_attempt_ < kReconnectInterval) {
      memory_->asked();  // looked for again later: the answer holds only for a while
      return nullptr;
    }
    attempted_ = true;
    last_attempt_ = now;
    memory_->asked();
    connection_ = connect_accessibility_bus();
    if (connection_) {
      listen(connection_.get());
      bus_watch_->set(connection_.get());
    }
    return connection_;
  }

  // The filter, the bus's match rules and the registry's event registrations; then the
  // registry's owner (the registry is started when it does not run yet).
  void listen(GDBusConnection* c) {
    signals_.start(c, watch_signals(memory_));
    for (const char* rule :
         {"type='signal',interface='org.a11y.atspi.Event.Object'",
          "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
          "member='NameOwnerChanged'"}) {
      (void)call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "AddMatch", g_variant_new("(s)", rule), "()", kRegistryTimeoutMs);
    }
    // Starts the registry when needed; the applications already there are told of each
    // registration below before the registry answers it.
    const std::optional<std::vector<ObjectRef>> before = registry_applications(c);
    for (const char* event : kWatchedEvents) {
      Reply r =
          call(c, kRegistryBusName, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
               "RegisterEvent", g_variant_new("(s@ass)", event, g_variant_new_strv(nullptr, 0), ""),
               "()", kRegistryTimeoutMs);
      if (r.error == AxError::illegal_argument) {
        (void)call(c, kRegistryBusName, "/org/a11y/atspi/registry", "org.a11y.atspi.Registry",
                   "RegisterEvent", g_variant_new("(s)", event), "()", kRegistryTimeoutMs);
      }
    }
    Reply owner =
        call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetNameOwner", g_variant_new("(s)", kRegistryBusName), "(s)", kRegistryTimeoutMs);
    std::lock_guard lock(memory_->mutex);
    memory_->changed();
    memory_->registered = true;
    if (before) {
      for (const ObjectRef& app : *before) memory_->told_of_registrations.insert(app.bus);
    }
    if (owner) {
      const gchar* name = nullptr;
      g_variant_get(owner.value.get(), "(&s)", &name);
      memory_->registry_owner = name;
    } else {
      memory_->registry_owner.reset();
    }
  }

  bool trusted() {
    const ConnectionPtr c = connection();
    if (!c) return false;
    {
      std::lock_guard lock(memory_->mutex);
      if (memory_->registry_owner) return true;
    }
    // No registry: ask for it (the bus starts it) at most every two seconds.
    std::lock_guard lock(trust_mutex_);
    const Clock::time_point now = Clock::now();
    if (registry_asked_ && now - registry_asked_at_ < kReconnectInterval) {
      memory_->asked();  // asked again later: the answer holds only for a while
      return false;
    }
    registry_asked_ = true;
    registry_asked_at_ = now;
    if (!registry_applications(c.get())) return false;
    Reply owner =
        call(c.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetNameOwner", g_variant_new("(s)", kRegistryBusName), "(s)", kRegistryTimeoutMs);
    if (!owner) return false;
    const gchar* name = nullptr;
    g_variant_get(owner.value.get(), "(&s)", &name);
    std::lock_guard memory_lock(memory_->mutex);
    memory_->registry_owner = name;
    return true;
  }

  // --- remembered answers ---

  // The kept answer of `slot` for `o`, else `read` and keep what it answers (when the
  // application is being kept and no event came while it was read).
  template <class T, class Slot, class Read>
  AxError remembered(const ObjectRef& o, Slot slot, Read read, T& out) {
    Stamp stamp;
    bool keep = false;
    {
      std::lock_guard lock(memory_->mutex);
      keep = memory_->keeping(o.bus, Clock::now());
      if (keep) {
        if (Kept* kept = memory_->find(o)) {
          if (const std::optional<T>& value = slot(*kept)) {
            out = *value;
            return AxError::success;
          }
        }
      }
      stamp = memory_->stamp();
    }
    const AxError error = read(out);
    if (error == AxError::success) {
      std::lock_guard lock(memory_->mutex);
      memory_->answered(o.bus);
      if (keep && memory_->stamp() == stamp) slot(memory_->entry(o)) = out;
    }
    return error;
  }

  AxError role_of(GDBusConnection* c, const ObjectRef& o, int timeout, uint32_t& role) {
    return remembered(
        o, [](Kept& k) -> std::optional<uint32_t>& { return k.role; },
        [&](uint32_t& out) { return read_role(c, o, timeout, out); }, role);
  }

  AxError states_of(GDBusConnection* c, const ObjectRef& o, int timeout, uint64_t& states) {
    return remembered(
        o, [](Kept& k) -> std::optional<uint64_t>& { return k.states; },
        [&](uint64_t& out) { return read_states(c, o, timeout, out); }, states);
  }

  AxError extents_of(GDBusConnection* c, const ObjectRef& o, int timeout, ax::Rect& rect) {
    return remembered(
        o, [](Kept& k) -> std::optional<ax::Rect>& { return k.extents; },
        [&](ax::Rect& out) {
          return on_screen(c, o, timeout, 0, out, [&](uint32_t coords, ax::Rect& r) {
            return extents(
                call(c, o.bus, o.path, kComponent, "GetExtents",
                     g_variant_new("(u)", static_cast<guint32>(coords)), "((iiii))", timeout),
                "((iiii))", r);
          });
        },
        rect);
  }

  // --- coordinates ---

  // How the application of `o` places its rectangles on the screen (see `Placement`), decided
  // at the character at `offset` once for each place of its window; a character that answers
  // neither way decides nothing (the screen's, this time). GTK 4 answers no screen coordinates
  // and places its accessibles relative to what lies inside the decoration it draws within the X
  // window: its active window accessible is smaller than the X window by a margin all round.
  Placement placement(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t offset) {
    const std::optional<WindowEvents::Origin> origin = memory_->client_origin();
    if (!origin) return {};
    {
      std::lock_guard lock(memory_->mutex);
      const KeptApplication& app = memory_->application(o.bus, Clock::now());
      if (app.placement && app.placement->second == *origin) return app.placement->first;
    }
    ax::Rect screen;
    const AxError on_screen = character_extents(c, o, timeout, offset, screen);
    if (on_screen == AxError::cannot_complete) return {};
    ax::Rect window;
    const AxError in_window =
        on_screen == AxError::success
            ? AxError::success
            : character_extents(c, o, timeout, offset, window, ATSPI_COORD_TYPE_WINDOW);
    Placement decided;
    if (in_window == AxError::success && on_screen == AxError::attribute_unsupported) {
      decided.coordinates = Coordinates::window;
    } else if (on_screen != AxError::success) {
      return {};
    }
    if (decided.coordinates == Coordinates::window) {
      const std::optional<ax::Rect> frame =
          active_window_extents(c, o.bus, timeout, decided.coordinates);
      decided.dx = static_cast<double>(origin->x);
      decided.dy = static_cast<double>(origin->y);
      const auto dx = origin->width - static_cast<int64_t>(frame ? frame->width : 0);
      const auto dy = origin->height - static_cast<int64_t>(frame ? frame->height : 0);
      if (frame && dx > 0 && dy > 0 && dx <= 2 * kMaxDecoration && dy <= 2 * kMaxDecoration &&
          dx % 2 == 0 && dy % 2 == 0) {
        decided.dx += static_cast<double>(dx / 2);
        decided.dy += static_cast<double>(dy / 2);
      }
    }
    std::lock_guard lock(memory_->mutex);
    memory_->application(o.bus, Clock::now()).placement = std::make_pair(decided, *origin);
    return decided;
  }

  // The extents of the application's active window accessible, in screen or window coordinates.
  std::optional<ax::Rect> active_window_extents(GDBusConnection* c, const std::string& bus,
                                                int timeout, Coordinates coordinates) {
    Reply windows =
        call(c, bus, kRootPath, kAccessible, "GetChildren", nullptr, "(a(so))", timeout);
    if (!windows) return std::nullopt;
    for (const ObjectRef& window : object_list(windows.value.get(), kMaxWindows)) {
      uint64_t states = 0;
      if (read_states(c, window, timeout, states) != AxError::success ||
          !has_state(states, ATSPI_STATE_ACTIVE)) {
        continue;
      }
      const auto type = static_cast<guint32>(
          coordinates == Coordinates::window ? ATSPI_COORD_TYPE_WINDOW : ATSPI_COORD_TYPE_SCREEN);
      ax::Rect r;
      if (extents(call(c, window.bus, window.path, kComponent, "GetExtents",
                       g_variant_new("(u)", type), "((iiii))", timeout),
                  "((iiii))", r) != AxError::success) {
        return std::nullopt;
      }
      return r;
    }
    return std::nullopt;
  }

  // The rectangle `ask` answers for an AT-SPI coordinate type, placed on the screen the way the
  // application of `o` places its rectangles (decided at the character at `offset`).
  template <class Ask>
  AxError on_screen(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t offset,
                    ax::Rect& rect, Ask ask) {
    const Placement how = placement(c, o, timeout, offset);
    const AxError error =
        ask(how.coordinates == Coordinates::window ? static_cast<uint32_t>(ATSPI_COORD_TYPE_WINDOW)
                                                   : static_cast<uint32_t>(ATSPI_COORD_TYPE_SCREEN),
            rect);
    if (error == AxError::success) {
      rect.x += how.dx;
      rect.y += how.dy;
    }
    return error;
  }

  // The character at `offset` on the screen.
  AxError character_on_screen(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t offset,
                              ax::Rect& rect) {
    return on_screen(c, o, timeout, offset, rect, [&](uint32_t coords, ax::Rect& r) {
      return character_extents(c, o, timeout, offset, r, coords);
    });
  }

  // The whole text, read once for each change of it: its value, length and offset map.
  AxError text_of(GDBusConnection* c, const ObjectRef& o, int timeout,
                  std::shared_ptr<const TextSnapshot>& text) {
    return remembered(
        o, [](Kept& k) -> std::optional<std::shared_ptr<const TextSnapshot>>& { return k.text; },
        [&](std::shared_ptr<const TextSnapshot>& out) {
          std::string utf8;
          const AxError error = get_text(c, o, timeout, 0, -1, utf8);
          if (error == AxError::success) out = make_snapshot(utf8);
          return error;
        },
        text);
  }

  AxError selection_of(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t& start,
                       int32_t& end) {
    std::pair<int32_t, int32_t> range;
    const AxError error = remembered(
        o, [](Kept& k) -> std::optional<std::pair<int32_t, int32_t>>& { return k.selection; },
        [&](std::pair<int32_t, int32_t>& out) {
          return selection(c, o, timeout, out.first, out.second);
        },
        range);
    start = range.first;
    end = range.second;
    return error;
  }

  // Character extents at `offset`: the call's answer (an application that does not answer is
  // never kept).
  AxError character_extents_of(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t offset,
                               ax::Rect& rect) {
    std::pair<AxError, ax::Rect> answer;
    const AxError error = remembered(
        o,
        [offset](Kept& k) -> std::optional<std::pair<AxError, ax::Rect>>& {
          return k.characters[offset];
        },
        [&](std::pair<AxError, ax::Rect>& out) {
          out.first = character_on_screen(c, o, timeout, offset, out.second);
          return out.first == AxError::cannot_complete ? out.first : AxError::success;
        },
        answer);
    if (error != AxError::success) return error;
    if (answer.first == AxError::success) rect = answer.second;
    return answer.first;
  }

  AxError range_extents_of(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t first,
                           int32_t after, ax::Rect& rect) {
    std::pair<AxError, ax::Rect> answer;
    const AxError error = remembered(
        o,
        [first, after](Kept& k) -> std::optional<std::pair<AxError, ax::Rect>>& {
          return k.ranges[{first, after}];
        },
        [&](std::pair<AxError, ax::Rect>& out) {
          out.first =
              on_screen(c, o, timeout, first, out.second, [&](uint32_t coords, ax::Rect& r) {
                return extents(
                    call(c, o.bus, o.path, kText, "GetRangeExtents",
                         g_variant_new("(iiu)", first, after, static_cast<guint32>(coords)),
                         "(iiii)", timeout),
                    "(iiii)", r);
              });
          return out.first == AxError::cannot_complete ? out.first : AxError::success;
        },
        answer);
    if (error != AxError::success) return error;
    if (answer.first == AxError::success) rect = answer.second;
    return answer.first;
  }

  void forget_object(const ObjectRef& o) {
    std::lock_guard lock(memory_->mutex);
    KeptApplication& app = memory_->application(o.bus, Clock::now());
    app.objects.erase(o.path);
    if (app.focus == Focus::known && app.focus_path == o.path) app.focus = Focus::unknown;
  }

  // The one request every pass makes: whether the element last known to have the focus still has
  // it, asked of the application. Toolkits move their focus at once and may tell of it later, so
  // the answer is the application's own; it also comes after every event the application sent
  // before it, and the connection's worker applies those before it hands the answer over. Its
  // states are kept (they are the newest). Success when the element still has the focus, then
  // with its caret rectangle checked; `invalid_element` when it has not or is gone.
  AxError confirm_focus(GDBusConnection* c, const ObjectRef& o, int timeout) {
    Stamp stamp;
    {
      std::lock_guard lock(memory_->mutex);
      stamp = memory_->stamp();
    }
    uint64_t states = 0;
    const AxError error = read_states(c, o, timeout, states);
    if (error == AxError::cannot_complete) return error;
    if (error != AxError::success) {
      forget_object(o);
      return AxError::invalid_element;
    }
    {
      std::lock_guard lock(memory_->mutex);
      memory_->answered(o.bus);
      if (!has_state(states, ATSPI_STATE_FOCUSED) || has_state(states, ATSPI_STATE_DEFUNCT)) {
        KeptApplication& app = memory_->application(o.bus, Clock::now());
        if (app.focus == Focus::known && app.focus_path == o.path) app.focus = Focus::unknown;
        return AxError::invalid_element;
      }
      if (memory_->stamp() == stamp) {
        if (Kept* kept = memory_->find(o)) kept->states = states;
      }
    }
    return check_caret(c, o, timeout);
  }

  // The focused element's caret rectangle asked again and compared with the one kept: it tells of
  // what no event tells (the view scrolled, the layout changed). Not asked while no event came and
  // the front window did not draw since it was last found unchanged. Rectangles that changed are
  // all dropped. Success unless the element has gone (`invalid_element`) or does not answer.
  AxError check_caret(GDBusConnection* c, const ObjectRef& o, int timeout) {
    int32_t offset = 0;
    std::pair<AxError, ax::Rect> kept;
    Stamp stamp;
    std::optional<uint64_t> draws;
    {
      std::lock_guard lock(memory_->mutex);
      Kept* k = memory_->find(o);
      if (k == nullptr || !k->check_offset) return AxError::success;  // nothing kept to check
      auto it = k->characters.find(*k->check_offset);
      if (it == k->characters.end() || !it->second) return AxError::success;
      offset = *k->check_offset;
      kept = *it->second;
      draws = memory_->window_draws();
      if (draws && k->checked == std::make_pair(*draws, memory_->generation)) {
        return AxError::success;
      }
      stamp = memory_->stamp();
    }
    std::pair<AxError, ax::Rect> now;
    now.first = character_on_screen(c, o, timeout, offset, now.second);
    if (now.first == AxError::invalid_element) {
      forget_object(o);
      return now.first;
    }
    if (now.first == AxError::cannot_complete) return now.first;
    std::lock_guard lock(memory_->mutex);
    if (now != kept) {
      for (auto& [path, each] : memory_->application(o.bus, Clock::now()).objects) {
        each.forget_geometry();
      }
      if (memory_->stamp() == stamp) memory_->entry(o).characters[offset] = now;
    } else if (draws && memory_->stamp() == stamp) {
      // The answer came after every event sent before it: unchanged as of these counts.
      memory_->entry(o).checked = std::make_pair(*draws, stamp.generation);
    }
    return AxError::success;
  }

  // --- applications ---

  // The process of the connection `bus`, from the bus (once: unique bus names are never reused,
  // so the answer holds for the name's life); none when the connection is gone.
  std::optional<uint32_t> process_of(GDBusConnection* c, const std::string& bus, int timeout) {
    {
      std::lock_guard lock(memory_->mutex);
      auto& bus_pids = memory_->bus_pids;
      if (auto it = bus_pids.find(bus); it != bus_pids.end()) return it->second;
    }
    Reply reply =
        call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "GetConnectionUnixProcessID", g_variant_new("(s)", bus.c_str()), "(u)", timeout);
    if (!reply) return std::nullopt;
    uint32_t found = 0;
    g_variant_get(reply.value.get(), "(u)", &found);
    std::lock_guard lock(memory_->mutex);
    auto& bus_pids = memory_->bus_pids;
    if (bus_pids.size() > 4096) bus_pids.clear();
    bus_pids[bus] = found;
    memory_->unknown_senders.erase(bus);
    return found;
  }

  // The processes of the connections that sent events since the last pass: from their next
  // event on, this program's own are told apart.
  void learn_senders(GDBusConnection* c, int timeout) {
    std::vector<std::string> senders;
    {
      std::lock_guard lock(memory_->mutex);
      if (memory_->unknown_senders.empty()) return;
      senders.assign(memory_->unknown_senders.begin(), memory_->unknown_senders.end());
      memory_->unknown_senders.clear();
    }
    for (const std::string& sender : senders) (void)process_of(c, sender, timeout);
  }

  // The AT-SPI applications of process `pid` (usually one). Kept until the registry or the bus
  // tells that an application came or went; that none was found is kept for a second.
  AxError applications_of(GDBusConnection* c, int32_t pid, int timeout,
                          std::vector<ObjectRef>& out) {
    learn_senders(c, timeout);
    uint64_t generation = 0;
    {
      std::lock_guard lock(memory_->mutex);
      const Clock::time_point now = Clock::now();
      auto it = memory_->by_pid.find(pid);
      if (memory_->registered && it != memory_->by_pid.end() &&
          (!it->second.list.empty() || now - it->second.found < kNoApplicationKept)) {
        if (it->second.list.empty()) memory_->asked();  // none, for a while
        out = it->second.list;
        return out.empty() ? AxError::cannot_complete : AxError::success;
      }
      generation = memory_->generation;
    }
    std::optional<std::vector<ObjectRef>> apps = registry_applications(c);
    if (!apps) return AxError::cannot_complete;
    for (const ObjectRef& app : *apps) {
      const std::optional<uint32_t> app_pid = process_of(c, app.bus, timeout);
      if (app_pid && static_cast<int64_t>(*app_pid) == pid) out.push_back(app);
    }
    {
      std::lock_guard lock(memory_->mutex);
      if (memory_->generation == generation) {
        if (memory_->by_pid.size() > 256) memory_->by_pid.clear();
        memory_->by_pid[pid] = {out, Clock::now()};
      }
    }
    return out.empty() ? AxError::cannot_complete : AxError::success;
  }

  AxError application_attribute(GDBusConnection* c, const AtspiElement& e,
                                std::string_view attribute, Ref& value) {
    const bool known = attribute == ax::attr::focused_ui_element ||
                       attribute == ax::attr::frontmost || attribute == ax::attr::role ||
                       attribute == "AXTitle";
    if (!known) return AxError::attribute_unsupported;
    const int timeout = e.timeout();
    std::vector<ObjectRef> apps;
    if (AxError error = applications_of(c, e.family()->pid, timeout, apps);
        error != AxError::success) {
      return error;
    }
    if (attribute == ax::attr::role) {
      value = make_text("AXApplication");
      return AxError::success;
    }
    if (attribute == "AXTitle") {
      Reply name =
          get_property(c, apps.front().bus, apps.front().path, kAccessible, "Name", timeout);
      if (!name) return name.error;
      if (!g_variant_is_of_type(name.value.get(), G_VARIANT_TYPE_STRING)) return AxError::failure;
      const std::string text = g_variant_get_string(name.value.get(), nullptr);
      if (text.empty()) return AxError::no_value;
      value = make_text(text);
      return AxError::success;
    }
    if (attribute == ax::attr::frontmost) {
      bool active = false;
      for (const ObjectRef& app : apps) {
        Reply windows =
            call(c, app.bus, app.path, kAccessible, "GetChildren", nullptr, "(a(so))", timeout);
        if (!windows) return windows.error;
        for (const ObjectRef& window : object_list(windows.value.get(), kMaxWindows)) {
          uint64_t states = 0;
          if (AxError error = read_states(c, window, timeout, states); error != AxError::success) {
            return error;
          }
          active = active || has_state(states, ATSPI_STATE_ACTIVE);
        }
      }
      value = std::make_shared<ax::Boolean>(active);
      return AxError::success;
    }
    return focused_element(c, e, apps, value);
  }

  // --- the focused accessible ---

  AxError focused_element(GDBusConnection* c, const AtspiElement& e,
                          const std::vector<ObjectRef>& apps, Ref& value) {
    const int timeout = e.timeout();
    const int32_t pid = e.family()->pid;

    // What was found or told before: the focused accessible (asked again), or that there is none
    // (while no event came and the front window did not draw: a field that takes the focus
    // draws its caret).
    for (int round = 0; round < 2; ++round) {
      std::optional<ObjectRef> told;
      bool all_none = true;
      {
        std::lock_guard lock(memory_->mutex);
        const Clock::time_point now = Clock::now();
        const std::optional<uint64_t> draws = memory_->window_draws();
        for (const ObjectRef& app : apps) {
          if (!memory_->keeping(app.bus, now)) {
            all_none = false;
            break;
          }
          const KeptApplication& kept = memory_->application(app.bus, now);
          if (kept.focus == Focus::known) {
            told = ObjectRef{app.bus, kept.focus_path};
            break;
          }
          if (kept.focus != Focus::none || !draws ||
              kept.none_seen != std::make_pair(*draws, memory_->generation)) {
            all_none = false;
          }
        }
      }
      if (told) {
        // Confirmed before, and since then no event came, no window moved and the front window
        // did not draw: nothing the application shows has changed.
        Quiet quiet;
        {
          std::lock_guard lock(memory_->mutex);
          quiet = memory_->quiet();
          const KeptApplication& kept = memory_->application(told->bus, Clock::now());
          if (quiet.draws && kept.confirmed == std::make_pair(told->path, quiet)) {
            value = std::make_shared<AtspiElement>(e.family(), *told);
            return AxError::success;
          }
        }
        const AxError error = confirm_focus(c, *told, timeout);
        if (error == AxError::cannot_complete) return error;
        if (error != AxError::success) continue;  // it lost the focus or went away: ask again
        // An event that came during the check may have moved the focus elsewhere.
        bool holds = false;
        {
          std::lock_guard lock(memory_->mutex);
          KeptApplication& kept = memory_->application(told->bus, Clock::now());
          holds = kept.focus == Focus::known && kept.focus_path == told->path;
          // The answers came after every event sent before them: as of these counts it holds.
          if (holds && memory_->quiet() == quiet) {
            kept.confirmed = std::make_pair(told->path, quiet);
          }
        }
        if (holds) {
          value = std::make_shared<AtspiElement>(e.family(), *told);
          return AxError::success;
        }
        continue;
      }
      if (all_none && !apps.empty()) return AxError::no_value;
      break;
    }

    uint64_t generation = 0;
    std::optional<uint64_t> draws;
    {
      std::lock_guard lock(memory_->mutex);
      generation = memory_->generation;
      draws = memory_->window_draws();
    }
    std::optional<ObjectRef> last;
    bool contested = false;
    {
      std::lock_guard lock(memory_->mutex);
      const Clock::time_point now = Clock::now();
      for (const ObjectRef& app : apps) {
        contested = contested || memory_->application(app.bus, now).focus == Focus::contested;
      }
    }
    if (!contested) {
      // The one found last, while it keeps the focus (two marked focused: the search decides).
      std::lock_guard lock(cache_mutex_);
      if (auto it = last_focus_.find(pid); it != last_focus_.end()) last = it->second;
    }
    std::optional<ObjectRef> found;
    if (last) {
      uint64_t states = 0;
      const AxError error = read_states(c, *last, timeout, states);
      if (error == AxError::cannot_complete) return error;
      if (error == AxError::success && has_state(states, ATSPI_STATE_FOCUSED) &&
          !has_state(states, ATSPI_STATE_DEFUNCT)) {
        found = last;
      }
    }
    for (const ObjectRef& app : apps) {
      if (found) break;
      const AxError error = find_focused(c, app, timeout, found);
      if (error != AxError::success) return error;
      std::lock_guard lock(memory_->mutex);
      memory_->answered(app.bus);
    }
    {
      // What was found is asked again at the next pass; that none was found holds until an
      // event comes or the front window draws.
      std::lock_guard lock(memory_->mutex);
      if (memory_->generation == generation) {
        const Clock::time_point now = Clock::now();
        for (const ObjectRef& app : apps) {
          KeptApplication& kept = memory_->application(app.bus, now);
          kept.none_seen.reset();
          if (found && found->bus == app.bus) {
            kept.focus = Focus::known;
            kept.focus_path = found->path;
          } else if (found) {
            kept.focus = Focus::unknown;
          } else {
            kept.focus = Focus::none;
            if (draws) kept.none_seen = std::make_pair(*draws, generation);
          }
        }
      }
    }
    std::lock_guard lock(cache_mutex_);
    if (!found) {
      last_focus_.erase(pid);
      return AxError::no_value;
    }
    if (last_focus_.size() > 256) last_focus_.clear();
    last_focus_[pid] = *found;
    value = std::make_shared<AtspiElement>(e.family(), *found);
    return AxError::success;
  }

  // Success only when the accessible is not password text: nothing of its text is read.
  AxError check_readable(GDBusConnection* c, const ObjectRef& o, int timeout) {
    uint32_t role = 0;
    if (AxError error = role_of(c, o, timeout, role); error != AxError::success) return error;
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return AxError::attribute_unsupported;
    return AxError::success;
  }

  AxError element_attribute(GDBusConnection* c, const AtspiElement& e, std::string_view attribute,
                            Ref& value) {
    const ObjectRef& o = e.object();
    const int timeout = e.timeout();
    if (attribute == ax::attr::role || attribute == ax::attr::subrole ||
        attribute == ax::attr::editable_ancestor) {
      uint32_t role = 0;
      if (AxError error = role_of(c, o, timeout, role); error != AxError::success) return error;
      if (attribute == ax::attr::subrole) {
        if (role != ATSPI_ROLE_PASSWORD_TEXT) return AxError::no_value;
        value = make_text(std::string(ax::role::secure_text_field));
        return AxError::success;
      }
      uint64_t states = 0;
      if (AxError error = states_of(c, o, timeout, states); error != AxError::success) {
        return error;
      }
      if (attribute == ax::attr::editable_ancestor) {
        if (!has_state(states, ATSPI_STATE_EDITABLE) || role == ATSPI_ROLE_TERMINAL) {
          return AxError::no_value;
        }
        value = std::make_shared<AtspiElement>(e.family(), o);
        return AxError::success;
      }
      value = make_text(role_name(role, states));
      return AxError::success;
    }
    if (attribute == ax::attr::position || attribute == ax::attr::size) {
      ax::Rect r;
      if (AxError error = extents_of(c, o, timeout, r); error != AxError::success) return error;
      value = attribute == ax::attr::position ? make_value(ax::Point{r.x, r.y})
                                              : make_value(ax::Size{r.width, r.height});
      return AxError::success;
    }
    if (attribute == ax::attr::value_is_whole_text) {
      bool inside = false;
      if (AxError error = inside_editable(c, o, timeout, inside); error != AxError::success) {
        return error;
      }
      value = std::make_shared<ax::Boolean>(!inside);
      return AxError::success;
    }
    if (attribute == ax::attr::value || attribute == ax::attr::selected_text ||
        attribute == ax::attr::selected_text_range) {
      if (AxError error = check_readable(c, o, timeout); error != AxError::success) return error;
      std::optional<ExpandedText> expanded;
      if (AxError error = expanded_of(c, o, timeout, expanded); error != AxError::success) {
        return error;
      }
      if (expanded) return expanded_attribute(c, o, *expanded, timeout, attribute, value);
      if (attribute == ax::attr::value) {
        std::shared_ptr<const TextSnapshot> text;
        if (AxError error = text_of(c, o, timeout, text); error != AxError::success) return error;
        value = text->value;  // immutable: every reader shares the one string
        return AxError::success;
      }
      int32_t start = 0;
      int32_t end = 0;
      if (AxError error = selection_of(c, o, timeout, start, end); error != AxError::success) {
        return error;
      }
      if (attribute == ax::attr::selected_text) {
        std::string text;
        if (start < end) {
          if (AxError error = get_text(c, o, timeout, start, end, text);
              error != AxError::success) {
            return error;
          }
        }
        value = make_text(text);
        return AxError::success;
      }
      // Offsets map through the text kept for this version of it.
      std::shared_ptr<const TextSnapshot> text;
      if (AxError error = text_of(c, o, timeout, text); error != AxError::success) return error;
      const int64_t location = text->unit_of(start);
      value = make_value(ax::Range{location, text->unit_of(end) - location});
      return AxError::success;
    }
    return AxError::attribute_unsupported;
  }

  // The height of the line of character `at`, for a toolkit that places its characters with no
  // height (KatePart): how far its line lies below the line feed that ends the line before it,
  // else how far the character after the next line feed lies below it. 0 when neither tells.
  double line_height(GDBusConnection* c, const ObjectRef& o, int timeout, const TextSnapshot& text,
                     int32_t at) {
    const ax::String* value = ax::as_string(text.value);
    if (value == nullptr) return 0;
    const std::u16string& units = value->utf16();
    const auto unit =
        static_cast<std::size_t>(std::clamp<int64_t>(text.unit_of(at), 0, text.units));
    ax::Rect here;
    if (character_extents_of(c, o, timeout, at, here) != AxError::success) return 0;
    ax::Rect other;
    const std::size_t before = unit == 0 ? std::u16string::npos : units.rfind(u'\n', unit - 1);
    if (before != std::u16string::npos &&
        character_extents_of(c, o, timeout, text.character_at(static_cast<int64_t>(before), false),
                             other) == AxError::success &&
        other.y < here.y) {
      return here.y - other.y;
    }
    const std::size_t after = units.find(u'\n', unit);
    if (after != std::u16string::npos && static_cast<int64_t>(after) + 1 < text.units &&
        character_extents_of(c, o, timeout,
                             text.character_at(static_cast<int64_t>(after) + 1, false),
                             other) == AxError::success &&
        other.y > here.y) {
      return other.y - here.y;
    }
    return 0;
  }

  // A character a toolkit places with no height (KatePart computes its places from two cursor
  // positions of its view) gets its line's height, and its place is checked against the
  // element's: where the first character of its line lies as far inside the element as the
  // element lies inside its parent (more than a few pixels, within one), the toolkit counted
  // that offset twice, and it is taken off once.
  void place_flat_character(GDBusConnection* c, const ObjectRef& o, int timeout,
                            const TextSnapshot& text, int32_t at, ax::Rect& rect) {
    rect.height = line_height(c, o, timeout, text, at);
    std::optional<std::optional<ax::Point>> doubled;
    {
      std::lock_guard lock(memory_->mutex);
      if (Kept* kept = memory_->find(o)) doubled = kept->doubled_offset;
    }
    if (!doubled) {
      doubled = doubled_offset(c, o, timeout, text, at);
      std::lock_guard lock(memory_->mutex);
      if (Kept* kept = memory_->find(o)) kept->doubled_offset = doubled;
    }
    if (*doubled) {
      rect.x -= (*doubled)->x;
      rect.y -= (*doubled)->y;
    }
  }

  std::optional<ax::Point> doubled_offset(GDBusConnection* c, const ObjectRef& o, int timeout,
                                          const TextSnapshot& text, int32_t at) {
    const ax::String* value = ax::as_string(text.value);
    if (value == nullptr) return std::nullopt;
    const auto unit =
        static_cast<std::size_t>(std::clamp<int64_t>(text.unit_of(at), 0, text.units));
    const std::size_t feed =
        unit == 0 ? std::u16string::npos : value->utf16().rfind(u'\n', unit - 1);
    const int32_t line_start =
        feed == std::u16string::npos ? 0 : text.character_at(static_cast<int64_t>(feed) + 1, false);
    ax::Rect first;
    ax::Rect element;
    ax::Rect parent;
    if (character_extents_of(c, o, timeout, line_start, first) != AxError::success ||
        extents_of(c, o, timeout, element) != AxError::success) {
      return std::nullopt;
    }
    Reply up = get_property(c, o.bus, o.path, kAccessible, "Parent", timeout);
    if (!up || !g_variant_is_of_type(up.value.get(), G_VARIANT_TYPE("(so)"))) return std::nullopt;
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get(up.value.get(), "(&s&o)", &bus, &path);
    const ObjectRef above{bus != nullptr && *bus != '\0' ? bus : o.bus, path};
    if (on_screen(c, o, timeout, line_start, parent, [&](uint32_t coords, ax::Rect& r) {
          return extents(
              call(c, above.bus, above.path, kComponent, "GetExtents",
                   g_variant_new("(u)", static_cast<guint32>(coords)), "((iiii))", timeout),
              "((iiii))", r);
        }) != AxError::success) {
      return std::nullopt;
    }
    const double inside = first.x - element.x;
    const double offset = element.x - parent.x;
    if (offset < kLeastDoubledOffset || std::abs(inside - offset) > 1) return std::nullopt;
    return ax::Point{offset, element.y - parent.y};
  }

  // --- text with embedded objects (atspi_text.h) ---

  // The accessible's text with its embedded objects expanded; none when its own text holds no
  // embedded object (then its own text is the one the user sees).
  AxError expanded_of(GDBusConnection* c, const ObjectRef& o, int timeout,
                      std::optional<ExpandedText>& expanded) {
    std::shared_ptr<const TextSnapshot> own;
    if (AxError error = text_of(c, o, timeout, own); error != AxError::success) return error;
    const ax::String* units = ax::as_string(own->value);
    if (units == nullptr || units->utf16().find(kEmbeddedObject) == std::u16string::npos) {
      return AxError::success;
    }
    const TextReader reader{
        [&](const ObjectRef& x, std::shared_ptr<const TextSnapshot>& out) {
          return text_of(c, x, timeout, out);
        },
        [&](const ObjectRef& x, uint32_t& role) { return role_of(c, x, timeout, role); },
        [&](const ObjectRef& x, const std::shared_ptr<const TextSnapshot>& text,
            std::vector<std::optional<ObjectRef>>& out) {
          return kept_embedded_objects(c, x, timeout, text, out);
        }};
    ExpandedText text;
    if (AxError error = expand_text(reader, o, own, text); error != AxError::success) return error;
    expanded = std::move(text);
    return AxError::success;
  }

  // The objects of an accessible's embedded-object characters, kept with the version of its text
  // they were read for (a child that comes or goes changes its parent's text) while no event came.
  AxError kept_embedded_objects(GDBusConnection* c, const ObjectRef& o, int timeout,
                                const std::shared_ptr<const TextSnapshot>& text,
                                std::vector<std::optional<ObjectRef>>& out) {
    const std::string key = o.bus + " " + o.path;
    Stamp stamp;
    bool keep = false;
    {
      std::lock_guard lock(memory_->mutex);
      keep = memory_->keeping(o.bus, Clock::now());
      auto it = embedded_kept_.find(key);
      if (keep && it != embedded_kept_.end() && it->second.text.lock() == text &&
          it->second.stamp == memory_->stamp()) {
        out = it->second.objects;
        return AxError::success;
      }
      stamp = memory_->stamp();
    }
    const AxError error = embedded_objects(c, o, timeout, *text, out);
    if (error != AxError::success || !keep) return error;
    std::lock_guard lock(memory_->mutex);
    if (memory_->stamp() != stamp) return error;
    if (embedded_kept_.size() > 256) embedded_kept_.clear();
    embedded_kept_[key] = {text, stamp, out};
    return error;
  }

  AxError expanded_attribute(GDBusConnection* c, const ObjectRef& o, const ExpandedText& text,
                             int timeout, std::string_view attribute, Ref& value) {
    // Nothing but objects that cannot be shown: as unreadable as a field without text.
    if (text.only_objects()) return AxError::no_value;
    if (attribute == ax::attr::value) {
      value = std::make_shared<ax::String>(text.text);
      return AxError::success;
    }
    // The selection in the expanded text, kept while no event came (a caret that moves in any
    // paragraph tells of it) and the text is the same.
    const std::string key = o.bus + " " + o.path;
    int64_t start = 0;
    int64_t end = 0;
    Stamp stamp;
    bool keep = false;
    bool kept = false;
    {
      std::lock_guard lock(memory_->mutex);
      keep = memory_->keeping(o.bus, Clock::now());
      auto it = selection_kept_.find(key);
      if (keep && it != selection_kept_.end() && it->second.stamp == memory_->stamp() &&
          it->second.text == text.text) {
        start = it->second.start;
        end = it->second.end;
        kept = true;
      }
      stamp = memory_->stamp();
    }
    if (!kept) {
      if (AxError error = expanded_selection(c, text, timeout, start, end);
          error != AxError::success) {
        return error;
      }
      std::lock_guard lock(memory_->mutex);
      if (keep && memory_->stamp() == stamp) {
        if (selection_kept_.size() > 256) selection_kept_.clear();
        selection_kept_[key] = {stamp, text.text, start, end};
      }
    }
    if (attribute == ax::attr::selected_text) {
      value = std::make_shared<ax::String>(
          text.text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
    } else {
      value = make_value(ax::Range{start, end - start});
    }
    return AxError::success;
  }

  // Selects UTF-16 units `range` of the element's text as the user sees it: within one
  // accessible (the paragraph that holds them), or the whole of an expanded text.
  AxError select_range(GDBusConnection* c, const AtspiElement& e, const ax::Range& range) {
    const ObjectRef& o = e.object();
    const int timeout = e.timeout();
    if (AxError error = check_readable(c, o, timeout); error != AxError::success) return error;
    std::shared_ptr<const TextSnapshot> own;
    if (AxError error = text_of(c, o, timeout, own); error != AxError::success) return error;
    std::optional<ExpandedText> expanded;
    if (AxError error = expanded_of(c, o, timeout, expanded); error != AxError::success) {
      return error;
    }
    int64_t end = 0;
    if (__builtin_add_overflow(range.location, range.length, &end))
      return AxError::illegal_argument;
    ObjectRef target = o;
    int32_t first = 0;
    int32_t after = 0;
    if (!expanded) {
      if (end > own->units) return AxError::illegal_argument;
      first = own->character_at(range.location, false);
      after = own->character_at(end, true);
    } else if (end > static_cast<int64_t>(expanded->text.size())) {
      return AxError::illegal_argument;
    } else if (range.location == 0 && end == static_cast<int64_t>(expanded->text.size())) {
      after = own->characters;
    } else {
      const TextRun* a = expanded->run_at(range.location);
      const TextRun* b = range.length > 0 ? expanded->run_at(end - 1) : a;
      if (a == nullptr || b == nullptr || a->object->bus != b->object->bus ||
          a->object->path != b->object->path) {
        return AxError::illegal_argument;  // across accessibles: not one selection of one
      }
      target = *a->object;
      first = ExpandedText::character_in(*a, range.location);
      after = ExpandedText::character_in(*b, end);
    }
    const AxError error = select_characters(c, target, timeout, first, std::max(first, after));
    std::lock_guard lock(memory_->mutex);
    memory_->changed();  // what was read while the selection moved is not kept
    for (const ObjectRef* x : std::array<const ObjectRef*, 2>{&o, &target}) {
      if (Kept* kept = memory_->find(*x)) kept->selection.reset();
    }
    return error;
  }

  AxError bounds_for_range(GDBusConnection* c, const AtspiElement& e, const ax::Range& range,
                           Ref& value, bool expand = true) {
    const ObjectRef& o = e.object();
    const int timeout = e.timeout();
    if (AxError error = check_readable(c, o, timeout); error != AxError::success) return error;
    std::optional<ExpandedText> expanded;
    if (expand) {
      if (AxError error = expanded_of(c, o, timeout, expanded); error != AxError::success) {
        return error;
      }
    }
    if (expanded) {
      // The rectangle is asked of the accessible that holds the range's start, in its own text.
      const TextRun* run = expanded->run_at(range.location);
      if (run == nullptr || range.location > static_cast<int64_t>(expanded->text.size())) {
        value = make_value(ax::Rect{0, 0, 0, 0});
        return AxError::success;
      }
      const int64_t local = run->own->unit_of(run->first) + (range.location - run->start);
      const int64_t length =
          std::clamp<int64_t>(range.length, 0, run->start + run->length - range.location);
      return bounds_for_range(c, AtspiElement(e.family(), *run->object), {local, length}, value,
                              false);
    }
    std::shared_ptr<const TextSnapshot> text;
    if (AxError error = text_of(c, o, timeout, text); error != AxError::success) return error;

    int64_t end16 = 0;
    if (__builtin_add_overflow(range.location, range.length, &end16)) end16 = INT64_MAX;
    if (end16 > text->units) {
      value = make_value(ax::Rect{0, 0, 0, 0});  // past the text: no place
      return AxError::success;
    }
    // The characters that hold the first and the last unit of the range.
    const int32_t first = text->character_at(range.location, false);
    ax::Rect rect;
    if (range.length > 0) {
      const int32_t after = std::max(text->character_at(end16, true), first + 1);
      // One character is its own rectangle (KatePart's range rectangles are not its characters').
      AxError error = after == first + 1 ? AxError::failure
                                         : range_extents_of(c, o, timeout, first, after, rect);
      if (error == AxError::cannot_complete) return error;
      if (error != AxError::success || rect.width <= 0 || rect.height <= 0) {
        // Some toolkits answer no range extents: the box around the first and last character.
        ax::Rect a;
        ax::Rect b;
        if (error = character_extents_of(c, o, timeout, first, a); error != AxError::success) {
          return error;
        }
        if (error = character_extents_of(c, o, timeout, after - 1, b); error != AxError::success) {
          return error;
        }
        const double left = std::min(a.x, b.x);
        const double top = std::min(a.y, b.y);
        rect = {left, top, std::max(a.x + a.width, b.x + b.width) - left,
                std::max(a.y + a.height, b.y + b.height) - top};
      }
      if (rect.height <= 0 && rect.width > 0)
        place_flat_character(c, o, timeout, *text, first, rect);
    } else {
      // The insertion point: where the character at the location starts, else right after the
      // one before it. Its rectangle is the one the pass check asks again.
      if (AxError error = character_extents_of(c, o, timeout, first, rect);
          error != AxError::success && error != AxError::illegal_argument) {
        return error;
      }
      if (rect.height <= 0 && rect.width > 0)
        place_flat_character(c, o, timeout, *text, first, rect);
      // The character whose rectangle places the caret is the one the pass check asks again: at
      // the end of a text the character at the caret has no place (Gecko answers 0, 0, 0, 0
      // wherever the text has scrolled to), the one before it has.
      int32_t placed_by = first;
      if (rect.height <= 0 && first > 0) {
        placed_by = first - 1;
        ax::Rect before;
        if (AxError error = character_extents_of(c, o, timeout, first - 1, before);
            error != AxError::success) {
          return error;
        }
        if (before.height <= 0 && before.width > 0) {
          place_flat_character(c, o, timeout, *text, first - 1, before);
        }
        rect = {before.x + before.width, before.y, 0, before.height};
      }
      {
        std::lock_guard lock(memory_->mutex);
        if (Kept* kept = memory_->find(o)) kept->check_offset = placed_by;
      }
      rect.width = 0;
      if (rect.height > 0) {
        // A single-line field's states and frame (kept after the first pass).
        uint64_t states = 0;
        ax::Rect frame;
        std::optional<ax::Rect> field;
        if (states_of(c, o, timeout, states) == AxError::success &&
            has_state(states, ATSPI_STATE_SINGLE_LINE) &&
            extents_of(c, o, timeout, frame) == AxError::success && frame.height > 0) {
          field = frame;
        }
        std::lock_guard lock(memory_->mutex);
        memory_->caret_at(rect, field);
      }
    }
    value = make_value(rect);
    return AxError::success;
  }

  std::mutex connection_mutex_;
  ConnectionPtr connection_;
  bool attempted_ = false;
  Clock::time_point last_attempt_;

  ConnectionFilter signals_;  // the signals shown to memory_

  std::mutex trust_mutex_;
  bool registry_asked_ = false;
  Clock::time_point registry_asked_at_;

  std::mutex full_mutex_;
  std::set<int32_t> full_pending_;  // process ids whose full accessibility is still to be asked

  std::shared_ptr<Memory> memory_;
  std::shared_ptr<BusWatch> bus_watch_ = std::make_shared<BusWatch>();
  std::mutex cache_mutex_;
  std::map<int32_t, ObjectRef> last_focus_;  // process id → the focused accessible found last

  // What is kept of expanded texts (under memory_->mutex), by bus name and path of the accessible.
  struct KeptEmbedded {
    std::weak_ptr<const TextSnapshot> text;
    Stamp stamp;
    std::vector<std::optional<ObjectRef>> objects;
  };
  std::map<std::string, KeptEmbedded> embedded_kept_;
  struct KeptSelection {
    Stamp stamp;
    std::u16string text;
    int64_t start = 0;
    int64_t end = 0;
  };
  std::map<std::string, KeptSelection> selection_kept_;
  std::mutex holder_names_mutex_;
  std::map<std::string, std::optional<std::string>> holder_names_;  // bus name → application name
};

}  // namespace

std::shared_ptr<ax::Accessibility> make_atspi_accessibility(std::shared_ptr<WindowEvents> windows) {
  auto accessibility = std::make_shared<AtspiAccessibility>(windows);
  if (windows) {
    windows->set_focus_source([weak = std::weak_ptr<AtspiAccessibility>(accessibility)] {
      const std::shared_ptr<AtspiAccessibility> a = weak.lock();
      return a ? a->focus_holder() : std::nullopt;
    });
  }
  return accessibility;
}
std::shared_ptr<ax::Accessibility> make_atspi_accessibility() {
  return make_atspi_accessibility(nullptr);
}
}  // namespace quillbox::platform::linux_os
