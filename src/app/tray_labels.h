// The texts of the tray menu. One process-wide label map, `TRAY_LABELS`, holds the texts the
// chat page sent in the user's language; every key it lacks falls back to the English default
// carried here, so a map that omits a key brings that key back to English.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "app/guarded.h"

namespace quillbox {

struct AppState;

using LabelMap = std::map<std::string, std::string, std::less<>>;

// Label key → text. Replaced whole when the page sends new labels; its lock is held only while
// a text is looked up and copied, and may be taken while a tray entry field's lock is held
// (never the reverse).
extern Guarded<LabelMap> TRAY_LABELS;

// Label keys and their English defaults. "…" is U+2026, "✓" U+2713, "⚠️" U+26A0 U+FE0F.
inline constexpr std::string_view kOpenKey = "open";
inline constexpr std::string_view kOpenDefault = "Open Quillbox";
inline constexpr std::string_view kToggleKey = "toggle";
inline constexpr std::string_view kToggleDefault = "Show icon at text cursor";
inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kSettingsDefault = "Settings\u2026";
inline constexpr std::string_view kWelcomeKey = "welcome";
inline constexpr std::string_view kWelcomeDefault = "How to use Quillbox";
inline constexpr std::string_view kQuitKey = "quit";
inline constexpr std::string_view kQuitDefault = "Quit Quillbox";
inline constexpr std::string_view kPermissionOkKey = "permissionOk";
inline constexpr std::string_view kPermissionOkDefault = "\u2713 Quillbox is ready";
inline constexpr std::string_view kPermissionMissingKey = "permissionMissing";
inline constexpr std::string_view kPermissionMissingDefault =
    "\u26A0\uFE0F Allow Quillbox to see where you type\u2026";

// The display text of the global shortcut; never translated.
inline constexpr std::string_view kShortcutText = "Ctrl + Super + Space";

// The text the map holds for `key` (byte for byte; an empty stored text is returned as it is),
// else `english`.
std::string translate_label(std::string_view key, std::string_view english);

// The text of the tray entry with this id: "open" is the translated open text followed by two
// blanks and "(Ctrl + Super + Space)"; "quit", "welcome", "toggle" and "settings" are their
// translated texts; any other id gives the empty text.
std::string label_for(std::string_view id);

// Sets the permission line's text for the Accessibility trust and greys it out while trust is
// granted. The entry's lock is released before the entry is changed (the change waits for the
// main thread when called elsewhere). Does nothing before setup stored the line.
void update_permission_item(AppState& state, bool trusted);

}  // namespace quillbox
