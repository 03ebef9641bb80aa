// The backend interface: the part of the shell that draws and delivers.
//
// A backend renders windows, the tray and its menu, grabs global shortcuts, answers the list
// of monitors, runs the event loop and accepts work posted to it. It keeps no logic of the
// application: the common shell (everything in src/shell outside the backend folders) owns the
// window registry, the page bridge (invokes, replies, events, channels, grants), the tray
// model, main-thread dispatch, the runtime and the components. A backend reports what happens
// on its side (a page message, a page load, a tray click, a shortcut press) to its host, the
// common shell, always on the main thread.
//
// Threads: run() makes the calling thread the main thread. Every method except quit(), post()
// and the two constant ones is called only on the main thread, after attach() (restart_process()
// on another thread only once the loop has ended). A backend runs posted work without holding any
// lock of its own, and calls its host without holding one either. It may be destroyed on any thread
// once its loop has ended.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "shell/shell.h"

namespace quillbox::shell {

// One tray menu entry as the backend draws it.
struct MenuEntryModel {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool checked = false;
  bool is_check = false;
  bool is_separator = false;
  bool operator==(const MenuEntryModel&) const = default;
};

// A tray icon with its menu, top to bottom.
struct TrayModel {
  std::string id;
  Image icon;
  bool icon_is_template = false;
  std::string tooltip;
  bool menu_on_left_click = true;
  std::vector<MenuEntryModel> items;
};

// What a backend reports to the common shell. Every call is made on the main thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // The loop is ready: the shell runs setup (and what follows it). Called once, from run().
  // Answers setup's result; a backend that ends the process (ends_process()) never sees an
  // error here, since the shell has already ended the process.
  virtual Result<void> on_ready() = 0;
  // One message of a window's page, as the page's transport posted it (JSON text).
  virtual void on_page_message(const std::string& label, std::string_view text) = 0;
  // A new document has begun in the window (first load or reload): every call and channel of
  // the previous document is gone.
  virtual void on_page_load(const std::string& label) = 0;
  // The window no longer exists (closed by the system or the user).
  virtual void on_window_destroyed(const std::string& label) = 0;
  // The user chose an entry of a tray menu. A check-mark entry has already been flipped by
  // the menu itself; the shell keeps its record in step.
  virtual void on_tray_menu_click(const std::string& tray_id, const std::string& item_id) = 0;
  // A registered global shortcut went down or up.
  virtual void on_shortcut(const Shortcut& shortcut, ShortcutState state) = 0;
  // The system asked the program to end (SIGTERM, SIGINT or SIGHUP; stop_signals.h): it ends
  // as when it quits by itself. Reported once.
  virtual void on_stop_signal() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // "gtk" or "headless".
  virtual std::string_view name() const = 0;
  // True when the backend owns the process: a setup failure, exit() and a second start end
  // the process. False for the headless backend, which reports them to its test instead.
  virtual bool ends_process() const = 0;

  // Called once, before run(). `host` and `context` outlive the backend's loop.
  virtual void attach(BackendHost* host, const Context* context) = 0;

  // Runs the loop on the calling thread until quit(). Calls host->on_ready() once, first thing
  // inside the loop. Work posted before run() runs once the loop is ready (after on_ready()).
  virtual void run() = 0;
  // Ends the loop; any thread, also before run() (then run() returns at once after on_ready).
  virtual void quit() = 0;
  // Queues `fn` to run on the main thread, in the order posted. Answers false once the loop has
  // ended; work still queued when the loop ends is destroyed without being called.
  virtual bool post(std::function<void()> fn) = 0;
  // The application asked to restart (App::restart()). Answers true when the shell is to
  // re-execute the process now, after the backend has ended what must not outlive the old
  // program (its windows and their processes) and handed on what must (the clipboard); the
  // headless backend normally records the request, ends its loop and answers false.
  virtual bool restart_process() = 0;
  // After restart_process() answered true and the re-execution then failed: whether the old
  // program can go on as it was. The desktop backend has ended its windows and tray by then, so
  // the previous program is started again instead.
  virtual bool survives_failed_restart() const { return true; }

  // Windows. `label` is always one the shell created and has not seen destroyed.
  virtual Result<void> create_window(const WindowConfig& config) = 0;
  virtual Result<void> show_window(const std::string& label) = 0;
  virtual Result<void> hide_window(const std::string& label) = 0;
  virtual Result<bool> is_window_visible(const std::string& label) = 0;
  virtual Result<void> focus_window(const std::string& label) = 0;
  virtual Result<void> set_window_size(const std::string& label, LogicalSize size) = 0;
  virtual Result<void> set_window_position(const std::string& label, LogicalPosition pos) = 0;
  virtual Result<PhysicalPosition> window_outer_position(const std::string& label) = 0;
  virtual Result<PhysicalSize> window_outer_size(const std::string& label) = 0;
  virtual Result<double> window_scale_factor(const std::string& label) = 0;
  // Centres the window on the monitor that holds it; centered_placement() below says where.
  virtual Result<void> center_window(const std::string& label) = 0;
  // The page's drag region: moves the window with the pointer while the button is held.
  virtual Result<void> start_dragging(const std::string& label) = 0;
  virtual Result<void> toggle_maximize(const std::string& label) = 0;
  // Hands one core-to-page JSON message to the page (window.__shellReceive(text)).
  virtual void deliver(const std::string& label, const std::string& message) = 0;

  // Tray.
  virtual Result<void> add_tray(const TrayModel& tray) = 0;
  virtual Result<void> update_tray_item(const std::string& tray_id, const MenuEntryModel& item) = 0;

  // Global shortcuts; the error text says why the system refused.
  virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;

  virtual Result<std::vector<Monitor>> monitors() = 0;
};

// Where a window goes when it is centred. The monitor that holds the window is the one that
// contains the window's centre point, else the one it overlaps most, else the first monitor.
// The window is centred on that monitor's work area; `position` is its new outer top-left
// corner in logical units of that monitor (physical divided by its scale factor).
struct CenterPlacement {
  size_t monitor = 0;  // index into the monitor list
  LogicalPosition position;
};
std::optional<CenterPlacement> centered_placement(const std::vector<Monitor>& monitors,
                                                  PhysicalPosition outer_position,
                                                  PhysicalSize outer_size);

}  // namespace quillbox::shell
