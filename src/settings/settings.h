// The user's settings: the record, its defaults, and the file settings.json that stores it.
//
// Reading is strict: the file is either taken whole or rejected (defaults then), never in part.
// Beyond JSON itself (RFC 8259) it asks that the settings object and the list entries name no
// member twice, that the texts it keeps hold no lone UTF-16 surrogate escape, and that
// containers nest at most 512 deep. The value of a key it does not know (a newer version's, a
// hand edit's) is skipped and may be any JSON value, repeated names and lone surrogate escapes
// inside it included.
// A file that exists but is rejected or cannot be read is moved aside at once, to a name beside
// it that never replaces an earlier one ("settings.json.rejected", "settings.json.rejected-2",
// ...), so no later save can write over it.
//
// Writing replaces the file atomically: the whole record goes to a temporary file in the same
// folder, which is then renamed over settings.json; a save cut short leaves the temporary file,
// which remove_interrupted_saves clears at the next start. A symbolic link at the path is followed:
// the file it leads to is replaced and the link stays.
//
// Thread safety: every function here may be called from any thread. The caller serialises
// saves of one path (the settings lock of the shared state does).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillbox {

// The bundle identifier of the Ghostty terminal, one of the default hidden applications.
inline constexpr std::string_view kGhosttyBundleId = "com.mitchellh.ghostty";

// Files larger than this are not read (they give the defaults and are set aside).
inline constexpr std::size_t kMaxSettingsFileSize = std::size_t{16} << 20;  // 16 MiB

// An application in which the bubble is not shown.
struct HiddenApp {
  std::string id;    // a bundle identifier, or a prefix pattern ending in "*"
  std::string name;  // shown in the settings view
  bool operator==(const HiddenApp&) const = default;
};

// A one-click button of the panel.
struct ShortcutButton {
  std::string id;
  std::string label;
  std::string prompt;
  bool operator==(const ShortcutButton&) const = default;
};

// The 17 applications hidden by default (code editors, terminals, password managers).
std::vector<HiddenApp> default_hidden_apps();

// The user's settings. Fields are in the order of the file's keys and of its array form.
// A default-constructed record is the record of defaults.
struct Settings {
  bool show_bubble = true;
  bool onboarded = false;
  std::string device_id;
  std::vector<HiddenApp> hidden_apps = default_hidden_apps();
  std::string appearance = "system";
  std::string theme = "violet";
  std::string cursor_icon = "nib";
  std::optional<std::vector<ShortcutButton>> shortcuts;  // absent: the panel's built-in buttons
  std::optional<std::string> account_token;              // only ever read from an existing file
  std::string language;                                  // empty: automatic
  bool operator==(const Settings&) const = default;
};

// A fresh record of defaults.
Settings default_settings();

// How load_settings came by its record.
enum class SettingsOrigin {
  kFile,        // the file was read and accepted
  kMissing,     // there was no file (nothing to set aside); the first write creates it
  kRejected,    // the file was read but is not a valid settings text
  kUnreadable,  // the file exists but could not be read (a folder, a link loop, too large, ...)
};

struct LoadedSettings {
  Settings settings;  // the file's record, or the defaults
  SettingsOrigin origin = SettingsOrigin::kMissing;
  // Why the file was rejected or unreadable; empty for kFile and kMissing.
  std::string problem;
  // Where a rejected or unreadable file was moved; empty when nothing was moved. When the move
  // failed, this is empty and the path is remembered: the next write_settings_file to the path
  // sets the file aside first and fails, writing nothing, when it still cannot.
  std::filesystem::path set_aside_path;
};

// Reads the settings file at `path`. Never fails: a missing, unreadable or rejected file gives
// the defaults. Called once, at start.
LoadedSettings load_settings(const std::filesystem::path& path);

// Reads a settings text held in memory (what load_settings does with the file's bytes). The
// error says why the text is rejected.
Result<Settings> parse_settings(std::string_view text);

// The exact bytes write_settings_file stores for `settings`: indented JSON, keys in field order,
// ending in "}" with no line break. Strings are written as they are held; see
// write_settings_file for strings that are not valid UTF-8.
std::string serialize_settings(const Settings& settings);

// Writes the whole record to `path`: creates missing parent folders (0700 less the file-creation
// mask), writes a temporary file beside the target (0600 less the mask, also when it replaces a
// file that others could read) and renames it over the target. The error text is
// the operating system's description of the first failure; nothing is left behind on failure
// and the file keeps its previous contents. A record holding text that is not valid UTF-8 is
// refused (the error of EILSEQ), since the file could not be read back.
Result<void> write_settings_file(const std::filesystem::path& path, const Settings& settings);

// Removes what interrupted saves left in `folder`: regular files named as write_settings_file
// names its temporary files (".quillbox-save-<pid>-<n>.tmp") that were last changed before
// `before` (the start of the running program: a save of its own is never older). Links,
// folders and every other name are left alone. Returns how many files were removed; a folder
// that cannot be read removes nothing.
std::size_t remove_interrupted_saves(const std::filesystem::path& folder,
                                     std::chrono::system_clock::time_point before);

}  // namespace quillbox
