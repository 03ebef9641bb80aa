/*
 * Keeps the installed hook functions in process-wide atomics, so one thread can install them while
 * any other reads a snapshot. Each slot is null until installed.
 */
#include "app/hooks.h"

#include <atomic>

namespace quillbox {

namespace {

std::atomic<AppHook> g_open_assistant{nullptr};
std::atomic<AppHook> g_request_accessibility{nullptr};
std::atomic<AppHook> g_update_clicked{nullptr};
std::atomic<AppHook> g_caret_watch_loop{nullptr};
std::atomic<AppHook> g_update_loop{nullptr};

}  // namespace

// Each slot is stored separately, so a snapshot taken during an install may mix old and new hooks.
void install_hooks(const CoreHooks& hooks) {
  g_open_assistant.store(hooks.open_assistant);
  g_request_accessibility.store(hooks.request_accessibility);
  g_update_clicked.store(hooks.update_clicked);
  g_caret_watch_loop.store(hooks.caret_watch_loop);
  g_update_loop.store(hooks.update_loop);
}

CoreHooks installed_hooks() {
  CoreHooks hooks;
  hooks.open_assistant = g_open_assistant.load();
  hooks.request_accessibility = g_request_accessibility.load();
  hooks.update_clicked = g_update_clicked.load();
  hooks.caret_watch_loop = g_caret_watch_loop.load();
  hooks.update_loop = g_update_loop.load();
  return hooks;
}

}  // namespace quillbox
