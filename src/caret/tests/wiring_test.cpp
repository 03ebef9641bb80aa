// The caret work plugged into the program: the real setup starts the caret thread, the tray's
// permission line asks for the permission, and the tray's open entry opens the assistant with
// the captured text. Runs with real time (the caret thread's 150 ms passes).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>

#include "caret/hooks.h"
#include "main/commands.h"
#include "main/hooks.h"
#include "main/setup.h"
#include "main/triggers.h"
#include "platform/sim/desktop.h"
#include "shell/headless/headless.h"

namespace quillbox::caret {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;
using namespace std::chrono_literals;

class WiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qb-caret-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    fs::create_directories(home_ / "run");

    sim_.launch({42, "com.example.editor", "Editor", sim::Activation::immediate(), false, {}});
    sim::Field field;
    field.text = u"fix this sentence";
    field.selection = {4, 4};
    sim_.add_field(42, field);
    sim_.set_front(42);
    set_startup_platform(std::make_shared<platform::Platform>(sim_.platform()));

    install_hooks({});
    install_caret_hooks();

    desktop_ = shell::headless::Desktop::create();
    shell::Builder builder(desktop_->backend());
    shell::SingleInstanceOptions single;
    single.callback = on_second_instance;
    single.socket_dir = home_ / "run";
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

  void TearDown() override {
    if (running_) running_->stop();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  bool bubble_visible() const {
    const auto bubble = desktop_->window("bubble");
    return bubble && bubble->visible;
  }
  bool permission_enabled() const {
    const auto item = desktop_->tray_item("main", "permission");
    return item && item->enabled;
  }

  fs::path home_;
  sim::Desktop sim_;
  std::shared_ptr<shell::headless::Desktop> desktop_;
  std::unique_ptr<shell::headless::TestApp> running_;
};

TEST_F(WiringTest, CaretThreadTrayAndOpenEntryReachTheCaretWork) {
  auto chat = desktop_->page("chat").value();

  // Setup started the caret thread: it reports the trust and shows the bubble at the field.
  EXPECT_EQ(chat.wait_event("trust-changed"), shell::Json(true));
  EXPECT_TRUE(desktop_->wait_until([&] { return bubble_visible(); }));

  // Without the permission the caret thread enables the permission line; a click asks for it.
  sim_.set_trusted(false);
  EXPECT_EQ(chat.wait_event("trust-changed"), shell::Json(false));
  ASSERT_TRUE(desktop_->wait_until([&] { return permission_enabled(); }));
  ASSERT_TRUE(desktop_->click_tray_item("main", "permission"));
  EXPECT_EQ(sim_.privacy_pane_requests(), 1);
  EXPECT_EQ(sim_.trust_prompts_shown(), 1);

  // With it again, the open entry captures the selection and opens the panel.
  sim_.set_trusted(true);
  EXPECT_EQ(chat.wait_event("trust-changed"), shell::Json(true));
  ASSERT_TRUE(desktop_->wait_until([&] { return bubble_visible(); }));
  ASSERT_TRUE(desktop_->click_tray_item("main", "open"));
  const auto opened = chat.wait_event("assistant-open");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["text"], "this");
  EXPECT_EQ((*opened)["mode"], "selection");
  EXPECT_EQ((*opened)["canReplace"], true);
  EXPECT_TRUE(desktop_->window("chat")->visible);
}

}  // namespace
}  // namespace quillbox::caret
