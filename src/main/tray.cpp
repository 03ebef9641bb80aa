/*
 * Dispatches tray menu clicks by entry id and builds the quit entry. Permission and update clicks
 * run whatever hook installed_hooks() holds at click time, so the test's installed update hook
 * takes effect. Unknown ids fall through and do nothing.
 */
#include "main/tray.h"

#include <memory>

#include "app/hooks.h"
#include "app/tray_labels.h"

namespace quillbox {

Result<shell::MenuItem> quit_menu_item(const shell::App& app) {
  return app.menu_item("quit", label_for("quit"), true);
}

namespace {

void toggle_show_bubble(const shell::App& app, const shell::MenuItem& toggle) {
  std::shared_ptr<AppState> state = app_state(app);
  if (!state) return;
  // The new value is copied out so that the checkmark and the save run after the settings lock is
  // released; errors from both are discarded.
  bool shown;
  {
    auto settings = state->settings.lock();
    settings->show_bubble = !settings->show_bubble;
    shown = settings->show_bubble;
  }
  (void)toggle.set_checked(shown);
  (void)save_settings(*state);
}

// An unset hook, as after install_hooks({}), turns the click into a no-op instead of a call on an
// empty function.
void run_hook(AppHook hook, const shell::App& app) {
  if (hook) hook(app);
}

}  // namespace

void on_tray_menu_event(const shell::App& app, const shell::MenuItem& toggle,
                        const std::string& id) {
  if (id == "open") {
    spawn_open_assistant(app);
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "toggle") {
    toggle_show_bubble(app, toggle);
  } else if (id == "settings") {
    show_view(app, "settings");
  } else if (id == "welcome") {
    show_view(app, "welcome");
  } else if (id == "permission") {
    run_hook(installed_hooks().request_accessibility, app);
  } else if (id == "update") {
    run_hook(installed_hooks().update_clicked, app);
  }
}

}  // namespace quillbox
