// What the accessibility adapter learnt from the bus, kept while nothing says it changed, and
// the events that drop it.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/atspi_dbus.h"
#include "platform/linux/dbus_filter.h"
#include "platform/linux/desktop_platform.h"

namespace quillbox::platform::linux_os::atspi {

using Clock = std::chrono::steady_clock;
using ax::AxError;
using ax::Ref;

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

// The text as the adapter keeps it, with the map of its UTF-16 offsets.
std::shared_ptr<const TextSnapshot> make_snapshot(const std::string& utf8);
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
  // For characters placed with no height: the offset their places count twice (none: none).
  std::optional<std::optional<ax::Point>> doubled_offset;
  uint64_t window_moves = 0;  // the count when the rectangles were kept
  // The front window's drawings and the generation when the pass check last found the caret's
  // rectangle unchanged: while neither changed since, the check need not ask again.
  std::optional<std::pair<uint64_t, uint64_t>> checked;

  void forget_geometry() {
    extents.reset();
    characters.clear();
    ranges.clear();
    checked.reset();
    doubled_offset.reset();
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

// The focus as events tell it: not told, none, the accessible `focus_path`, or contested (two
// accessibles marked focused, neither told to have lost it: only a search tells which one holds
// the caret).
enum class Focus { unknown, none, known, contested };

// How an application's rectangles are placed on the screen: as it answers them in screen
// coordinates, or as it answers them relative to its window (GTK 4 answers no screen
// coordinates) moved by (dx, dy), where its window's content starts on the screen.
enum class Coordinates { screen, window };
struct Placement {
  Coordinates coordinates = Coordinates::screen;
  double dx = 0;
  double dy = 0;
};

struct KeptApplication {
  std::map<std::string, Kept> objects;  // by path
  // Decided at a character it was asked for, for the window place it was decided at (a move of
  // the window decides again).
  std::optional<std::pair<Placement, WindowEvents::Origin>> placement;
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
  // The accessible that took the focus last and has not lost it since, in any application
  // (those of this process once they are known as such excepted).
  std::optional<ObjectRef> focus_holder;
  std::map<std::string, uint32_t> bus_pids;  // unique bus name → process id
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
  // Where the front application's client window lies on the screen, when it is known.
  std::optional<WindowEvents::Origin> client_origin() const {
    return windows_ ? windows_->client_origin() : std::nullopt;
  }
  // The place where a caret blinks: a few pixels around the insertion point `r` (toolkits draw
  // their caret with a margin); in a single-line field (GTK draws all of an entry anew at each
  // blink) the whole `field`, which shows nothing else that changes without an event.
  void caret_at(const ax::Rect& r, const std::optional<ax::Rect>& field);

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
    focus_holder.reset();
  }

  // --- events (on the connection's worker thread) ---

  // Takes in one signal from the bus (on the connection's worker thread).
  void on_signal(GDBusMessage* message);

 private:
  static bool lists(const PidApplications& found, const std::string& bus);
  bool knows(const std::string& bus) const;
  void gone(const std::string& bus);

  std::shared_ptr<WindowEvents> windows_;
};

// The handler of the connection's filter: every incoming signal is shown to `memory`, every
// request sent is counted as an answer that was not a kept one; nothing is taken. Once the
// filter is stopped, the memory is no longer used by it.
ConnectionFilter::Handler watch_signals(std::shared_ptr<Memory> memory);

}  // namespace quillbox::platform::linux_os::atspi
