// The updater: its shared record, the tray's update entry, the update checks and the install.
//
// `Updater` is created empty by setup and registered in the shell's state registry next to
// `AppState`, for the life of the process; every operation reaches it through the application
// handle. The entry "update" shows where the machinery stands:
//
//   idle      "Check for Updates…", enabled       a click starts a manual check
//   checking  "Checking for updates…", disabled   while a check (and its download) runs
//   status    a result line, disabled, for 5 s    after a manual check, or a failed install
//   ready     "Restart to Update to {version}"    a click installs and restarts
//
// Texts come from the tray-label map (translate_label) with the English defaults below.
//
// Threads: checks run as tasks on the async runtime; the click runs on the main thread, the
// install with it. Entry changes are carried out on the main thread. `menu_item` and `pending`
// are locked only to copy, test, store or take; no lock of `Updater` is held while waiting for
// the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/guarded.h"
#include "common/result.h"
#include "shell/shell.h"

namespace quillbox::updater {

// Label keys and their English defaults ("…" is U+2026, "—" U+2014).
inline constexpr std::string_view kUpdateIdleKey = "updateIdle";
inline constexpr std::string_view kUpdateIdleDefault = "Check for Updates\u2026";
inline constexpr std::string_view kUpdateCheckingKey = "updateChecking";
inline constexpr std::string_view kUpdateCheckingDefault = "Checking for updates\u2026";
inline constexpr std::string_view kUpdateUpToDateKey = "updateUpToDate";
inline constexpr std::string_view kUpdateUpToDateDefault = "Quillbox is up to date";
inline constexpr std::string_view kUpdateReadyKey = "updateReady";
inline constexpr std::string_view kUpdateReadyDefault = "Restart to Update to {version}";
inline constexpr std::string_view kUpdateCheckFailedKey = "updateCheckFailed";
inline constexpr std::string_view kUpdateCheckFailedDefault = "Couldn't check for updates";
inline constexpr std::string_view kUpdateFailedKey = "updateFailed";
inline constexpr std::string_view kUpdateFailedDefault = "Update failed \u2014 try again later";

inline constexpr std::string_view kVersionPlaceholder = "{version}";

inline constexpr std::chrono::seconds kFirstCheckDelay{30};
inline constexpr std::chrono::seconds kCheckInterval{21600};  // 6 hours, after each check ends
inline constexpr std::chrono::seconds kStatusDuration{5};

// A downloaded update waiting for the user's click; held in memory only.
struct PendingUpdate {
  shell::UpdateInfo update;  // what the updater component found (the version text among it)
  std::string archive;       // the downloaded archive, its signature already verified
};

struct Updater {
  // Checks the manifest at the build's DOWNLOAD_URL.
  Updater();
  // Checks the manifest at `manifest_url` (tests serve one on 127.0.0.1).
  explicit Updater(std::string manifest_url);

  // The tray entry "update", once update_menu_item has made it.
  Guarded<std::optional<shell::MenuItem>> menu_item;
  Guarded<std::optional<PendingUpdate>> pending;
  // A check runs (from its start until its download ended); swapped, so checks never overlap.
  std::atomic<bool> checking{false};
  const std::string manifest_url;
};

// Makes the tray entry "update" with the idle text (translated), enabled, and keeps a handle
// of it in the registered `Updater`. Answers the shell's error when the entry cannot be made;
// `menu_item` then stays as it was.
Result<shell::MenuItem> update_menu_item(const shell::App& app);

// Sets the entry's text and enabled state; nothing when no entry was made. Both changes run in
// one call on the main thread, so two callers on different threads never mix one's text with
// the other's enabled state; the caller holds no lock while it waits for that call.
void set_update_item(const shell::App& app, std::string text, bool enabled);

// Shows a status line (disabled) and starts reset_update_label on the async runtime.
void show_update_status(const shell::App& app, std::string text);

// Task: 5 s later, puts the idle text back unless an update is pending or a check runs.
void reset_update_label(shell::App app);

// The idle text (translated), enabled, unless an update is pending or a check runs; then the
// entry is left as it is. The test and the change are one call on the main thread, so a check
// that starts meanwhile is never overwritten. Used by reset_update_label and, when the page
// sends new labels, by `set_tray_labels`.
void show_idle_unless_busy(const shell::App& app);

// The translated ready text with every "{version}" replaced by `version`.
std::string ready_label(std::string_view version);

// Task: the background checks, 30 s after start and then 6 hours after each check ends. Ends
// only when the runtime shuts down.
void update_loop(shell::App app);

// Task: one manual check.
void check_now(shell::App app);

// One check: nothing while an update is pending or another check runs; otherwise the checking
// label, the manifest check and, for a newer release, its download; then the outcome on the
// entry (and one standard-error line for a failure). A manifest address that is not a URL is
// a broken build and ends the process with "valid downloadUrl in brand.json".
void check_for_update(const shell::App& app, bool manual);

// The click on the entry (main thread): installs the pending update and restarts, or shows the
// failure; with nothing pending, starts check_now.
void on_update_clicked(shell::App app);

// Plugs update_loop and on_update_clicked into the core's hooks (setup's update-loop step and
// the tray's "update" click), keeping the other hooks as they are.
void install_update_hooks();

}  // namespace quillbox::updater
