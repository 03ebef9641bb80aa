// The tray menu: the quit entry, the permission status line and what a click on each entry does.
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

// Sets the permission line's text for the Accessibility trust and greys it out while trust is
// granted. The entry's lock is released before the entry is changed (the change waits for the
// main thread when called elsewhere). Does nothing before setup stored the line.
void update_permission_item(AppState& state, bool trusted);

// The tray's menu-event handler. `toggle` is the handler's own handle of the show-icon toggle.
void on_tray_menu_event(const shell::App& app, const shell::MenuItem& toggle,
                        const std::string& id);

}  // namespace quillbox
