// The headless backend: the whole shell with no display, for tests.
//
// A `Desktop` is a simulated desktop that one application runs on. Everything the shell would
// draw is kept as a record the test can read: windows (visible, focused, position, size, the
// monitor they were last centred on, counts of shows and hides), tray icons with their menus,
// registered global shortcuts and the monitor list. The test plays the user and the system:
// it presses shortcuts, clicks tray entries, sets the monitors, makes shortcut registration
// fail, and speaks to the core through a *page probe* exactly as a page does, with the JSON
// messages of docs/page-bridge.md (invoke and its reply, channels, events, reload).
//
// Typical test:
//
//   auto desktop = headless::Desktop::create();
//   Builder builder(desktop->backend());
//   builder.command_handler([](Invoke call) {
//     if (call.command() != "ping") return false;
//     call.resolve("pong");
//     return true;
//   });
//   builder.setup([](App app) -> Result<void> {
//     WindowConfig chat;
//     chat.label = "chat";
//     chat.url = "chat.html";
//     chat.visible = false;
//     auto window = app.create_window(chat);
//     if (!window) return window.error();
//     return ok();
//   });
//   auto running = headless::TestApp::start(desktop, std::move(builder), headless::test_context());
//   ASSERT_TRUE(running) << running.error().message;
//   auto page = desktop->page("chat");
//   auto reply = page->invoke("ping").wait();
//   ASSERT_TRUE(reply && reply->ok);
//   EXPECT_EQ(reply->value, "pong");
//   // ~TestApp ends the loop (exit 0) and joins the main thread.
//
// Threads: every method of Desktop, PageProbe, PendingReply and ProbeChannel may be called
// from any thread (the test's own thread, typically, while the event loop runs on the thread
// TestApp started). Methods that ask the loop for something (invoke, reload, a click, a
// shortcut press) post to the loop; the ones that say so wait until the loop has handled it.
// All waits are bounded by a timeout and answer nothing (or false) when it runs out; none of
// them may be called on the main thread itself, since the loop could not run meanwhile.
//
// Behaviour of the simulated desktop (the parts a test may rely on):
// - Windows start at position (0, 0) with their configured inner size, visible and focused as
//   configured (focused only when also visible and focusable). There is no frame: the outer
//   size equals the inner size. Physical values are the logical ones times the window's scale
//   factor (1.0 unless set_window_scale_factor() changes it).
// - show() makes a window visible and does not focus it; hide() makes it invisible and takes
//   its focus away; set_focus() focuses a visible, focusable window and unfocuses every other
//   window (on a hidden or unfocusable window it changes nothing and succeeds). At most one
//   window is focused.
// - center() centres the window on the work area of the monitor that holds it (see
//   centered_placement() in shell/backend.h) and records that monitor's name in `centered_on`;
//   set_position() clears `centered_on`.
// - start_dragging is counted; internal_toggle_maximize flips `maximized`.
// - A tray click on a check-mark entry flips its check mark before the handler runs, as a real
//   menu does; clicks on separators, on disabled entries and on entries of unknown ids are
//   refused with an error (a real menu cannot deliver them).
// - Only registered shortcuts can be pressed; pressing another is refused with an error.
// - Restart is recorded (restart_requests()) and ends the loop with status 0, unless the
//   desktop was made with `exec_on_restart`, in which case the process really re-executes.
// - One monitor at start: "HEADLESS-1", 1920 x 1080 at (0, 0), the whole screen as work area,
//   scale factor 1.
// - App::exit(status) ends the loop (TestApp::wait_exit() answers the status); a setup error
//   ends it with status 1 and is kept in setup_error(). Nothing here ends the process, and
//   nothing is written to standard error.
// - Every page receives every event emitted to its window, whether or not it listens (as with
//   a real page, shell.js filters by name); the probe keeps them all in events().
// - The command handler, tray menu handler and shortcut handler run on the loop thread (the
//   main thread); after the loop has ended, window, tray and dispatch calls answer an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "shell/backend.h"
#include "shell/shell.h"

namespace quillbox::shell::headless {

using Timeout = std::chrono::milliseconds;
inline constexpr Timeout kDefaultTimeout{5000};

struct DesktopState;  // shared inner state of a desktop
struct PageState;     // one page load of one window
struct ReplySlot;
struct ChannelInbox;

// ---------------------------------------------------------------------------------------------
// Records

struct WindowRecord {
  WindowConfig config;  // as the window was created
  bool visible = false;
  bool focused = false;
  bool maximized = false;
  LogicalPosition position;  // outer top-left corner
  LogicalSize size;          // inner size (also the outer size: no frame)
  double scale_factor = 1.0;
  std::optional<std::string> centered_on;  // monitor name of the last center()
  int show_count = 0;
  int hide_count = 0;
  int focus_count = 0;  // set_focus() calls that focused the window
  int center_count = 0;
  int drag_count = 0;       // start_dragging calls
  uint64_t page_loads = 1;  // 1 after creation, +1 per reload
};

// A tray icon as drawn: TrayModel of shell/backend.h (id, icon, tooltip, menu entries with
// their current texts, enabled states and check marks).
using TrayRecord = TrayModel;

// ---------------------------------------------------------------------------------------------
// Page probe

// The answer of one invoke, as the page's promise would settle.
struct Reply {
  bool ok = false;  // resolved (true) or rejected (false)
  Json value;
};

class PendingReply {
 public:
  // Waits for the reply; nothing when `timeout` ran out (or the page was reloaded first).
  std::optional<Reply> wait(Timeout timeout = kDefaultTimeout) const;
  // The reply if it has arrived, without waiting.
  std::optional<Reply> get() const;
  // How many replies with this call's id arrived (1 when the core answered exactly once).
  int reply_count() const;
  uint64_t id() const { return id_; }

  PendingReply(std::shared_ptr<ReplySlot> slot, uint64_t id) : slot_(std::move(slot)), id_(id) {}

 private:
  std::shared_ptr<ReplySlot> slot_;
  uint64_t id_ = 0;
};

// A channel made by the page (new Shell.Channel()). Pass reference() inside invoke arguments.
class ProbeChannel {
 public:
  uint64_t id() const { return id_; }
  std::string reference() const;  // "__CHANNEL__:<id>"
  // The messages in index order, as shell.js hands them to onmessage: a message that arrived
  // early is held until those before it arrived; a repeated index is dropped.
  std::vector<Json> messages() const;
  // Waits until at least `count` messages are in messages().
  bool wait_for(size_t count, Timeout timeout = kDefaultTimeout) const;
  // Every channel message as it arrived on the wire: (index, message), repeats included.
  std::vector<std::pair<uint64_t, Json>> wire() const;

  ProbeChannel(std::shared_ptr<ChannelInbox> inbox, uint64_t id)
      : inbox_(std::move(inbox)), id_(id) {}

 private:
  std::shared_ptr<ChannelInbox> inbox_;
  uint64_t id_ = 0;
};

// Speaks to the core as the page in one window does. A probe follows its window across
// reloads: after reload() it is the new page (nothing received yet, new ids from 1). Replies
// and channels taken before the reload belong to the old page and receive nothing more.
class PageProbe {
 public:
  const std::string& label() const { return label_; }

  // Sends {"type":"invoke","id":<next id>,"cmd":command,"args":args}. The reply is delivered
  // to the PendingReply; it is never lost, also when it arrives before wait() is called.
  PendingReply invoke(std::string command, Json args = Json::object()) const;
  // A new channel of this page load (ids 1, 2, … per load).
  ProbeChannel channel() const;
  // Sends any text as a page message (for malformed-message tests).
  void post_raw(std::string text) const;

  // Waits for the next event named `name` that this probe has not returned yet (each event is
  // returned once, in arrival order) and answers its payload.
  std::optional<Json> wait_event(std::string_view name, Timeout timeout = kDefaultTimeout) const;
  // Every event this page load received, in arrival order.
  std::vector<Event> events() const;
  // Every core-to-page message this page load received, as parsed JSON, in arrival order.
  std::vector<Json> received() const;
  // The same messages as the exact texts the page was given (member order as sent).
  std::vector<std::string> received_text() const;

  // Reloads the page: the old document is gone (its calls and channels with it) and a new
  // one begins. Waits until the core has been told; false when the loop did not handle it.
  bool reload(Timeout timeout = kDefaultTimeout) const;

  PageProbe(std::shared_ptr<DesktopState> desktop, std::string label)
      : desktop_(std::move(desktop)), label_(std::move(label)) {}

 private:
  std::shared_ptr<PageState> current() const;
  std::shared_ptr<DesktopState> desktop_;
  std::string label_;
};

// ---------------------------------------------------------------------------------------------
// The desktop

struct DesktopOptions {
  // App::restart() re-executes the process for real (for a test that runs a child program).
  bool exec_on_restart = false;
  // With exec_on_restart: the restart ends the windows first, as the desktop backend does, so a
  // failed re-execution cannot go on with them (Backend::survives_failed_restart).
  bool ends_windows_on_restart = false;
};

class Desktop {
 public:
  static std::shared_ptr<Desktop> create(DesktopOptions options = {});

  // The backend of this desktop, for Builder(desktop->backend()). One per desktop: a second
  // call answers nullptr.
  std::unique_ptr<Backend> backend();

  // Windows.
  std::vector<std::string> window_labels() const;  // in creation order
  std::optional<WindowRecord> window(std::string_view label) const;
  void set_window_scale_factor(std::string_view label, double scale);
  // The probe of a window's page; an error when there is no such window.
  Result<PageProbe> page(std::string_view label) const;

  // Tray.
  std::vector<TrayRecord> trays() const;
  std::optional<TrayRecord> tray(std::string_view id) const;
  // The entry of a tray menu with this id, as drawn now.
  std::optional<MenuEntryModel> tray_item(std::string_view tray_id, std::string_view item_id) const;
  // Clicks an entry; waits until the application's menu handler has returned.
  Result<void> click_tray_item(std::string_view tray_id, std::string_view item_id,
                               Timeout timeout = kDefaultTimeout);

  // Global shortcuts.
  std::vector<Shortcut> registered_shortcuts() const;
  // Makes every later registration fail with `error_text` (nothing: registrations succeed).
  void fail_shortcut_registration(std::optional<std::string> error_text);
  // Presses or releases a registered shortcut; waits until the handler has returned.
  Result<void> press_shortcut(const Shortcut& shortcut, Timeout timeout = kDefaultTimeout);
  Result<void> release_shortcut(const Shortcut& shortcut, Timeout timeout = kDefaultTimeout);

  // Monitors (answered by App::monitors() and used by center()).
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Monitor> monitors() const;

  // The loop.
  bool setup_ran() const;                          // setup has returned (either way)
  std::optional<std::string> setup_error() const;  // its error text when it failed
  bool loop_ended() const;
  int restart_requests() const;
  // Work posted to the loop and not yet started.
  size_t pending_work() const;

  // Waits until `predicate` holds; it is checked at every change of the desktop (records,
  // page messages, loop state) and at least every 20 ms. Answers its last value.
  bool wait_until(const std::function<bool()>& predicate, Timeout timeout = kDefaultTimeout) const;

  explicit Desktop(std::shared_ptr<DesktopState> state) : state_(std::move(state)) {}
  const std::shared_ptr<DesktopState>& state() const { return state_; }

 private:
  std::shared_ptr<DesktopState> state_;
};

// The desktop behind the most recent make_default_backend() of this library (for a test that
// builds the application with Builder()'s default backend); nullptr before the first one.
std::shared_ptr<Desktop> default_desktop();

// ---------------------------------------------------------------------------------------------
// Test harness

// A small context for tests: product "Quillbox", version "0.1.2", identifier
// "com.quillbox.desktop.test", the "quillbox" deep-link scheme, and grants of
// "event|listen", "event|unlisten", "window|start_dragging" and
// "window|internal_toggle_maximize" to every window ("*"). No assets.
Context test_context();

// Runs a built application on a thread of its own, which becomes the main thread.
class TestApp {
 public:
  // Builds `builder` (made with desktop->backend()) with `context`, starts the loop on a new
  // thread and waits until setup has run. Answers the build's error (for example "second
  // instance"), or an error when setup did not finish within `timeout`. A setup that failed is
  // not an error here: see setup_error().
  static Result<std::unique_ptr<TestApp>> start(std::shared_ptr<Desktop> desktop, Builder builder,
                                                Context context, Timeout timeout = kDefaultTimeout);

  App app() const { return app_; }
  Desktop& desktop() const { return *desktop_; }
  std::optional<std::string> setup_error() const { return desktop_->setup_error(); }

  // Waits until no more than `tasks_left` tasks of the application's runtime are running (none,
  // by default), then until the loop has run everything posted before: what the ended tasks did
  // has reached the records and the pages (once the loop has ended, nothing posted runs any
  // more). False when either wait took longer than `timeout`.
  bool settle(size_t tasks_left = 0, Timeout timeout = kDefaultTimeout) const;
  // Waits until the loop has ended (exit(), restart, setup failure) and answers run()'s status.
  std::optional<int> wait_exit(Timeout timeout = kDefaultTimeout);
  // Ends the loop with exit(0) when it still runs and joins the main thread.
  void stop();
  ~TestApp();

  TestApp(std::shared_ptr<Desktop> desktop, App app)
      : desktop_(std::move(desktop)), app_(std::move(app)) {}
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

 private:
  struct Loop;
  std::shared_ptr<Desktop> desktop_;
  App app_;
  std::shared_ptr<Loop> loop_;
  std::thread thread_;
};

}  // namespace quillbox::shell::headless
