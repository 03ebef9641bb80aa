// Test support shared by every fixture that runs the program's own setup: the shell assembled
// as the program assembles it, on the headless backend over a simulated desktop, in a private
// home folder per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.h"
#include "app/hooks.h"
#include "app/thread.h"
#include "app/tray_labels.h"
#include "commands/commands.h"
#include "main/setup.h"
#include "main/triggers.h"
#include "platform/sim/desktop.h"
#include "shell/headless/headless.h"
#include "shell/manual_clock.h"

namespace quillbox::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A fresh private folder, removed at the end of the test; an empty path when none could be
// made.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "qb-core-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The program's shell on `desktop`: its components in the program's order (single instance with
// the socket in `run_dir`, deep link, opener, updater, global shortcut), its command handler and
// its setup.
inline shell::Builder program_builder(shell::headless::Desktop& desktop, const fs::path& run_dir,
                                      shell::OpenerOptions opener = {}) {
  shell::Builder builder(desktop.backend());
  shell::SingleInstanceOptions single;
  single.callback = on_second_instance;
  single.socket_dir = run_dir;
  builder.single_instance(std::move(single))
      .deep_link()
      .opener(std::move(opener))
      .updater()
      .global_shortcut(on_global_shortcut)
      .command_handler(dispatch_command)
      .setup(setup);
  return builder;
}

// Runs the program's setup on a headless desktop over a simulated one. Each test gets its own
// folder for $XDG_CONFIG_HOME and $XDG_RUNTIME_DIR, simulated desktop and an empty label map. A
// derived fixture installs the core hooks it needs before start().
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty()) << "no temporary folder";
    TRAY_LABELS.set({});
    setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_.path() / "run").c_str(), 1);
  }

  void TearDown() override {
    if (running_) running_->stop();
    running_.reset();
    install_hooks({});
    TRAY_LABELS.set({});
  }

  // The settings file of the test context's application.
  fs::path settings_path() const {
    return home_.path() / "config" / shell::headless::test_context().identifier / "settings.json";
  }

  // Starts the program over a new simulated desktop made with `options` and waits until setup
  // has run.
  void start(platform::sim::Options options = {}, shell::OpenerOptions opener = {}) {
    start_on(std::make_unique<platform::sim::Desktop>(options), std::move(opener));
  }

  // The same over `sim`, a simulated desktop the test has arranged already: setup finds it as
  // it is.
  void start_on(std::unique_ptr<platform::sim::Desktop> sim, shell::OpenerOptions opener = {}) {
    sim_ = std::move(sim);
    set_startup_platform(std::make_shared<platform::Platform>(sim_->platform()));
    desktop_ = shell::headless::Desktop::create();
    shell::Builder builder = program_builder(*desktop_, home_.path() / "run", std::move(opener));
    if (clock_) {
      builder.setup([clock = clock_](shell::App app) {
        app.runtime().set_clock(clock);
        return setup(app);
      });
    }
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

  // Waits until nothing the program started is left to act: no detached thread (a welcome, an
  // open-assistant run) and no runtime task is running, and the loop has run what they posted.
  bool settle() const {
    return desktop_->wait_until([] { return running_detached_threads() == 0; }) &&
           running_->settle();
  }

  TempDir home_;
  // When set before start(), the runtime's sleeps follow it from the first step of setup on.
  std::shared_ptr<shell::ManualClock> clock_;
  std::unique_ptr<platform::sim::Desktop> sim_;
  std::shared_ptr<shell::headless::Desktop> desktop_;
  std::unique_ptr<shell::headless::TestApp> running_;
};

}  // namespace quillbox::testing
