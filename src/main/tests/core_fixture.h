// Test support: the program's setup run on the headless shell over a simulated desktop, with a
// private configuration folder per test and hooks that record what the core started.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "main/tests/program_fixture.h"

namespace quillbox::testing {

// What the recording hooks saw. Reset by every fixture.
struct HookLog {
  std::atomic<int> open_assistant{0};
  std::atomic<int> request_accessibility{0};
  std::atomic<int> update_clicked{0};
  std::atomic<int> caret_watch_loop{0};
  std::atomic<int> update_loop{0};
  // What the caret thread found when it started.
  std::atomic<bool> caret_saw_windows{false};
  std::atomic<bool> caret_saw_tray{false};

  void reset() {
    open_assistant = 0;
    request_accessibility = 0;
    update_clicked = 0;
    caret_watch_loop = 0;
    update_loop = 0;
    caret_saw_windows = false;
    caret_saw_tray = false;
  }
};

inline HookLog& hook_log() {
  static HookLog log;
  return log;
}

inline void install_recording_hooks() {
  CoreHooks hooks;
  hooks.open_assistant = [](shell::App) { ++hook_log().open_assistant; };
  hooks.request_accessibility = [](shell::App) { ++hook_log().request_accessibility; };
  hooks.update_clicked = [](shell::App) { ++hook_log().update_clicked; };
  hooks.caret_watch_loop = [](shell::App app) {
    hook_log().caret_saw_windows =
        app.get_window("bubble").has_value() && app.get_window("chat").has_value();
    std::shared_ptr<AppState> state = app.state<AppState>();
    hook_log().caret_saw_tray = state && state->permission_item.get().has_value() &&
                                state->toggle_item.get().has_value() &&
                                state->tray_items.get().size() == 4;
    ++hook_log().caret_watch_loop;
  };
  hooks.update_loop = [](shell::App) { ++hook_log().update_loop; };
  install_hooks(hooks);
}

// The program's setup on a headless desktop with the recording hooks installed.
class CoreTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    hook_log().reset();
    install_recording_hooks();
  }

  void TearDown() override {
    stop();
    ProgramTest::TearDown();
  }

  // Stops the program and forgets it. The hooks run on threads and tasks that outlive a stop:
  // they end first, so that none records into the log of a later start or test.
  void stop() {
    if (!running_) return;
    EXPECT_TRUE(settle()) << "a thread or task of the program still runs";
    running_->stop();
    running_.reset();
  }

  void write_settings(const std::string& text) { write_file(settings_path(), text); }

  std::optional<shell::MenuEntryModel> tray_item(std::string_view id) const {
    return desktop_->tray_item("main", id);
  }
};

}  // namespace quillbox::testing
