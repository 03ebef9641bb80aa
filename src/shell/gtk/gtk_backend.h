// The `gtk` backend: real windows on a Linux desktop.
//
// Each window is a GTK 3 window holding one WebKitGTK web view that shows a page of the
// application's assets under the application's own URL scheme (app_scheme.h). The tray icon is
// an AppIndicator (StatusNotifierItem) with a GTK menu, the global shortcut is a key grab on
// the X11 root window, and the monitors come from GDK. The event loop is a GLib main loop on
// the default main context, run by the thread that calls run().
//
// How it differs from a Mac desktop:
// - There is no accessory activation policy and no collection behaviour: windows skip the
//   taskbar and the pager, and a window visible on all workspaces is "sticky". A window that
//   may never take the focus is one that no window manager manages (override-redirect): it is
//   on every workspace, above the managed windows and in no task bar by itself, under any
//   manager and under the compositors that serve X11 clients through Xwayland.
// - AppIndicator has no click event of its own: a click on the icon opens its menu.
// - The tray's template flag has no meaning here; the image is shown as it is.
// - Global shortcuts need X11 (also Xwayland). GDK is asked for X11 first, so a Wayland session
//   with Xwayland still gets them; a session with no X server answers an error.
// - X11 keeps no copy of a selection: when the process ends (quit, or the restart into an
//   update) the clipboard text it owns is handed to the desktop's clipboard manager first, when
//   one runs (the freedesktop clipboard-store protocol: the CLIPBOARD_MANAGER selection and
//   SAVE_TARGETS); the hand-off takes at most 2 seconds, and ends earlier once the manager has
//   read the text. Without a manager that text is gone with the process, as on any X11 desktop.
// - SIGTERM, SIGINT and SIGHUP (kill, Ctrl+C in a terminal, the session's end) end a program
//   whose backend owns the process as quit() does, from the loop: the clipboard is handed on
//   and the windows and the tray (with its image file) are ended. A second one while the program
//   ends ends it at once (stop_signals.h).
// - A restart executes the program anew in the same process: the windows, their web processes
//   and the tray are ended and the web processes reaped first, and no descriptor of the old
//   program survives into the new one.
// - The web views keep no data on disk (an ephemeral website data manager) and save no
//   downloads: a download is cancelled as soon as it starts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/backend.h"

typedef struct _GtkWidget GtkWidget;

namespace quillbox::shell::gtk {

struct GtkBackendOptions {
  // The program's backend owns the process (Backend::ends_process()); a test that runs the
  // backend inside its own process turns this off.
  bool ends_process = true;
};

class GtkBackend final : public Backend {
 public:
  explicit GtkBackend(GtkBackendOptions options = {});
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  std::string_view name() const override { return "gtk"; }
  bool ends_process() const override;
  void attach(BackendHost* host, const Context* context) override;
  void run() override;
  void quit() override;
  bool post(std::function<void()> fn) override;
  bool restart_process() override;
  bool survives_failed_restart() const override { return false; }

  Result<void> create_window(const WindowConfig& config) override;
  Result<void> show_window(const std::string& label) override;
  Result<void> hide_window(const std::string& label) override;
  Result<bool> is_window_visible(const std::string& label) override;
  Result<void> focus_window(const std::string& label) override;
  Result<void> set_window_size(const std::string& label, LogicalSize size) override;
  Result<void> set_window_position(const std::string& label, LogicalPosition pos) override;
  Result<PhysicalPosition> window_outer_position(const std::string& label) override;
  Result<PhysicalSize> window_outer_size(const std::string& label) override;
  Result<double> window_scale_factor(const std::string& label) override;
  Result<void> center_window(const std::string& label) override;
  Result<void> start_dragging(const std::string& label) override;
  Result<void> toggle_maximize(const std::string& label) override;
  void deliver(const std::string& label, const std::string& message) override;

  Result<void> add_tray(const TrayModel& tray) override;
  Result<void> update_tray_item(const std::string& tray_id, const MenuEntryModel& item) override;

  Result<void> register_shortcut(const Shortcut& shortcut) override;
  Result<void> unregister_shortcut(const Shortcut& shortcut) override;

  Result<std::vector<Monitor>> monitors() override;

  // What is drawn, for tests; main thread only. Null (or nothing) when there is no such window
  // or tray icon.
  GtkWidget* window_widget(std::string_view label) const;
  GtkWidget* web_view_widget(std::string_view label) const;
  GtkWidget* tray_menu(std::string_view tray_id) const;
  std::optional<std::string> tray_icon_path(std::string_view tray_id) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillbox::shell::gtk
