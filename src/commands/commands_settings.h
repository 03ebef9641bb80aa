// The settings and preference commands: the settings as the pages see them (`UiSettings`), the
// preferences the panel's controls change, the tray texts in the user's language, the end of
// the welcome view and the list of applications in which the bubble is not shown.
//
// All of them run on the main thread inside the dispatcher, one at a time, so they change tray
// entries directly. Locks, in this order and never the reverse: `get_settings` holds the
// settings lock and takes `current_app` inside it; `save_prefs` holds the settings lock and
// takes `toggle_item` inside it; `set_tray_labels` takes `tray_items` and then `toggle_item`,
// one after the other, and inside each the label map; `finish_onboarding` and `set_app_hidden`
// take the settings lock alone.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "app/app_state.h"
#include "app/tray_labels.h"
#include "common/result.h"
#include "shell/shell.h"

namespace quillbox::commands {

// The platform name `UiSettings` gives the pages.
inline constexpr std::string_view kUiPlatform = "mac";

// The accepted values of the preferences that have a fixed set.
inline constexpr std::string_view kAppearances[] = {"system", "light", "dark"};
inline constexpr std::string_view kThemes[] = {"violet", "ocean", "forest", "sunset",
                                               "rose",   "amber", "ink"};
inline constexpr std::string_view kCursorIcons[] = {"nib",  "sparkle", "pen",
                                                    "wand", "feather", "type"};

// A language preference: at most 12 characters, each an ASCII letter, an ASCII digit or "-";
// the empty text is one.
bool is_language_tag(std::string_view text);

// The `UiSettings` object, made fresh: the settings as the pages see them, the application of
// the last opening of the assistant, whether an account token is stored, the backend origin
// and whether the program is trusted for Accessibility now. 15 members; the JSON value keeps
// its keys (and those of the nested objects) in alphabetical order.
nlohmann::json get_settings(AppState& state);

// Applies the members of `prefs` that pass their tests ("showBubble", "appearance", "theme",
// "cursorIcon", "language", "shortcuts", in this order; every other member and every value
// that fails a test is skipped), then saves and emits "prefs-changed" (null) to every window.
// A "showBubble" that is applied also sets the tray toggle's check mark. Fails with the
// reader's text when "shortcuts" cannot be read (nothing saved, no event, the members before it
// stay applied in memory), or with the save's text (no event, the changes stay in memory).
Result<void> save_prefs(const shell::App& app, AppState& state, const nlohmann::json& prefs);

// Replaces the tray-label map whole with `labels` and relabels the open, settings, welcome and
// quit entries, the toggle and the permission line; the update entry gets its idle text in the
// new language unless an update is pending or a check runs.
void set_tray_labels(const shell::App& app, AppState& state, LabelMap labels);

// Records that the welcome view has been finished, hides the panel and saves. Fails with the
// save's text (the panel is hidden and the flag set in memory all the same).
Result<void> finish_onboarding(const shell::App& app, AppState& state);

// Removes every hidden application with this id and appends {id, name} when `hidden` is true,
// then saves. Fails with the save's text (the change stays in memory).
Result<void> set_app_hidden(AppState& state, const std::string& id, const std::string& name,
                            bool hidden);

}  // namespace quillbox::commands
