// Start-up setup: turns the assembled shell into the running program.
//
// The shell calls `setup` once, on the main thread, when its event loop is ready. In one pass it
// makes the program an accessory application, reads the settings file, gives the installation
// a device id, creates and registers `AppState` and `Updater`, creates the hidden windows
// "bubble" and "chat", builds the tray menu and icon, registers the global shortcut, arranges
// the first-run welcome, listens for deep links and starts the caret thread and the update
// loop (through their slots in app/hooks.h). The order is what the other threads rely on: the
// shared state is registered before anything that uses it exists, and the windows and tray
// entries exist before the caret thread starts.
#pragma once

#include <cstdint>
#include <memory>

#include "common/result.h"
#include "platform/platform.h"
#include "shell/shell.h"

namespace quillbox {

// The facilities setup hands to `AppState`. Set once at start, before the application is built.
void set_startup_platform(std::shared_ptr<const platform::Platform> platform);

// The settings of the two windows.
shell::WindowConfig bubble_window_config();
shell::WindowConfig chat_window_config();

// The global shortcut Ctrl + Super + Space. No desktop of Debian 12 binds it by default, and
// applications leave Super to the desktop. Its neighbours are taken: Super+Space and
// Shift+Super+Space switch input sources (GNOME, IBus, Fcitx 5) or toggle focus and floating
// (sway), Alt+Space opens the window menu or KRunner, and LibreOffice types non-breaking spaces
// with Ctrl+Shift+Space and Shift+Alt+Space and selects with Ctrl+Space in Calc.
shell::Shortcut open_shortcut();

// Runs every step of start-up; answers the first failed step's error.
Result<void> setup(shell::App app);

// Sets a window's whole collection behaviour to `behavior` plus full-screen-auxiliary (0x100).
// Does nothing when the shell has no native window for it, which is always so on Linux.
void set_collection_behavior(const shell::Window& window, uint64_t behavior);

// The body of the welcome thread: after 600 ms on the runtime's clock shows the welcome view;
// nothing when the runtime shuts down first.
void show_welcome_later(shell::App app);

}  // namespace quillbox
