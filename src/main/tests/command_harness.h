// A running program for the command benchmarks and the fuzz target: the program's setup and
// dispatcher on the headless shell over a simulated desktop, in a private folder, with the
// backend client pointed at a loopback origin and an opener program of the caller's choice.
// No test framework: the caller checks what it needs itself.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "api/testing.h"
#include "app/app_state.h"
#include "commands/commands.h"
#include "main/setup.h"
#include "main/triggers.h"
#include "platform/sim/desktop.h"
#include "settings/settings.h"
#include "shell/headless/headless.h"

namespace quillbox::testing {

class CommandHarness {
 public:
  struct Options {
    Settings settings;               // written as the settings file before start
    std::string opener = "true";     // the opener program
    std::string api_origin;          // empty: the build's backend origin
    platform::sim::Options desktop;  // the simulated desktop
  };

  // The error text when the program could not be started.
  static Result<std::unique_ptr<CommandHarness>> start(Options options) {
    auto harness = std::unique_ptr<CommandHarness>(new CommandHarness());
    std::string pattern = (std::filesystem::temp_directory_path() / "qb-commands-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return make_error("no temporary folder");
    harness->home_ = pattern;
    setenv("XDG_CONFIG_HOME", (harness->home_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (harness->home_ / "run").c_str(), 1);
    std::filesystem::create_directories(harness->home_ / "run");
    const std::filesystem::path settings_path =
        harness->home_ / "config" / shell::headless::test_context().identifier / "settings.json";
    if (Result<void> written = write_settings_file(settings_path, options.settings); !written) {
      return written.error();
    }
    if (!options.api_origin.empty()) api::testing::set_api_base(options.api_origin);

    harness->sim_ = std::make_unique<platform::sim::Desktop>(options.desktop);
    set_startup_platform(std::make_shared<platform::Platform>(harness->sim_->platform()));
    harness->desktop_ = shell::headless::Desktop::create();
    shell::Builder builder(harness->desktop_->backend());
    shell::SingleInstanceOptions single;
    single.callback = on_second_instance;
    single.socket_dir = harness->home_ / "run";
    builder.single_instance(std::move(single))
        .deep_link()
        .opener(shell::OpenerOptions{options.opener})
        .updater()
        .global_shortcut(on_global_shortcut)
        .command_handler(dispatch_command)
        .setup(setup);
    auto running = shell::headless::TestApp::start(harness->desktop_, std::move(builder),
                                                   shell::headless::test_context());
    if (!running) return running.error();
    harness->running_ = std::move(running).value();
    if (auto error = harness->running_->setup_error()) return make_error(*error);
    return harness;
  }

  ~CommandHarness() {
    if (running_) running_->stop();
    running_.reset();
    api::testing::set_api_base(std::nullopt);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  shell::App app() const { return running_->app(); }
  AppState& state() const { return *app().state<AppState>(); }
  shell::headless::Desktop& desktop() const { return *desktop_; }
  platform::sim::Desktop& sim() const { return *sim_; }
  shell::headless::PageProbe chat_page() const { return desktop_->page("chat").value(); }

 private:
  CommandHarness() = default;

  std::filesystem::path home_;
  std::unique_ptr<platform::sim::Desktop> sim_;
  std::shared_ptr<shell::headless::Desktop> desktop_;
  std::unique_ptr<shell::headless::TestApp> running_;
};

}  // namespace quillbox::testing
