// The Accessibility facility over AT-SPI: D-Bus calls on a private connection to the
// accessibility bus (see desktop_platform.h for what each attribute answers).
//
// The calls are made with GDBus rather than through libatspi: libatspi keeps process-wide
// state (one connection, one timeout, a cache updated from a main context), which the program's
// own GTK accessibility bridge shares and which is not safe to use from several threads. Each
// call here carries its own timeout, and the connection is this adapter's alone.
#include <atspi/atspi-constants.h>
#include <fcntl.h>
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

#include "platform/linux/desktop_platform.h"
#include "platform/utf16.h"

namespace quillbox::platform::linux_os {

namespace {

using ax::AxError;
using ax::Ref;
using Clock = std::chrono::steady_clock;

constexpr const char* kRegistryBusName = "org.a11y.atspi.Registry";
constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
constexpr const char* kText = "org.a11y.atspi.Text";
constexpr const char* kComponent = "org.a11y.atspi.Component";
constexpr const char* kCollection = "org.a11y.atspi.Collection";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

constexpr int kDefaultTimeoutMs = 800;
constexpr int kRegistryTimeoutMs = 1000;
constexpr int kBusAddressTimeoutMs = 5000;
constexpr auto kTrustKept = std::chrono::seconds(1);
constexpr auto kReconnectInterval = std::chrono::seconds(2);
// Bounds of the walk for the focused accessible where the Collection interface is missing.
constexpr int kWalkMaxDepth = 48;
constexpr int kWalkMaxNodes = 1500;
constexpr gsize kWalkMaxChildren = 256;
constexpr gsize kMaxWindows = 64;

// ---------------------------------------------------------------------------------------------
// Small owners of GLib objects.

struct VariantDeleter {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ConnectionDeleter {
  void operator()(GDBusConnection* c) const { g_object_unref(c); }
};
using ConnectionPtr = std::shared_ptr<GDBusConnection>;

ConnectionPtr share_connection(GDBusConnection* c) { return ConnectionPtr(c, ConnectionDeleter{}); }

// What an AT-SPI answer's error means for the caller.
AxError map_error(const GError* error) {
  if (error == nullptr) return AxError::failure;
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_TIMED_OUT:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_CANCELLED:
        return AxError::cannot_complete;
      case G_IO_ERROR_INVALID_ARGUMENT:  // an answer of an unexpected type
        return AxError::failure;
      default:
        return AxError::failure;
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_UNKNOWN_METHOD:
      case G_DBUS_ERROR_UNKNOWN_INTERFACE:
      case G_DBUS_ERROR_UNKNOWN_PROPERTY:
      case G_DBUS_ERROR_NOT_SUPPORTED:
        return AxError::attribute_unsupported;
      case G_DBUS_ERROR_UNKNOWN_OBJECT:
        return AxError::invalid_element;
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_NO_SERVER:
        return AxError::cannot_complete;
      case G_DBUS_ERROR_INVALID_ARGS:
        return AxError::illegal_argument;
      default:
        return AxError::failure;
    }
  }
  return AxError::failure;
}

// One D-Bus call: its answer, or the error that stands for its failure.
struct Reply {
  VariantPtr value;
  AxError error = AxError::success;
  explicit operator bool() const { return error == AxError::success && value != nullptr; }
};

Reply call(GDBusConnection* connection, const std::string& bus, const std::string& path,
           const char* interface, const char* method, GVariant* parameters, const char* reply_type,
           int timeout_ms, bool auto_start = false) {
  GError* raw = nullptr;
  GVariant* value = g_dbus_connection_call_sync(
      connection, bus.c_str(), path.c_str(), interface, method, parameters,
      G_VARIANT_TYPE(reply_type),
      auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr,
      &raw);
  Reply reply;
  if (value == nullptr) {
    ErrorPtr error(raw);
    reply.error = map_error(error.get());
    return reply;
  }
  reply.value.reset(value);
  return reply;
}

// A property of an object: the variant inside the answer.
Reply get_property(GDBusConnection* connection, const std::string& bus, const std::string& path,
                   const char* interface, const char* name, int timeout_ms) {
  Reply reply = call(connection, bus, path, kProperties, "Get",
                     g_variant_new("(ss)", interface, name), "(v)", timeout_ms);
  if (!reply) return reply;
  GVariant* inner = nullptr;
  g_variant_get(reply.value.get(), "(v)", &inner);
  reply.value.reset(inner);
  return reply;
}

struct ObjectRef {
  std::string bus;
  std::string path;
};

std::vector<ObjectRef> object_list(GVariant* reply, gsize limit) {
  std::vector<ObjectRef> list;
  GVariant* array = g_variant_get_child_value(reply, 0);
  const gsize n = std::min(g_variant_n_children(array), limit);
  for (gsize i = 0; i < n; ++i) {
    const gchar* bus = nullptr;
    const gchar* path = nullptr;
    g_variant_get_child(array, i, "(&s&o)", &bus, &path);
    if (bus != nullptr && path != nullptr && *bus != '\0') list.push_back({bus, path});
  }
  g_variant_unref(array);
  return list;
}

// ---------------------------------------------------------------------------------------------
// UTF-16 offsets over AT-SPI's character offsets.

// The UTF-16 units of the code point that starts with `lead`, and its length in bytes.
void code_point_size(unsigned char lead, int& units, int& bytes) {
  if (lead < 0x80) {
    units = 1, bytes = 1;
  } else if (lead >= 0xF0) {
    units = 2, bytes = 4;
  } else if (lead >= 0xE0) {
    units = 1, bytes = 3;
  } else {
    units = 1, bytes = 2;
  }
}

// Per character of `text` (UTF-8 as AT-SPI gives it), the UTF-16 offset at which it starts,
// with the total UTF-16 length appended.
std::vector<int64_t> utf16_starts(const std::string& text) {
  std::vector<int64_t> starts;
  int64_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    starts.push_back(units);
    int u = 1;
    int b = 1;
    code_point_size(static_cast<unsigned char>(text[i]), u, b);
    units += u;
    i += static_cast<std::size_t>(b);
  }
  starts.push_back(units);
  return starts;
}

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

bool has_state(uint64_t states, AtspiStateType state) {
  return (states >> static_cast<unsigned>(state)) & 1u;
}

// The Mac's role name for an AT-SPI role and state set.
std::string role_name(uint32_t role, uint64_t states) {
  const bool single = has_state(states, ATSPI_STATE_SINGLE_LINE);
  const bool multi = has_state(states, ATSPI_STATE_MULTI_LINE);
  const bool editable = has_state(states, ATSPI_STATE_EDITABLE);
  switch (static_cast<AtspiRole>(role)) {
    case ATSPI_ROLE_PASSWORD_TEXT:
      return "AXTextField";
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_EDITBAR:
      return multi ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_TEXT:
      return single ? "AXTextField" : "AXTextArea";
    case ATSPI_ROLE_TERMINAL:
      // Not a text area here: the paste-back and copy keys are Ctrl+V, Ctrl+A and Ctrl+C, which
      // a terminal passes to the program in it (Ctrl+C interrupts it).
      return "AXGroup";
    case ATSPI_ROLE_COMBO_BOX:
      return "AXComboBox";
    case ATSPI_ROLE_SPIN_BUTTON:
      return editable ? "AXTextField" : "AXIncrementor";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION:
    case ATSPI_ROLE_HEADING:
      return editable ? "AXTextArea" : "AXStaticText";
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
      return "AXButton";
    case ATSPI_ROLE_CHECK_BOX:
      return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON:
      return "AXRadioButton";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
      return "AXWindow";
    case ATSPI_ROLE_APPLICATION:
      return "AXApplication";
    case ATSPI_ROLE_MENU_BAR:
      return "AXMenuBar";
    case ATSPI_ROLE_MENU:
      return "AXMenu";
    case ATSPI_ROLE_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX:
      return "AXList";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
      return "AXTable";
    case ATSPI_ROLE_SCROLL_PANE:
      return "AXScrollArea";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return editable ? "AXTextArea" : "AXWebArea";
    default:
      // Paragraphs, sections and documents are text areas where the user can type in them.
      return editable ? (single ? "AXTextField" : "AXTextArea") : "AXGroup";
  }
}

// ---------------------------------------------------------------------------------------------
// What was learnt from the bus, kept while nothing says it changed.
//
// Each answer is kept per accessible (bus name and path) and dropped by the events that tell of
// its change: the accessible's text changing drops its text, selection and character
// rectangles; the caret or the selection moving drops its selection and rectangles (the view
// may scroll with the caret); a state change drops its states (and moves the focus when it is
// the focused state); a change of bounds anywhere in an application drops every rectangle of
// that application; an application leaving the bus drops all of it. A move of the front
// application's window (the workspace's X events) drops every rectangle. Scrolling and other
// layout changes have no event: the focused element's caret rectangle is asked again and compared
// with the one kept (`check_caret`); where the X server counts the front window's drawings, only
// in a pass after the window drew or an event came (a view that scrolls or lays out its text anew
// draws).
//
// The focus kept is asked again (`confirm_focus`, one request) in a pass after an event came, a
// window moved or the front window drew: toolkits move their focus at once but may tell of it
// only later (GTK sends its focus events from an idle callback, after it has answered other
// requests), and the answer also comes after every event the application sent before it, so
// that the events on their way when the pass began have been applied. While none of the three
// happened since the last answer, nothing the application shows has changed (a field that takes
// the focus draws its caret, text that changes is drawn anew) and nothing is asked; where the
// drawings are not counted, it is asked every pass.
//
// Answers are kept only once the application is known to send the events: it was on the bus
// when this adapter registered for them (the registry tells it before it answers the
// registration) and has answered a request since; or it came later and was seen a while ago
// (it asks the registry for the events when it starts). An answer that was on its way while an
// event arrived or a window moved is not kept (the stamp test).

struct TextSnapshot {
  Ref value;                    // the text as an ax::String (UTF-16)
  std::vector<int64_t> starts;  // UTF-16 start per character and the total; empty: one unit each
  int32_t characters = 0;
  int64_t units = 0;

  // The UTF-16 offset at which character `c` starts; past the text one unit per missing
  // character, as an application answers it.
  int64_t unit_of(int32_t c) const {
    if (starts.empty()) return c;
    if (c <= characters) return starts[static_cast<std::size_t>(std::max(c, 0))];
    return units + (c - characters);
  }
  // The character that holds UTF-16 unit `unit` (0 ≤ unit ≤ units); with `round_up`, the first
  // character that starts at or after it.
  int32_t character_at(int64_t unit, bool round_up) const {
    if (starts.empty()) return static_cast<int32_t>(unit);
    auto it = std::lower_bound(starts.begin(), starts.end(), unit);
    if (!round_up && (it == starts.end() || *it > unit)) --it;
    return static_cast<int32_t>(it - starts.begin());
  }
};

std::shared_ptr<const TextSnapshot> make_snapshot(const std::string& utf8) {
  auto snapshot = std::make_shared<TextSnapshot>();
  std::u16string text = utf8_to_utf16(utf8);
  std::vector<int64_t> starts = utf16_starts(utf8);
  snapshot->characters = static_cast<int32_t>(starts.size()) - 1;
  snapshot->units = starts.back();
  if (snapshot->units != snapshot->characters) snapshot->starts = std::move(starts);
  snapshot->value = std::make_shared<ax::String>(std::move(text));
  return snapshot;
}

struct Kept {
  std::optional<uint32_t> role;
  std::optional<uint64_t> states;
  std::optional<ax::Rect> extents;
  std::optional<std::shared_ptr<const TextSnapshot>> text;
  std::optional<std::pair<int32_t, int32_t>> selection;
  // Character extents by offset and range extents of [first, after), with the call's answer.
  std::map<int32_t, std::optional<std::pair<AxError, ax::Rect>>> characters;
  std::map<std::pair<int32_t, int32_t>, std::optional<std::pair<AxError, ax::Rect>>> ranges;
  std::optional<int32_t> check_offset;  // the character whose rectangle the pass check asks
  uint64_t window_moves = 0;            // the count when the rectangles were kept
  // The front window's drawings and the generation when the pass check last found the caret's
  // rectangle unchanged: while neither changed since, the check need not ask again.
  std::optional<std::pair<uint64_t, uint64_t>> checked;

  void forget_geometry() {
    extents.reset();
    characters.clear();
    ranges.clear();
    checked.reset();
  }
};

// What an answer was read under: it is kept only when neither changed while it was read.
struct Stamp {
  uint64_t generation = 0;
  uint64_t window_moves = 0;
  bool operator==(const Stamp&) const = default;
};

// What could have changed what an application shows: the events and the moves of the front
// window (the stamp) and its drawings (absent while they are not counted). While all three
// stay, nothing did.
struct Quiet {
  Stamp stamp;
  std::optional<uint64_t> draws;
  bool operator==(const Quiet&) const = default;
};

enum class Focus { unknown, none, known };

struct KeptApplication {
  std::map<std::string, Kept> objects;  // by path
  Focus focus = Focus::unknown;
  std::string focus_path;
  // The front window's drawings and the generation when no focused accessible was found: while
  // neither changed since, there is still none.
  std::optional<std::pair<uint64_t, uint64_t>> none_seen;
  // The focused accessible as its application last confirmed it, and the counts it held under.
  std::optional<std::pair<std::string, Quiet>> confirmed;
  Clock::time_point first_seen;
  bool sends_events = false;  // it knew of the registrations when it last answered
};

// How long an application that came to the bus after the registrations may take to learn them.
constexpr auto kEventsSettle = std::chrono::milliseconds(1500);
constexpr auto kNoApplicationKept = std::chrono::seconds(1);
// At most this many senders of events wait for their process to be asked.
constexpr std::size_t kUnknownSendersKept = 64;

class Memory {
 public:
  explicit Memory(std::shared_ptr<WindowEvents> windows) : windows_(std::move(windows)) {}

  std::mutex mutex;
  // Bumped by every event; an answer read across a bump is not kept.
  uint64_t generation = 0;
  bool registered = false;  // the registrations for the events were answered
  // The applications on the bus before the registrations: the registry told them of each.
  std::set<std::string> told_of_registrations;
  std::optional<std::string> registry_owner;
  std::map<std::string, KeptApplication> applications;  // by unique bus name
  std::map<std::string, uint32_t> bus_pids;             // unique bus name → process id
  // Connections that sent events and whose process is not known yet: the next pass asks.
  std::set<std::string> unknown_senders;
  const uint32_t own_pid = static_cast<uint32_t>(::getpid());
  struct PidApplications {
    std::vector<ObjectRef> list;
    Clock::time_point found;
  };
  std::map<int32_t, PidApplications> by_pid;

  // --- under the lock ---

  // Something an answer may depend on changed: what was being read across it is not kept, and
  // a wait for changes ends.
  void changed() {
    ++generation;
    if (windows_) windows_->changes.notify();
  }
  // An answer that is not a kept one (a request, or one that holds only for a while).
  void asked() const {
    if (windows_) windows_->changes.asked();
  }
  DesktopChanges* changes() const { return windows_ ? &windows_->changes : nullptr; }

  uint64_t window_moves() const { return windows_ ? windows_->window_moves.load() : 0; }
  Stamp stamp() const { return {generation, window_moves()}; }
  // The front window's drawings, when they are counted.
  std::optional<uint64_t> window_draws() const {
    if (!windows_ || !windows_->draws_counted.load()) return std::nullopt;
    return windows_->window_draws.load();
  }
  Quiet quiet() const { return {stamp(), window_draws()}; }
  // The place where a caret blinks: a few pixels around the insertion point `r` (toolkits draw
  // their caret with a margin); in a single-line field (GTK draws all of an entry anew at each
  // blink) the whole `field`, which shows nothing else that changes without an event.
  void caret_at(const ax::Rect& r, const std::optional<ax::Rect>& field) {
    if (!windows_) return;
    const auto zone = [](double left, double top, double right, double bottom) {
      return WindowEvents::Zone{
          static_cast<int64_t>(std::floor(left)), static_cast<int64_t>(std::floor(top)),
          static_cast<int64_t>(std::ceil(right)), static_cast<int64_t>(std::ceil(bottom))};
    };
    if (field) {
      const ax::Rect& f = *field;
      windows_->set_caret_zone(zone(f.x - 2, f.y - 2, f.x + f.width + 2, f.y + f.height + 2));
      return;
    }
    // Toolkits draw the caret over the line's height, not the character's: Qt 5 draws a 19 pixel
    // caret 3 pixels below the top of its 17 pixel character.
    const double above_below = std::max(4.0, r.height * 0.5);
    windows_->set_caret_zone(
        zone(r.x - 8, r.y - above_below, r.x + 9, r.y + r.height + above_below));
  }

  bool keeping(const std::string& bus, Clock::time_point now) {
    if (!registered) return false;
    KeptApplication& app = application(bus, now);
    return app.sends_events || now - app.first_seen >= kEventsSettle;
  }

  // `bus` answered a request made after the registrations. One that was on the bus before them
  // had been told of them before that request reached it, and sends the events from now on.
  void answered(const std::string& bus) {
    if (registered && told_of_registrations.count(bus) != 0) {
      application(bus, Clock::now()).sends_events = true;
    }
  }

  KeptApplication& application(const std::string& bus, Clock::time_point now) {
    auto [it, added] = applications.try_emplace(bus);
    if (added) it->second.first_seen = now;
    return it->second;
  }

  // What is kept of an accessible, its rectangles dropped when a window moved since.
  Kept* find(const ObjectRef& o) {
    auto app = applications.find(o.bus);
    if (app == applications.end()) return nullptr;
    auto it = app->second.objects.find(o.path);
    if (it == app->second.objects.end()) return nullptr;
    const uint64_t moves = window_moves();
    if (it->second.window_moves != moves) {
      it->second.forget_geometry();
      it->second.window_moves = moves;
    }
    return &it->second;
  }

  Kept& entry(const ObjectRef& o) {
    Kept* kept = find(o);
    if (kept != nullptr) return *kept;
    Kept& made = application(o.bus, Clock::now()).objects[o.path];
    made.window_moves = window_moves();
    return made;
  }

  void forget_everything() {
    changed();
    registered = false;
    told_of_registrations.clear();
    applications.clear();
    bus_pids.clear();
    unknown_senders.clear();
    by_pid.clear();
    registry_owner.reset();
  }

  // --- events (on the connection's worker thread) ---

  void on_signal(GDBusMessage* message) {
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* sender = g_dbus_message_get_sender(message);
    const char* path = g_dbus_message_get_path(message);
    if (interface == nullptr || member == nullptr) return;
    GVariant* body = g_dbus_message_get_body(message);
    const std::string_view iface(interface);
    std::lock_guard lock(mutex);
    if (iface == "org.freedesktop.DBus") {
      if (std::string_view(member) != "NameOwnerChanged" || body == nullptr ||
          !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
        return;
      }
      const gchar* name = nullptr;
      const gchar* old_owner = nullptr;
      const gchar* new_owner = nullptr;
      g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
      if (std::string_view(name) == kRegistryBusName) {
        changed();
        if (*new_owner == '\0') {
          registry_owner.reset();
        } else {
          registry_owner = new_owner;
        }
        by_pid.clear();
        return;
      }
      // Other clients of the bus come and go (each assistive tool's connection): only the
      // going of an application something was kept of changes an answer.
      if (*new_owner == '\0' && knows(name)) {
        changed();
        gone(name);
      }
      return;
    }
    if (iface != "org.a11y.atspi.Event.Object" || sender == nullptr || path == nullptr) return;
    // This program's own windows tell of their changes as well (the bubble shown, moved and
    // hidden, the tray menu's labels): no answer about another application depends on them.
    // A connection is known to be this process's once a pass has asked the bus whose it is.
    if (auto known = bus_pids.find(sender); known != bus_pids.end()) {
      if (known->second == own_pid) return;
    } else if (unknown_senders.size() < kUnknownSendersKept) {
      unknown_senders.insert(sender);
    }
    changed();
    const std::string_view event(member);
    std::string detail;
    int32_t detail1 = 0;
    if (body != nullptr && g_variant_n_children(body) >= 2) {
      GVariant* first = g_variant_get_child_value(body, 0);
      GVariant* second = g_variant_get_child_value(body, 1);
      if (g_variant_is_of_type(first, G_VARIANT_TYPE_STRING)) {
        detail = g_variant_get_string(first, nullptr);
      }
      if (g_variant_is_of_type(second, G_VARIANT_TYPE_INT32)) detail1 = g_variant_get_int32(second);
      g_variant_unref(first);
      g_variant_unref(second);
    }
    if (registry_owner && *registry_owner == sender) {
      if (event == "ChildrenChanged") by_pid.clear();  // an application came or went
      return;
    }
    auto app = applications.find(sender);
    if (app == applications.end()) return;  // nothing kept of it
    KeptApplication& kept = app->second;
    auto object = kept.objects.find(path);
    Kept* o = object != kept.objects.end() ? &object->second : nullptr;
    if (event == "StateChanged") {
      if (detail == "focused") {
        if (detail1 != 0) {
          kept.focus = Focus::known;
          kept.focus_path = path;
        } else if (kept.focus != Focus::known || kept.focus_path == path) {
          kept.focus = Focus::unknown;
        }
      }
      if (detail == "defunct" && detail1 != 0) {
        if (kept.focus == Focus::known && kept.focus_path == path) kept.focus = Focus::unknown;
        if (o != nullptr) kept.objects.erase(object);
        return;
      }
      if (o != nullptr) o->states.reset();
    } else if (event == "TextChanged") {
      if (o != nullptr) {
        o->text.reset();
        o->selection.reset();
        o->characters.clear();
        o->ranges.clear();
      }
    } else if (event == "TextCaretMoved" || event == "TextSelectionChanged") {
      if (o != nullptr) {
        o->selection.reset();
        o->characters.clear();
        o->ranges.clear();
      }
    } else if (event == "BoundsChanged") {
      for (auto& [p, each] : kept.objects) each.forget_geometry();
    } else if (event == "PropertyChange") {
      if (o != nullptr && detail == "accessible-role") o->role.reset();
    }
  }

 private:
  static bool lists(const PidApplications& found, const std::string& bus) {
    return std::any_of(found.list.begin(), found.list.end(),
                       [&](const ObjectRef& app) { return app.bus == bus; });
  }

  bool knows(const std::string& bus) const {
    if (applications.contains(bus) || bus_pids.contains(bus)) return true;
    return std::any_of(by_pid.begin(), by_pid.end(),
                       [&](const auto& entry) { return lists(entry.second, bus); });
  }

  void gone(const std::string& bus) {
    applications.erase(bus);
    bus_pids.erase(bus);
    unknown_senders.erase(bus);
    std::erase_if(by_pid, [&](const auto& entry) { return lists(entry.second, bus); });
  }

  std::shared_ptr<WindowEvents> windows_;
};

// The connection's filter: every incoming signal is shown to the memory, every request sent is
// counted as an answer that was not a kept one; nothing is taken.
GDBusMessage* watch_signals(GDBusConnection* /*connection*/, GDBusMessage* message,
                            gboolean incoming, gpointer data) {
  const GDBusMessageType type = g_dbus_message_get_message_type(message);
  Memory& memory = **static_cast<std::shared_ptr<Memory>*>(data);
  if (incoming && type == G_DBUS_MESSAGE_TYPE_SIGNAL) memory.on_signal(message);
  if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL) memory.asked();
  return message;
}

// The descriptor of the connection to the accessibility bus, for a wait for changes to learn
// that the bus went away (a hang-up): a copy of its own, so that it never names another file.
class BusWatch {
 public:
  ~BusWatch() { set(nullptr); }
  void set(GDBusConnection* c) {
    std::lock_guard lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (c == nullptr) return;
    GIOStream* stream = g_dbus_connection_get_stream(c);
    if (!G_IS_SOCKET_CONNECTION(stream)) return;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    if (socket != nullptr) fd_ = ::fcntl(g_socket_get_fd(socket), F_DUPFD_CLOEXEC, 0);
  }
  int fd() {
    std::lock_guard lock(mutex_);
    return fd_;
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

void drop_memory_ref(gpointer data) { delete static_cast<std::shared_ptr<Memory>*>(data); }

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
    if (connection_ && !g_dbus_connection_is_closed(connection_.get())) {
      g_dbus_connection_remove_filter(connection_.get(), filter_);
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
    // Bringing an application to the front is the workspace's (through the window manager).
    return AxError::attribute_unsupported;
  }

  Ref create_value(const ax::Point& point) override { return make_value(point); }
  Ref create_value(const ax::Size& size) override { return make_value(size); }
  Ref create_value(const ax::Rect& rect) override { return make_value(rect); }
  Ref create_value(const ax::Range& range) override { return make_value(range); }
  Ref create_boolean(bool value) override { return std::make_shared<ax::Boolean>(value); }
  ax::EndMarkerFunction lookup_end_marker_function() override { return {}; }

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
    if (connection_) g_dbus_connection_remove_filter(connection_.get(), filter_);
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
    connection_ = connect();
    if (connection_) {
      listen(connection_.get());
      bus_watch_->set(connection_.get());
    }
    return connection_;
  }

  // The filter, the bus's match rules and the registry's event registrations; then the
  // registry's owner (the registry is started when it does not run yet).
  void listen(GDBusConnection* c) {
    filter_ = g_dbus_connection_add_filter(c, watch_signals, new std::shared_ptr<Memory>(memory_),
                                           drop_memory_ref);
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

  static ConnectionPtr open_bus(const std::string& address) {
    GError* raw = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (c == nullptr) return nullptr;
    g_dbus_connection_set_exit_on_close(c, FALSE);
    return share_connection(c);
  }

  // The session's accessibility switch, as assistive tools set it: org.a11y.Status.IsEnabled on
  // the session bus. Toolkits that read it when they start (GTK's and Qt's bridges, Chromium and
  // Electron applications) then expose their text fields; the accessibility bus also carries it
  // into the desktop's toolkit-accessibility setting. Applications already running may only
  // notice after a restart. The screen-reader flag (ScreenReaderEnabled) is never touched: a
  // desktop may start its screen reader when it is set.
  static void switch_on_session_accessibility(GDBusConnection* session) {
    Reply now = get_property(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                             "IsEnabled", kRegistryTimeoutMs);
    if (now && g_variant_is_of_type(now.value.get(), G_VARIANT_TYPE_BOOLEAN) &&
        g_variant_get_boolean(now.value.get())) {
      return;
    }
    (void)call(session, "org.a11y.Bus", "/org/a11y/bus", kProperties, "Set",
               g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)),
               "()", kRegistryTimeoutMs);
  }

  // The session bus's accessibility bus (org.a11y.Bus starts it when needed).
  static ConnectionPtr open_session_bus() {
    std::string session;
    if (const char* env = g_getenv("DBUS_SESSION_BUS_ADDRESS"); env != nullptr && *env != '\0') {
      session = env;
    } else if (const char* runtime = g_getenv("XDG_RUNTIME_DIR"); runtime != nullptr) {
      const std::string socket = std::string(runtime) + "/bus";
      if (::access(socket.c_str(), F_OK) == 0) session = "unix:path=" + socket;
    }
    if (session.empty()) return nullptr;
    return open_bus(session);
  }

  static ConnectionPtr connect() {
    const ConnectionPtr bus = open_session_bus();
    if (!bus) return nullptr;
    Reply reply = call(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                       nullptr, "(s)", kBusAddressTimeoutMs, /*auto_start=*/true);
    if (reply) switch_on_session_accessibility(bus.get());
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (!reply) return nullptr;
    const gchar* address = nullptr;
    g_variant_get(reply.value.get(), "(&s)", &address);
    if (address == nullptr || *address == '\0') return nullptr;
    return open_bus(address);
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
          return extents(call(c, o.bus, o.path, kComponent, "GetExtents",
                              g_variant_new("(u)", static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)),
                              "((iiii))", timeout),
                         "((iiii))", out);
        },
        rect);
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
          out.first = character_extents(c, o, timeout, offset, out.second);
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
          out.first = extents(call(c, o.bus, o.path, kText, "GetRangeExtents",
                                   g_variant_new("(iiu)", first, after,
                                                 static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)),
                                   "(iiii)", timeout),
                              "(iiii)", out.second);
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
    now.first = character_extents(c, o, timeout, offset, now.second);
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

  // The applications the registry knows, as (bus name, root path).
  static std::optional<std::vector<ObjectRef>> registry_applications(GDBusConnection* c) {
    Reply reply = call(c, kRegistryBusName, kRootPath, kAccessible, "GetChildren", nullptr,
                       "(a(so))", kRegistryTimeoutMs, /*auto_start=*/true);
    if (!reply) return std::nullopt;
    return object_list(reply.value.get(), 4096);
  }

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
    {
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

  // The focused accessible under `root`: through its Collection, else by a bounded walk.
  static AxError find_focused(GDBusConnection* c, const ObjectRef& root, int timeout,
                              std::optional<ObjectRef>& found) {
    GVariantBuilder states;
    g_variant_builder_init(&states, G_VARIANT_TYPE("ai"));
    const auto focused = static_cast<unsigned>(ATSPI_STATE_FOCUSED);
    for (unsigned word = 0; word < 2; ++word) {
      const uint32_t bits = focused / 32 == word ? (1u << (focused % 32)) : 0u;
      g_variant_builder_add(&states, "i", static_cast<gint32>(bits));
    }
    GVariant* rule = g_variant_new("(aiia{ss}iaiiasib)", &states,
                                   static_cast<gint32>(ATSPI_Collection_MATCH_ALL), nullptr,
                                   static_cast<gint32>(ATSPI_Collection_MATCH_ALL), nullptr,
                                   static_cast<gint32>(ATSPI_Collection_MATCH_ALL), nullptr,
                                   static_cast<gint32>(ATSPI_Collection_MATCH_ALL), FALSE);
    Reply reply =
        call(c, root.bus, root.path, kCollection, "GetMatches",
             g_variant_new("(@(aiia{ss}iaiiasib)uib)", rule,
                           static_cast<guint32>(ATSPI_Collection_SORT_ORDER_CANONICAL), 1, TRUE),
             "(a(so))", timeout);
    if (reply) {
      std::vector<ObjectRef> matches = object_list(reply.value.get(), 1);
      if (!matches.empty()) found = matches.front();
      return AxError::success;
    }
    // Qt has no Collection: it answers the unknown interface on its application object, which
    // the registry has just listed, as an unknown object.
    if (reply.error != AxError::attribute_unsupported && reply.error != AxError::invalid_element) {
      return reply.error;
    }
    return walk_for_focus(c, root, timeout, found);
  }

  // Depth first over showing accessibles, skipping the children of those that manage their
  // descendants (tables, long lists), within bounds of depth, count and time.
  static AxError walk_for_focus(GDBusConnection* c, const ObjectRef& root, int timeout,
                                std::optional<ObjectRef>& found) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(std::max(1000, 2 * timeout));
    std::vector<std::pair<ObjectRef, int>> stack{{root, 0}};
    int visited = 0;
    while (!stack.empty()) {
      if (++visited > kWalkMaxNodes || Clock::now() > deadline) return AxError::success;
      auto [node, depth] = std::move(stack.back());
      stack.pop_back();
      if (depth > 0) {
        uint64_t states = 0;
        const AxError error = read_states(c, node, timeout, states);
        if (error == AxError::cannot_complete) return error;
        if (error != AxError::success) continue;
        if (has_state(states, ATSPI_STATE_FOCUSED)) {
          found = node;
          return AxError::success;
        }
        if (!has_state(states, ATSPI_STATE_SHOWING) ||
            has_state(states, ATSPI_STATE_MANAGES_DESCENDANTS)) {
          continue;
        }
      }
      if (depth >= kWalkMaxDepth) continue;
      Reply children =
          call(c, node.bus, node.path, kAccessible, "GetChildren", nullptr, "(a(so))", timeout);
      if (!children) {
        if (children.error == AxError::cannot_complete) return children.error;
        continue;
      }
      std::vector<ObjectRef> list = object_list(children.value.get(), kWalkMaxChildren);
      for (auto it = list.rbegin(); it != list.rend(); ++it) stack.push_back({*it, depth + 1});
    }
    return AxError::success;
  }

  // --- one accessible ---

  static AxError read_states(GDBusConnection* c, const ObjectRef& o, int timeout,
                             uint64_t& states) {
    Reply reply = call(c, o.bus, o.path, kAccessible, "GetState", nullptr, "(au)", timeout);
    if (!reply) return reply.error;
    GVariant* array = g_variant_get_child_value(reply.value.get(), 0);
    states = 0;
    const gsize n = std::min<gsize>(g_variant_n_children(array), 2);
    for (gsize i = 0; i < n; ++i) {
      guint32 word = 0;
      g_variant_get_child(array, i, "u", &word);
      states |= static_cast<uint64_t>(word) << (32 * i);
    }
    g_variant_unref(array);
    return AxError::success;
  }

  static AxError read_role(GDBusConnection* c, const ObjectRef& o, int timeout, uint32_t& role) {
    Reply reply = call(c, o.bus, o.path, kAccessible, "GetRole", nullptr, "(u)", timeout);
    if (!reply) return reply.error;
    g_variant_get(reply.value.get(), "(u)", &role);
    return AxError::success;
  }

  // Success only when the accessible is not password text: nothing of its text is read.
  AxError check_readable(GDBusConnection* c, const ObjectRef& o, int timeout) {
    uint32_t role = 0;
    if (AxError error = role_of(c, o, timeout, role); error != AxError::success) return error;
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return AxError::attribute_unsupported;
    return AxError::success;
  }

  static AxError read_int(const Reply& reply, const char* format, int32_t& out) {
    if (!reply) return reply.error;
    g_variant_get(reply.value.get(), format, &out);
    return AxError::success;
  }

  static AxError get_text(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t start,
                          int32_t end, std::string& out) {
    Reply reply =
        call(c, o.bus, o.path, kText, "GetText", g_variant_new("(ii)", start, end), "(s)", timeout);
    if (!reply) return reply.error;
    const gchar* text = nullptr;
    g_variant_get(reply.value.get(), "(&s)", &text);
    out = text != nullptr ? text : "";
    return AxError::success;
  }

  // The first selection in characters (start ≤ end), or the caret as an empty one.
  static AxError selection(GDBusConnection* c, const ObjectRef& o, int timeout, int32_t& start,
                           int32_t& end) {
    int32_t count = 0;
    if (AxError error = read_int(
            call(c, o.bus, o.path, kText, "GetNSelections", nullptr, "(i)", timeout), "(i)", count);
        error != AxError::success) {
      return error;
    }
    if (count > 0) {
      Reply reply =
          call(c, o.bus, o.path, kText, "GetSelection", g_variant_new("(i)", 0), "(ii)", timeout);
      if (!reply) return reply.error;
      g_variant_get(reply.value.get(), "(ii)", &start, &end);
      if (start > end) std::swap(start, end);
      if (start != end) {
        start = std::max(start, 0);
        end = std::max(end, 0);
        return AxError::success;
      }
    }
    Reply caret = get_property(c, o.bus, o.path, kText, "CaretOffset", timeout);
    if (!caret) return caret.error;
    if (!g_variant_is_of_type(caret.value.get(), G_VARIANT_TYPE_INT32)) return AxError::failure;
    start = end = std::max(g_variant_get_int32(caret.value.get()), 0);
    return AxError::success;
  }

  static AxError extents(const Reply& reply, const char* format, ax::Rect& rect) {
    if (!reply) return reply.error;
    gint32 x = 0, y = 0, w = 0, h = 0;
    g_variant_get(reply.value.get(), format, &x, &y, &w, &h);
    rect = {static_cast<double>(x), static_cast<double>(y), static_cast<double>(w),
            static_cast<double>(h)};
    return AxError::success;
  }

  static AxError character_extents(GDBusConnection* c, const ObjectRef& o, int timeout,
                                   int32_t offset, ax::Rect& rect) {
    return extents(
        call(c, o.bus, o.path, kText, "GetCharacterExtents",
             g_variant_new("(iu)", offset, static_cast<guint32>(ATSPI_COORD_TYPE_SCREEN)), "(iiii)",
             timeout),
        "(iiii)", rect);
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
    if (attribute == ax::attr::value || attribute == ax::attr::selected_text ||
        attribute == ax::attr::selected_text_range) {
      if (AxError error = check_readable(c, o, timeout); error != AxError::success) return error;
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

  AxError bounds_for_range(GDBusConnection* c, const AtspiElement& e, const ax::Range& range,
                           Ref& value) {
    const ObjectRef& o = e.object();
    const int timeout = e.timeout();
    if (AxError error = check_readable(c, o, timeout); error != AxError::success) return error;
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
      AxError error = range_extents_of(c, o, timeout, first, after, rect);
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
    } else {
      // The insertion point: where the character at the location starts, else right after the
      // one before it. Its rectangle is the one the pass check asks again.
      if (AxError error = character_extents_of(c, o, timeout, first, rect);
          error != AxError::success && error != AxError::illegal_argument) {
        return error;
      }
      {
        std::lock_guard lock(memory_->mutex);
        if (Kept* kept = memory_->find(o)) kept->check_offset = first;
      }
      if (rect.height <= 0 && first > 0) {
        ax::Rect before;
        if (AxError error = character_extents_of(c, o, timeout, first - 1, before);
            error != AxError::success) {
          return error;
        }
        rect = {before.x + before.width, before.y, 0, before.height};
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

  guint filter_ = 0;

  std::mutex trust_mutex_;
  bool registry_asked_ = false;
  Clock::time_point registry_asked_at_;

  std::mutex full_mutex_;
  std::set<int32_t> full_pending_;  // process ids whose full accessibility is still to be asked

  std::shared_ptr<Memory> memory_;
  std::shared_ptr<BusWatch> bus_watch_ = std::make_shared<BusWatch>();
  std::mutex cache_mutex_;
  std::map<int32_t, ObjectRef> last_focus_;  // process id → the focused accessible found last
};

}  // namespace

std::shared_ptr<ax::Accessibility> make_atspi_accessibility(std::shared_ptr<WindowEvents> windows) {
  return std::make_shared<AtspiAccessibility>(std::move(windows));
}
std::shared_ptr<ax::Accessibility> make_atspi_accessibility() {
  return make_atspi_accessibility(nullptr);
}

}  // namespace quillbox::platform::linux_os
