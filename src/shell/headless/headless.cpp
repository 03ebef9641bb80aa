/*
 * Provides an in-memory desktop backend for tests. It keeps windows, trays, shortcuts and monitors
 * as records in one DesktopState, which the backend shares with the test-facing Desktop,
 * PageProbe, PendingReply and ProbeChannel objects. Everything in it is guarded by
 * DesktopState::mutex, and every change notifies `changed`, which wakes the test-side waits. The
 * event loop is a queue of closures run by whichever thread calls run(). Test actions that must
 * reach the application (tray clicks, shortcuts, page messages, reloads) are posted to that loop,
 * so host callbacks run on the loop thread. TestApp runs a built application on its own thread and
 * waits for its setup.
 */
#include "shell/headless/headless.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "shell/runtime.h"

namespace quillbox::shell::headless {

namespace {
// wait_until() checks its predicate again at least this often, even when no notification arrives.
constexpr auto kPollSlice = std::chrono::milliseconds(20);

// Gives compact one-line JSON; invalid UTF-8 is replaced instead of throwing.
std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Inner state. One mutex (DesktopState::mutex) guards everything below; `changed` is notified
// at every change so waits can re-check.

struct ReplySlot {
  // Held weakly so that a PendingReply that outlives the desktop can still read its slot. `reply`
  // keeps the first reply with this id, and `count` counts every reply with it.
  std::weak_ptr<DesktopState> desktop;
  std::optional<Reply> reply;
  int count = 0;
};

// Puts channel messages back in index order: `wire` keeps each one as it arrived, `delivered`
// holds the in-order run from index 0, and `held` parks those that arrived ahead of next_index.
struct ChannelInbox {
  std::weak_ptr<DesktopState> desktop;
  std::vector<std::pair<uint64_t, Json>> wire;
  std::map<uint64_t, Json> held;  // arrived early
  uint64_t next_index = 0;
  std::vector<Json> delivered;
};

struct PageState {
  // A PageState stands for one page load, and reload() replaces it, so replies, channel messages
  // and events meant for an older load find no slot. Ids start at 1, because 0 marks a probe that
  // found no page.
  uint64_t load = 1;
  uint64_t next_invoke = 1;
  uint64_t next_channel = 1;
  std::map<uint64_t, std::shared_ptr<ReplySlot>> pending;
  std::map<uint64_t, std::shared_ptr<ChannelInbox>> channels;
  std::vector<Json> received;
  std::vector<std::string> received_text;
  std::vector<Event> events;
  std::map<std::string, size_t, std::less<>> event_cursor;  // per name: events already returned
};

struct WindowData {
  WindowRecord record;
  std::shared_ptr<PageState> page = std::make_shared<PageState>();
};

struct DesktopState {
  // Every desktop starts with one 1920×1080 monitor at the origin, whose work area covers it all.
  explicit DesktopState(DesktopOptions o) : options(o) {
    Monitor m;
    m.name = "HEADLESS-1";
    m.size = {1920, 1080};
    m.work_area = {{0, 0}, {1920, 1080}};
    monitors.push_back(m);
  }

  const DesktopOptions options;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;

  // Loop.
  bool backend_made = false;
  // Null until attach() runs and again once the backend is destroyed; each caller reads it under
  // the lock and skips the callback when it is null.
  BackendHost* host = nullptr;
  std::deque<std::function<void()>> queue;
  bool quit_requested = false;
  bool running = false;
  bool ended = false;
  // Set by run(), so that call_on_loop() can tell when it is already on the loop.
  std::thread::id loop_thread;

  // Records.
  std::vector<std::string> window_order;
  std::map<std::string, WindowData, std::less<>> windows;
  std::vector<TrayModel> trays;
  std::vector<Shortcut> shortcuts;
  std::optional<std::string> shortcut_failure;
  std::vector<Monitor> monitors;
  bool setup_ran = false;
  std::optional<std::string> setup_error;
  int restarts = 0;

  void notify() { changed.notify_all(); }

  bool post(std::function<void()> fn) {
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      queue.push_back(std::move(fn));
    }
    changed.notify_all();
    return true;
  }

  // Runs `fn` on the loop and waits for it (inline on the loop thread).
  Result<void> call_on_loop(std::function<Result<void>()> fn, Timeout timeout) {
    // On the loop thread `fn` runs inline, because waiting there would block the very loop that
    // must run it.
    bool on_loop = false;
    {
      std::lock_guard lock(mutex);
      on_loop = loop_thread == std::this_thread::get_id();
    }
    if (on_loop) return fn();
    struct Outcome {
      bool done = false;
      std::optional<Result<void>> result;
    };
    // The outcome is shared with the closure, so it stays alive when the caller gives up on a
    // timeout; the work then stays queued and may still run later.
    auto outcome = std::make_shared<Outcome>();
    bool posted = post([this, outcome, fn = std::move(fn)] {
      Result<void> r = fn();
      std::lock_guard lock(mutex);
      outcome->result.emplace(std::move(r));
      outcome->done = true;
      changed.notify_all();
    });
    if (!posted) return make_error("the event loop has ended");
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outcome->done && !ended) {
      // The result may have arrived just at the deadline, so `done` is checked once more before
      // giving up.
      if (changed.wait_until(lock, deadline) == std::cv_status::timeout && !outcome->done) {
        return make_error("the event loop did not answer in time");
      }
    }
    // The loop ended with the work still queued, and run() throws such work away uncalled.
    if (!outcome->done) return make_error("the event loop has ended");
    return std::move(*outcome->result);
  }

  WindowData* find(std::string_view label) {
    // The transparent comparator lets a string_view search the map without building a string.
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }
};

// ---------------------------------------------------------------------------------------------
// The backend

namespace {

Error no_window(std::string_view label) {
  return make_error("no window labelled `" + std::string(label) + "`");
}

class HeadlessBackend : public Backend {
 public:
  explicit HeadlessBackend(std::shared_ptr<DesktopState> state) : s_(std::move(state)) {}
  ~HeadlessBackend() override {
    // Clearing the host makes queued closures and the tray, shortcut and reload calls skip their
    // host callbacks instead of calling a destroyed host.
    std::lock_guard lock(s_->mutex);
    s_->host = nullptr;
  }

  std::string_view name() const override { return "headless"; }
  bool ends_process() const override { return false; }

  void attach(BackendHost* host, const Context*) override {
    std::lock_guard lock(s_->mutex);
    s_->host = host;
  }

  // attach() must come first, because the host is called without a null check. Setup (on_ready)
  // runs before any queued work, and its outcome is recorded for TestApp::start().
  void run() override {
    BackendHost* host = nullptr;
    {
      std::lock_guard lock(s_->mutex);
      s_->running = true;
      s_->loop_thread = std::this_thread::get_id();
      host = s_->host;
    }
    Result<void> setup = host->on_ready();
    {
      std::lock_guard lock(s_->mutex);
      s_->setup_ran = true;
      if (!setup) s_->setup_error = setup.error().message;
      s_->notify();
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(s_->mutex);
        // A quit request wins over queued work: whatever is still queued is thrown away below.
        s_->changed.wait(lock, [&] { return s_->quit_requested || !s_->queue.empty(); });
        if (s_->quit_requested) break;
        fn = std::move(s_->queue.front());
        s_->queue.pop_front();
      }
      fn();
      // The closure is destroyed before the lock is taken again, so that the destructors of its
      // captures never run under the mutex.
      fn = nullptr;
      std::lock_guard lock(s_->mutex);
      s_->notify();
    }
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(s_->mutex);
      s_->ended = true;
      s_->running = false;
      dropped.swap(s_->queue);
      s_->notify();
    }
    // The dropped closures are destroyed outside the lock, for the same reason.
    dropped.clear();  // destroyed uncalled, outside the lock
  }

  void quit() override {
    std::lock_guard lock(s_->mutex);
    s_->quit_requested = true;
    s_->notify();
  }

  bool post(std::function<void()> fn) override { return s_->post(std::move(fn)); }

  bool survives_failed_restart() const override { return !s_->options.ends_windows_on_restart; }

  bool restart_process() override {
    // With exec_on_restart this reports success and changes nothing. Otherwise it counts the
    // request and ends the loop as quit() does.
    if (s_->options.exec_on_restart) return true;
    std::lock_guard lock(s_->mutex);
    ++s_->restarts;
    s_->quit_requested = true;
    s_->notify();
    return false;
  }

  Result<void> create_window(const WindowConfig& config) override {
    std::lock_guard lock(s_->mutex);
    if (s_->find(config.label)) return make_error("a window `" + config.label + "` exists");
    WindowData data;
    data.record.config = config;
    data.record.visible = config.visible;
    data.record.size = config.inner_size;
    // A window starts focused only if it is visible, asks for focus and may take it; it then takes
    // the focus from all the others, so at most one window is focused.
    data.record.focused = config.visible && config.focused && config.focusable;
    if (data.record.focused) {
      for (auto& [label, w] : s_->windows) w.record.focused = false;
    }
    s_->windows.emplace(config.label, std::move(data));
    s_->window_order.push_back(config.label);
    s_->notify();
    return ok();
  }

  template <class F>
  Result<void> change(const std::string& label, F&& f) {
    std::lock_guard lock(s_->mutex);
    WindowData* w = s_->find(label);
    if (!w) return no_window(label);
    f(w->record);
    s_->notify();
    return ok();
  }

  Result<void> show_window(const std::string& label) override {
    return change(label, [](WindowRecord& r) {
      r.visible = true;
      ++r.show_count;
    });
  }
  Result<void> hide_window(const std::string& label) override {
    return change(label, [](WindowRecord& r) {
      r.visible = false;
      r.focused = false;
      ++r.hide_count;
    });
  }
  Result<bool> is_window_visible(const std::string& label) override {
    std::lock_guard lock(s_->mutex);
    WindowData* w = s_->find(label);
    if (!w) return no_window(label);
    return w->record.visible;
  }
  Result<void> focus_window(const std::string& label) override {
    std::lock_guard lock(s_->mutex);
    WindowData* w = s_->find(label);
    if (!w) return no_window(label);
    // A hidden or unfocusable window keeps everything as it is, and the call still succeeds.
    if (w->record.visible && w->record.config.focusable) {
      for (auto& [l, other] : s_->windows) other.record.focused = false;
      w->record.focused = true;
      ++w->record.focus_count;
    }
    s_->notify();
    return ok();
  }
  Result<void> set_window_size(const std::string& label, LogicalSize size) override {
    return change(label, [&](WindowRecord& r) { r.size = size; });
  }
  Result<void> set_window_position(const std::string& label, LogicalPosition pos) override {
    return change(label, [&](WindowRecord& r) {
      r.position = pos;
      // An explicit position means the window no longer sits where center_window() put it.
      r.centered_on.reset();
    });
  }
  static PhysicalPosition physical_position(const WindowRecord& r) {
    // Logical times scale, rounded to the nearest: x = 10.25 at scale 1.5 gives 15.375, so 15. The
    // outer size is the inner size, since these windows have no frame.
    return {static_cast<int32_t>(std::lround(r.position.x * r.scale_factor)),
            static_cast<int32_t>(std::lround(r.position.y * r.scale_factor))};
  }
  static PhysicalSize physical_size(const WindowRecord& r) {
    // Negative lengths are clamped to 0 before rounding.
    return {static_cast<uint32_t>(std::lround(std::max(0.0, r.size.width * r.scale_factor))),
            static_cast<uint32_t>(std::lround(std::max(0.0, r.size.height * r.scale_factor)))};
  }
  Result<PhysicalPosition> window_outer_position(const std::string& label) override {
    std::lock_guard lock(s_->mutex);
    WindowData* w = s_->find(label);
    if (!w) return no_window(label);
    return physical_position(w->record);
  }
  Result<PhysicalSize> window_outer_size(const std::string& label) override {
    std::lock_guard lock(s_->mutex);
    WindowData* w = s_->find(label);
    if (!w) return no_window(label);
    return physical_size(w->record);
  }
  Result<double> window_scale_factor(const std::string& label) override {
    std::lock_guard lock(s_->mutex);
    WindowData* w = s_->find(label);
    if (!w) return no_window(label);
    return w->record.scale_factor;
  }
  Result<void> center_window(const std::string& label) override {
    std::lock_guard lock(s_->mutex);
    WindowData* w = s_->find(label);
    if (!w) return no_window(label);
    // The current physical position and size go to centered_placement(), and the monitor it chose
    // is recorded by name.
    auto placement =
        centered_placement(s_->monitors, physical_position(w->record), physical_size(w->record));
    if (!placement) return make_error("there is no monitor to centre on");
    w->record.position = placement->position;
    w->record.centered_on = s_->monitors[placement->monitor].name;
    ++w->record.center_count;
    s_->notify();
    return ok();
  }
  Result<void> start_dragging(const std::string& label) override {
    return change(label, [](WindowRecord& r) { ++r.drag_count; });
  }
  Result<void> toggle_maximize(const std::string& label) override {
    return change(label, [](WindowRecord& r) { r.maximized = !r.maximized; });
  }

  void deliver(const std::string& label, const std::string& message) override {
    // Parsing does not throw: invalid text gives a discarded value that is not an object, so it is
    // recorded but matches no type below.
    Json m = Json::parse(message, nullptr, false);
    std::lock_guard lock(s_->mutex);
    WindowData* w = s_->find(label);
    if (!w) return;
    PageState& page = *w->page;
    page.received.push_back(m);
    page.received_text.push_back(message);
    const std::string type = m.is_object() && m.contains("type") && m["type"].is_string()
                                 ? m["type"].get<std::string>()
                                 : std::string();
    // A reply for an id that is not pending, such as one from an earlier load, is recorded and
    // otherwise ignored. The first reply fills the slot, and later ones are only counted.
    if (type == "reply" && m.contains("id") && m["id"].is_number_unsigned()) {
      auto it = page.pending.find(m["id"].get<uint64_t>());
      if (it != page.pending.end()) {
        ReplySlot& slot = *it->second;
        ++slot.count;
        if (!slot.reply) {
          // A missing "ok" counts as false, and a missing "value" becomes null.
          slot.reply = Reply{m.value("ok", false), m.contains("value") ? m["value"] : Json()};
        }
      }
    } else if (type == "event" && m.contains("event") && m["event"].is_string()) {
      page.events.push_back(Event{m["event"].get<std::string>(),
                                  dump(m.contains("payload") ? m["payload"] : Json())});
    } else if (type == "channel" && m.contains("id") && m["id"].is_number_unsigned() &&
               m.contains("index") && m["index"].is_number_unsigned()) {
      auto it = page.channels.find(m["id"].get<uint64_t>());
      if (it != page.channels.end()) {
        ChannelInbox& inbox = *it->second;
        const auto index = m["index"].get<uint64_t>();
        Json body = m.contains("message") ? m["message"] : Json();
        inbox.wire.emplace_back(index, body);
        // Say next_index is 0 and indices 1, 2, 0 arrive in that order: 1 and 2 are held, then 0
        // is delivered, the loop drains 1 and 2, and next_index becomes 3. An index below
        // next_index is kept only in `wire`, and a second copy of a held index is dropped.
        if (index == inbox.next_index) {
          inbox.delivered.push_back(std::move(body));
          ++inbox.next_index;
          for (auto h = inbox.held.find(inbox.next_index); h != inbox.held.end();
               h = inbox.held.find(inbox.next_index)) {
            inbox.delivered.push_back(std::move(h->second));
            inbox.held.erase(h);
            ++inbox.next_index;
          }
        } else if (index > inbox.next_index) {
          inbox.held.emplace(index, std::move(body));
        }
      }
    }
    s_->notify();
  }

  Result<void> add_tray(const TrayModel& tray) override {
    std::lock_guard lock(s_->mutex);
    for (const TrayModel& t : s_->trays) {
      if (t.id == tray.id) return make_error("a tray icon `" + tray.id + "` exists");
    }
    s_->trays.push_back(tray);
    s_->notify();
    return ok();
  }

  // Replaces the whole first non-separator entry with a matching id, in the first tray with that
  // id.
  Result<void> update_tray_item(const std::string& tray_id, const MenuEntryModel& item) override {
    std::lock_guard lock(s_->mutex);
    for (TrayModel& t : s_->trays) {
      if (t.id != tray_id) continue;
      for (MenuEntryModel& e : t.items) {
        if (!e.is_separator && e.id == item.id) {
          e = item;
          s_->notify();
          return ok();
        }
      }
      return make_error("no menu entry `" + item.id + "` in tray `" + tray_id + "`");
    }
    return make_error("no tray icon `" + tray_id + "`");
  }

  Result<void> register_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(s_->mutex);
    // A failure text set by fail_shortcut_registration() makes every registration fail with that
    // text.
    if (s_->shortcut_failure) return make_error(*s_->shortcut_failure);
    if (std::find(s_->shortcuts.begin(), s_->shortcuts.end(), shortcut) != s_->shortcuts.end()) {
      return make_error(shortcut.to_string() + " is already grabbed");
    }
    s_->shortcuts.push_back(shortcut);
    s_->notify();
    return ok();
  }

  Result<void> unregister_shortcut(const Shortcut& shortcut) override {
    std::lock_guard lock(s_->mutex);
    auto it = std::find(s_->shortcuts.begin(), s_->shortcuts.end(), shortcut);
    if (it == s_->shortcuts.end()) return make_error(shortcut.to_string() + " is not grabbed");
    s_->shortcuts.erase(it);
    s_->notify();
    return ok();
  }

  Result<std::vector<Monitor>> monitors() override {
    std::lock_guard lock(s_->mutex);
    return s_->monitors;
  }

 private:
  std::shared_ptr<DesktopState> s_;
};

std::mutex g_default_mutex;
// Holds the desktop behind make_default_backend(), so that tests can reach it through
// default_desktop().
std::shared_ptr<Desktop> g_default_desktop;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Desktop

std::shared_ptr<Desktop> Desktop::create(DesktopOptions options) {
  return std::make_shared<Desktop>(std::make_shared<DesktopState>(options));
}

std::unique_ptr<Backend> Desktop::backend() {
  std::lock_guard lock(state_->mutex);
  // A desktop hands out one backend only; later calls get null.
  if (state_->backend_made) return nullptr;
  state_->backend_made = true;
  return std::make_unique<HeadlessBackend>(state_);
}

std::vector<std::string> Desktop::window_labels() const {
  std::lock_guard lock(state_->mutex);
  return state_->window_order;
}

std::optional<WindowRecord> Desktop::window(std::string_view label) const {
  std::lock_guard lock(state_->mutex);
  WindowData* w = state_->find(label);
  if (!w) return std::nullopt;
  return w->record;
}

void Desktop::set_window_scale_factor(std::string_view label, double scale) {
  std::lock_guard lock(state_->mutex);
  if (WindowData* w = state_->find(label)) {
    w->record.scale_factor = scale;
    state_->notify();
  }
}

Result<PageProbe> Desktop::page(std::string_view label) const {
  std::lock_guard lock(state_->mutex);
  if (!state_->find(label)) return no_window(label);
  // The probe keeps the label, not a PageState, so each of its calls resolves the page current at
  // that moment and follows reloads.
  return PageProbe(state_, std::string(label));
}

std::vector<TrayRecord> Desktop::trays() const {
  std::lock_guard lock(state_->mutex);
  return state_->trays;
}

std::optional<TrayRecord> Desktop::tray(std::string_view id) const {
  std::lock_guard lock(state_->mutex);
  for (const TrayModel& t : state_->trays) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

std::optional<MenuEntryModel> Desktop::tray_item(std::string_view tray_id,
                                                 std::string_view item_id) const {
  std::lock_guard lock(state_->mutex);
  for (const TrayModel& t : state_->trays) {
    if (t.id != tray_id) continue;
    for (const MenuEntryModel& e : t.items) {
      if (!e.is_separator && e.id == item_id) return e;
    }
  }
  return std::nullopt;
}

Result<void> Desktop::click_tray_item(std::string_view tray_id, std::string_view item_id,
                                      Timeout timeout) {
  std::string tray(tray_id);
  std::string item(item_id);
  // The click runs on the loop, as a real menu click would. The host is called after the lock is
  // released, because its handler may call back into the backend, which takes the same
  // non-recursive mutex.
  auto s = state_;
  return s->call_on_loop(
      [s, tray, item]() -> Result<void> {
        BackendHost* host = nullptr;
        {
          std::lock_guard lock(s->mutex);
          MenuEntryModel* found = nullptr;
          for (TrayModel& t : s->trays) {
            if (t.id != tray) continue;
            for (MenuEntryModel& e : t.items) {
              // No break: with repeated ids, the last matching entry is the one clicked.
              if (!e.is_separator && e.id == item) found = &e;
            }
          }
          if (!found) return make_error("no menu entry `" + item + "` in tray `" + tray + "`");
          if (!found->enabled) return make_error("the menu entry `" + item + "` is disabled");
          // A check entry flips before the host hears of the click, so the handler sees the new
          // state.
          if (found->is_check) found->checked = !found->checked;
          host = s->host;
          s->notify();
        }
        if (host) host->on_tray_menu_click(tray, item);
        return ok();
      },
      timeout);
}

std::vector<Shortcut> Desktop::registered_shortcuts() const {
  std::lock_guard lock(state_->mutex);
  return state_->shortcuts;
}

void Desktop::fail_shortcut_registration(std::optional<std::string> error_text) {
  std::lock_guard lock(state_->mutex);
  // Passing nullopt lets registrations succeed again; shortcuts already registered stay.
  state_->shortcut_failure = std::move(error_text);
}

namespace {
Result<void> trigger_shortcut(const std::shared_ptr<DesktopState>& s, const Shortcut& shortcut,
                              ShortcutState state, Timeout timeout) {
  return s->call_on_loop(
      [s, shortcut, state]() -> Result<void> {
        BackendHost* host = nullptr;
        {
          std::lock_guard lock(s->mutex);
          if (std::find(s->shortcuts.begin(), s->shortcuts.end(), shortcut) == s->shortcuts.end()) {
            return make_error("the shortcut " + shortcut.to_string() + " is not registered");
          }
          host = s->host;
        }
        if (host) host->on_shortcut(shortcut, state);
        return ok();
      },
      timeout);
}
}  // namespace

Result<void> Desktop::press_shortcut(const Shortcut& shortcut, Timeout timeout) {
  return trigger_shortcut(state_, shortcut, ShortcutState::Pressed, timeout);
}

Result<void> Desktop::release_shortcut(const Shortcut& shortcut, Timeout timeout) {
  return trigger_shortcut(state_, shortcut, ShortcutState::Released, timeout);
}

void Desktop::set_monitors(std::vector<Monitor> monitors) {
  std::lock_guard lock(state_->mutex);
  state_->monitors = std::move(monitors);
  state_->notify();
}

std::vector<Monitor> Desktop::monitors() const {
  std::lock_guard lock(state_->mutex);
  return state_->monitors;
}

bool Desktop::setup_ran() const {
  std::lock_guard lock(state_->mutex);
  return state_->setup_ran;
}

std::optional<std::string> Desktop::setup_error() const {
  std::lock_guard lock(state_->mutex);
  return state_->setup_error;
}

bool Desktop::loop_ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

size_t Desktop::pending_work() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

int Desktop::restart_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->restarts;
}

bool Desktop::wait_until(const std::function<bool()>& predicate, Timeout timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The predicate runs without the lock, since Desktop's accessors, such as setup_ran(), take
    // the mutex themselves. Each wait lasts at most kPollSlice, and the predicate gets one last
    // check at the deadline.
    if (predicate()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return predicate();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, std::min(deadline, now + kPollSlice));
  }
}

std::shared_ptr<Desktop> default_desktop() {
  std::lock_guard lock(g_default_mutex);
  return g_default_desktop;
}

// ---------------------------------------------------------------------------------------------
// Page probe

std::shared_ptr<PageState> PageProbe::current() const {
  // Callers hold desktop_->mutex; this gives null when no window has the label.
  WindowData* w = desktop_->find(label_);
  return w ? w->page : nullptr;
}

PendingReply PageProbe::invoke(std::string command, Json args) const {
  auto slot = std::make_shared<ReplySlot>();
  slot->desktop = desktop_;
  uint64_t id = 0;
  {
    std::lock_guard lock(desktop_->mutex);
    std::shared_ptr<PageState> page = current();
    // With no page, nothing is sent, and the slot with id 0 never fills.
    if (!page) return PendingReply(slot, 0);
    id = page->next_invoke++;
    // The slot is registered before the message is posted, so the page's reply always finds it.
    page->pending.emplace(id, slot);
  }
  Json message = {
      {"type", "invoke"}, {"id", id}, {"cmd", std::move(command)}, {"args", std::move(args)}};
  // The invoke reaches the host through the loop, as though the page had posted it.
  post_raw(dump(message));
  return PendingReply(slot, id);
}

ProbeChannel PageProbe::channel() const {
  auto inbox = std::make_shared<ChannelInbox>();
  inbox->desktop = desktop_;
  std::lock_guard lock(desktop_->mutex);
  std::shared_ptr<PageState> page = current();
  if (!page) return ProbeChannel(inbox, 0);
  const uint64_t id = page->next_channel++;
  // The inbox is registered under the page's next channel id, which reference() then names for use
  // in invoke arguments.
  page->channels.emplace(id, inbox);
  return ProbeChannel(inbox, id);
}

void PageProbe::post_raw(std::string text) const {
  auto s = desktop_;
  std::string label = label_;
  s->post([s, label, text = std::move(text)] {
    BackendHost* host = nullptr;
    {
      std::lock_guard lock(s->mutex);
      host = s->host;
    }
    if (host) host->on_page_message(label, text);
  });
}

std::optional<Json> PageProbe::wait_event(std::string_view name, Timeout timeout) const {
  std::optional<Json> found;
  const std::string key(name);
  // Each call takes the next event of this name that has not been returned yet. With events a, b,
  // a and a cursor for "a" at 1, it returns the second "a" and moves the cursor to 2. The cursors
  // belong to the PageState, so a reload starts them over.
  auto take = [&]() -> bool {
    std::shared_ptr<PageState> page = current();
    if (!page) return false;
    size_t& cursor = page->event_cursor[key];
    size_t seen = 0;
    for (const Event& e : page->events) {
      if (e.name != key) continue;
      if (seen++ == cursor) {
        ++cursor;
        found = Json::parse(e.payload, nullptr, false);
        return true;
      }
    }
    return false;
  };
  std::unique_lock lock(desktop_->mutex);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!take()) {
    if (desktop_->changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look after the deadline, for an event that came in with the timeout.
      take();
      break;
    }
  }
  return found;
}

std::vector<Event> PageProbe::events() const {
  std::lock_guard lock(desktop_->mutex);
  std::shared_ptr<PageState> page = current();
  return page ? page->events : std::vector<Event>{};
}

std::vector<Json> PageProbe::received() const {
  std::lock_guard lock(desktop_->mutex);
  std::shared_ptr<PageState> page = current();
  return page ? page->received : std::vector<Json>{};
}

std::vector<std::string> PageProbe::received_text() const {
  std::lock_guard lock(desktop_->mutex);
  std::shared_ptr<PageState> page = current();
  return page ? page->received_text : std::vector<std::string>{};
}

bool PageProbe::reload(Timeout timeout) const {
  auto s = desktop_;
  std::string label = label_;
  Result<void> r = s->call_on_loop(
      [s, label]() -> Result<void> {
        BackendHost* host = nullptr;
        {
          std::lock_guard lock(s->mutex);
          WindowData* w = s->find(label);
          if (!w) return no_window(label);
          // A new load gets a fresh PageState with the next load number, which cuts off the old
          // load's pending replies, channels and events. The host hears of it after the lock is
          // released.
          auto page = std::make_shared<PageState>();
          page->load = w->page->load + 1;
          w->page = std::move(page);
          w->record.page_loads = w->page->load;
          host = s->host;
          s->notify();
        }
        if (host) host->on_page_load(label);
        return ok();
      },
      timeout);
  // False when the window is missing or the loop did not answer in time.
  return r.ok();
}

std::optional<Reply> PendingReply::wait(Timeout timeout) const {
  auto s = slot_->desktop.lock();
  // Once the desktop is gone, no reply can come, and whatever the slot holds is returned without a
  // lock.
  if (!s) return slot_->reply;
  std::unique_lock lock(s->mutex);
  // Wakes on a reply, on the end of the loop, or when the timeout runs out.
  s->changed.wait_for(lock, timeout, [&] { return slot_->reply.has_value() || s->ended; });
  return slot_->reply;
}

std::optional<Reply> PendingReply::get() const {
  auto s = slot_->desktop.lock();
  if (!s) return slot_->reply;
  std::lock_guard lock(s->mutex);
  return slot_->reply;
}

int PendingReply::reply_count() const {
  auto s = slot_->desktop.lock();
  if (!s) return slot_->count;
  std::lock_guard lock(s->mutex);
  return slot_->count;
}

std::string ProbeChannel::reference() const { return "__CHANNEL__:" + std::to_string(id_); }

std::vector<Json> ProbeChannel::messages() const {
  auto s = inbox_->desktop.lock();
  if (!s) return inbox_->delivered;
  std::lock_guard lock(s->mutex);
  return inbox_->delivered;
}

bool ProbeChannel::wait_for(size_t count, Timeout timeout) const {
  auto s = inbox_->desktop.lock();
  if (!s) return inbox_->delivered.size() >= count;
  std::unique_lock lock(s->mutex);
  // True once at least `count` messages have been delivered in order; messages held out of order
  // do not count.
  return s->changed.wait_for(lock, timeout, [&] { return inbox_->delivered.size() >= count; });
}

std::vector<std::pair<uint64_t, Json>> ProbeChannel::wire() const {
  auto s = inbox_->desktop.lock();
  if (!s) return inbox_->wire;
  std::lock_guard lock(s->mutex);
  return inbox_->wire;
}

// ---------------------------------------------------------------------------------------------
// Harness

Context test_context() {
  Context c;
  c.product_name = "Quillbox";
  c.version = "0.1.2";
  c.identifier = "com.quillbox.desktop.test";
  c.content_security_policy = "default-src 'self'";
  c.component_settings = {{"deep-link", {{"desktop", {{"schemes", {"quillbox"}}}}}}};
  // Each of these commands is granted with the single pattern "*".
  for (const char* command : {"event|listen", "event|unlisten", "window|start_dragging",
                              "window|internal_toggle_maximize"}) {
    c.grants.push_back(Grant{command, {"*"}});
  }
  return c;
}

struct TestApp::Loop {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
};

Result<std::unique_ptr<TestApp>> TestApp::start(std::shared_ptr<Desktop> desktop, Builder builder,
                                                Context context, Timeout timeout) {
  Result<BuiltApp> built = builder.build(std::move(context));
  if (!built) return built.error();
  // The handle is taken before `built` is moved into the thread that runs it.
  auto app = std::make_unique<TestApp>(desktop, built->handle());
  app->loop_ = std::make_shared<Loop>();
  app->thread_ = std::thread([loop = app->loop_, b = std::move(*built)]() mutable {
    const int status = b.run();
    std::lock_guard lock(loop->mutex);
    loop->status = status;
    loop->done = true;
    loop->cv.notify_all();
  });
  // A failed setup or an ended loop still counts as a start; setup_error() and loop_ended() tell
  // which happened.
  if (!desktop->wait_until([&] { return desktop->setup_ran() || desktop->loop_ended(); },
                           timeout)) {
    app->app_.exit(1);
    // After the detach, stop() finds the thread unjoinable and returns at once.
    app->thread_.detach();  // setup is stuck; the loop cannot be joined
    return make_error("setup did not finish in time");
  }
  return app;
}

bool TestApp::settle(size_t tasks_left, Timeout timeout) const {
  // Only a ThreadRuntime can report its tasks; any other runtime makes this return false.
  auto* runtime = dynamic_cast<ThreadRuntime*>(&app_.runtime());
  if (runtime == nullptr || !runtime->wait_for_tasks(tasks_left, timeout)) return false;
  // The loop runs its work in order: once this call has run, so has all work posted before it.
  // An ended loop runs nothing more.
  return desktop_->state()->call_on_loop([] { return ok(); }, timeout).ok() ||
         desktop_->loop_ended();
}

std::optional<int> TestApp::wait_exit(Timeout timeout) {
  std::unique_lock lock(loop_->mutex);
  // nullopt when the application has not exited within the timeout.
  if (!loop_->cv.wait_for(lock, timeout, [&] { return loop_->done; })) return std::nullopt;
  return loop_->status;
}

void TestApp::stop() {
  // A second call, or one after a failed start, finds nothing to join.
  if (!thread_.joinable()) return;
  app_.exit(0);
  thread_.join();
}

TestApp::~TestApp() { stop(); }

}  // namespace quillbox::shell::headless

namespace quillbox::shell {

std::unique_ptr<Backend> make_default_backend() {
  // Each call makes a new desktop, which replaces the one default_desktop() returns.
  auto desktop = headless::Desktop::create();
  std::unique_ptr<Backend> backend = desktop->backend();
  std::lock_guard lock(headless::g_default_mutex);
  headless::g_default_desktop = std::move(desktop);
  return backend;
}

}  // namespace quillbox::shell
