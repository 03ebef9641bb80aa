// Slots through which the caret work and the updater plug their bodies into the core. Each slot
// is set once at start, before the application is built; an empty slot makes its call do
// nothing. The slots are process-wide and may be read from any thread.
#pragma once

#include "shell/shell.h"

namespace quillbox {

using AppHook = void (*)(shell::App app);

struct CoreHooks {
  // The body of each open-assistant thread (spawn_open_assistant starts the thread).
  AppHook open_assistant = nullptr;
  // Asks for the Accessibility permission and opens the system's privacy pane; runs on the main
  // thread (the tray's permission line).
  AppHook request_accessibility = nullptr;
  // The click on the tray's update entry: install the downloaded update or start a check; runs
  // on the main thread.
  AppHook update_clicked = nullptr;
  // The body of the caret thread, which setup starts once the windows and the tray exist.
  AppHook caret_watch_loop = nullptr;
  // The update loop, which setup starts as a task on the async runtime.
  AppHook update_loop = nullptr;
};

// Replaces every slot.
void install_hooks(const CoreHooks& hooks);
// A copy of the slots as they are now.
CoreHooks installed_hooks();

}  // namespace quillbox
