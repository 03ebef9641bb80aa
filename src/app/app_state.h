// The one record of shared state of the running program, and the small operations on it that
// the tray, the triggers, the caret work, the backend client and the commands call.
//
// Setup creates `AppState` once, right after the settings file has been read, and registers it
// in the shell's state registry; it lives until the process ends and is never replaced. Every
// field has its own guard: `settings` (the settings lock), `capture_mode`, `caret`,
// `toggle_item`, `tray_items`, `permission_item` and `current_app` each sit behind their own
// mutex; the two generation counters and `caret_active` are sequentially consistent atomics.
//
// Lock order: the settings lock may be held while `toggle_item`, `current_app` or the caret
// thread's front-application record is taken, and a tray entry field's lock while the label map
// is taken; never the reverse. Nothing here holds a lock while it waits for the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/guarded.h"
#include "common/result.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "shell/shell.h"

namespace quillbox {

// How the text was taken when the assistant last opened; it decides the keys of the
// paste-back (all: select-all then paste; selection and none: paste alone).
enum class CaptureMode { Selection, All, None };

// "selection", "all" or "none".
std::string_view capture_mode_text(CaptureMode mode);

// The caret as last found, in logical screen points (top-left origin, y downwards): the
// horizontal position moved to the end of the caret's visual line where that was found, the
// caret's top and its height.
struct CaretRect {
  double x = 0;
  double y = 0;
  double height = 0;
  bool operator==(const CaretRect&) const = default;
};

// The application of the last usable caret. Either text is empty when the application has none.
struct FrontApp {
  std::string bundle_id;
  std::string name;
  bool operator==(const FrontApp&) const = default;
};

// A tray entry with the id the shell reports for it in click events.
using TrayItems = std::vector<std::pair<std::string, shell::MenuItem>>;

struct AppState {
  AppState(std::filesystem::path settings_path, Settings settings,
           std::shared_ptr<const platform::Platform> platform);

  // The full path of settings.json in the application's configuration folder. Set once.
  const std::filesystem::path settings_path;
  // The user's settings; the settings lock is held for the whole file write of a save.
  Guarded<Settings> settings;
  Guarded<CaptureMode> capture_mode{CaptureMode::None};
  Guarded<std::optional<CaretRect>> caret;
  std::atomic<uint64_t> chat_generation{0};
  Guarded<std::optional<shell::MenuItem>> toggle_item;
  // "open", "settings", "welcome", "quit", in this order, once the tray menu is built.
  Guarded<TrayItems> tray_items;
  Guarded<std::optional<shell::MenuItem>> permission_item;
  Guarded<std::optional<FrontApp>> current_app;
  std::atomic<uint64_t> sign_in_generation{0};
  std::atomic<bool> caret_active{false};

  // The desktop facilities the program was started with (credential store, Accessibility,
  // workspace, pasteboard, keys, privacy pane). Set once; every member is set.
  const std::shared_ptr<const platform::Platform> platform;

  // Set when the credential store refused the last token change: the token of that change
  // (none after a removal). It wins over the store for the rest of the run, so a sign-in or a
  // sign-out takes effect even then; the next change the store accepts clears it. Never
  // written to any file.
  Guarded<std::optional<std::optional<std::string>>> unstored_token;
};

// The registered state of the application. Only valid once setup has registered it; callers
// that may run before that (a second launch) use `app.state<AppState>()` and test for null.
std::shared_ptr<AppState> app_state(const shell::App& app);

// The account token: the one in the credential store, else the one read from an existing
// settings file, else none. A token found only in the settings file is moved into the
// credential store when that store keeps tokens across runs (and then dropped from the file).
std::optional<std::string> get_account_token(AppState& state);

// The installation's device id (never empty once setup has run).
std::string get_device_id(AppState& state);

// Writes the whole settings record to `settings_path` while holding the settings lock, so two
// saves never interleave. Answers the writer's error text on failure; the record in memory is
// kept either way.
Result<void> save_settings(AppState& state);

// Stores the token in the credential store (or removes it there when none is given), drops a
// token read from the settings file, saves (a failed save is ignored) and emits
// "account-changed" with null to every window.
void set_account_token(const shell::App& app, AppState& state, std::optional<std::string> token);

// Brings the chat panel forward (centred when it was hidden), focuses it and emits "show-view"
// with the view name. Does nothing when there is no "chat" window. Any thread.
void show_view(const shell::App& app, std::string_view view);

// Hides the chat panel when it exists. Any thread; no event.
void hide_chat_window(const shell::App& app);

// Starts a new detached thread that runs the open-assistant work (the `open_assistant` slot of
// app/hooks.h) once with a clone of the handle, and returns at once. Each call starts its own
// thread; a thread that cannot be started stops the process.
void spawn_open_assistant(const shell::App& app);

// Removes every hidden application whose id equals `id` byte for byte, appends {id, name} when
// `hidden` is true, and saves; answers the save's result.
Result<void> update_hidden_apps(AppState& state, const std::string& id, const std::string& name,
                                bool hidden);

}  // namespace quillbox
