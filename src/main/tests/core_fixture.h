// Test support: the program's setup run on the headless shell over a simulated desktop, with a
// private configuration folder per test and hooks that record what the core started.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "main/app_state.h"
#include "main/commands.h"
#include "main/hooks.h"
#include "main/setup.h"
#include "main/tray_labels.h"
#include "main/triggers.h"
#include "platform/sim/desktop.h"
#include "shell/headless/headless.h"

namespace quillbox::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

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

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh private folder, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qb-core-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs the program's setup on a headless desktop. Each test gets its own configuration folder
// ($XDG_CONFIG_HOME), simulated desktop and label map.
class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hook_log().reset();
    install_recording_hooks();
    TRAY_LABELS.set({});
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_.path() / "run").c_str(), 1);
  }

  void TearDown() override {
    if (running_) running_->stop();
    running_.reset();
    install_hooks({});
  }

  // The settings file of the test context's application.
  fs::path settings_path() const {
    return home_.path() / "config" / shell::headless::test_context().identifier / "settings.json";
  }

  void write_settings(const std::string& text) { write_file(settings_path(), text); }

  // Builds the program's shell (components, command handler, setup) on a headless desktop and
  // waits until setup has run.
  void start(platform::sim::Options options = {}) {
    sim_ = std::make_unique<platform::sim::Desktop>(options);
    set_startup_platform(std::make_shared<platform::Platform>(sim_->platform()));
    desktop_ = shell::headless::Desktop::create();
    shell::Builder builder(desktop_->backend());
    shell::SingleInstanceOptions single;
    single.callback = on_second_instance;
    single.socket_dir = home_.path() / "run";
    builder.single_instance(std::move(single))
        .deep_link()
        .opener()
        .updater()
        .global_shortcut(on_global_shortcut)
        .command_handler(dispatch_command)
        .setup(setup);
    auto running = shell::headless::TestApp::start(desktop_, std::move(builder),
                                                   shell::headless::test_context());
    ASSERT_TRUE(running) << running.error().message;
    running_ = std::move(running).value();
    ASSERT_EQ(running_->setup_error(), std::nullopt);
  }

  shell::App app() const { return running_->app(); }
  AppState& state() const { return *app().state<AppState>(); }
  shell::headless::Desktop& desktop() const { return *desktop_; }
  platform::sim::Desktop& sim() const { return *sim_; }
  shell::headless::PageProbe chat_page() const { return desktop_->page("chat").value(); }

  std::optional<shell::MenuEntryModel> tray_item(std::string_view id) const {
    return desktop_->tray_item("main", id);
  }

  TempDir home_;
  std::unique_ptr<platform::sim::Desktop> sim_;
  std::shared_ptr<shell::headless::Desktop> desktop_;
  std::unique_ptr<shell::headless::TestApp> running_;
};

}  // namespace quillbox::testing
