// The updater inside the program: setup starts the update loop through the core's hook, the
// tray's update entry sits in its place, and its click installs and restarts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "app/hooks.h"
#include "commands/commands.h"
#include "config/brand.h"
#include "main/setup.h"
#include "main/triggers.h"
#include "platform/sim/desktop.h"
#include "updater/tests/updater_fixture.h"

namespace quillbox::updater::testing {
namespace {

namespace fixtures = quillbox::shell::update::testing;

TEST(UpdaterWiring, SetupStartsTheLoopAndTheTrayClickInstallsAndRestarts) {
  fixtures::TempDir home;
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home.path() / "run").c_str(), 1);
  TRAY_LABELS.set({});
  install_hooks({});
  install_update_hooks();
  EXPECT_EQ(installed_hooks().update_loop, &update_loop);
  EXPECT_EQ(installed_hooks().update_clicked, &on_update_clicked);

  // Onboarded: no welcome waits on the clock besides the loop.
  const fs::path settings =
      home.path() / "config" / shell::headless::test_context().identifier / "settings.json";
  fs::create_directories(settings.parent_path());
  fixtures::write_file(settings, R"({"onboarded": true})");
  platform::sim::Desktop sim;
  set_startup_platform(std::make_shared<platform::Platform>(sim.platform()));
  auto desktop = shell::headless::Desktop::create();
  auto clock = std::make_shared<shell::ManualClock>();
  const fs::path target = home.path() / "quillbox";
  fixtures::write_file(target, "the old program");
  shell::Builder builder(desktop->backend());
  builder.single_instance({on_second_instance, home.path() / "run"})
      .deep_link()
      .opener()
      .updater(shell::UpdaterOptions{target})
      .global_shortcut(on_global_shortcut)
      .command_handler(dispatch_command)
      .setup([clock](shell::App app) {
        app.runtime().set_clock(clock);
        return setup(app);
      });
  TestKey key;
  shell::Context context = shell::headless::test_context();
  context.component_settings["updater"] = {{"pubkey", key.public_key_base64()}};
  auto running = shell::headless::TestApp::start(desktop, std::move(builder), context);
  ASSERT_TRUE(running) << running.error().message;
  ASSERT_EQ((*running)->setup_error(), std::nullopt);
  shell::App app = (*running)->app();

  // The loop waits its first 30 seconds.
  EXPECT_TRUE(clock->wait_for_sleepers(1, 5000ms));
  // The entry is the menu's sixth, idle.
  auto tray = desktop->tray("main");
  ASSERT_TRUE(tray);
  ASSERT_EQ(tray->items.size(), 8u);
  EXPECT_EQ(tray->items[5].id, "update");
  EXPECT_EQ(tray->items[5].text, kUpdateIdleDefault);
  EXPECT_TRUE(tray->items[5].enabled);
  std::shared_ptr<Updater> updater = app.state<Updater>();
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->manifest_url, config::DOWNLOAD_URL);

  // A downloaded update waits; the click installs it over the program and restarts.
  const std::string executable = fixtures::elf_file("the new program");
  shell::UpdateInfo info;
  info.version = "2.0.0";
  updater->pending.set(PendingUpdate{info, fixtures::update_archive(executable)});
  ASSERT_TRUE(desktop->click_tray_item("main", "update"));
  EXPECT_EQ(fixtures::read_file(target), executable);
  EXPECT_EQ(desktop->restart_requests(), 1);
  EXPECT_FALSE(updater->pending.lock()->has_value());

  (*running)->stop();
  install_hooks({});
}

}  // namespace
}  // namespace quillbox::updater::testing
