// The tray menu: the quit entry and what a click on each entry does (the permission line's text
// is shared state: update_permission_item in app/tray_labels.h).
//
// From top to bottom the menu holds the permission line, open, the show-icon toggle, settings,
// how to use, the update entry, a separator and quit (setup builds it). Clicks arrive on the
// main thread.
#pragma once

#include <string>

#include "app/app_state.h"
#include "common/result.h"
#include "shell/shell.h"

namespace quillbox {

// A new entry "quit" with the text label_for("quit"), enabled.
Result<shell::MenuItem> quit_menu_item(const shell::App& app);

// The tray's menu-event handler. `toggle` is the handler's own handle of the show-icon toggle.
void on_tray_menu_event(const shell::App& app, const shell::MenuItem& toggle,
                        const std::string& id);

}  // namespace quillbox
