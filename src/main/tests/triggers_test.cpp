// Second launch, deep links and the global shortcut.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "main/tests/core_fixture.h"

namespace quillbox::testing {
namespace {

class TriggersTest : public CoreTest {
 protected:
  // Before onboarding the first-run welcome shows first; waiting for it and hiding the panel
  // leaves every case starting from the same hidden panel.
  void start_with(bool onboarded) {
    write_settings(std::string(R"({"onboarded": )") + (onboarded ? "true" : "false") + "}");
    start();
    if (!onboarded) {
      // Let the first-run welcome pass, then start from a hidden panel.
      auto page = chat_page();
      ASSERT_TRUE(page.wait_event("show-view"));
      hide_chat_window(app());
    }
  }
};

// Only an argument that starts with the lowercase scheme, as long as it or longer, counts as a
// link and shows nothing; otherwise the second launch shows the welcome before onboarding and
// settings after it.
TEST_F(TriggersTest, SecondLaunchShowsAView) {
  struct Case {
    const char* name;
    bool onboarded;
    std::vector<std::string> args;
    std::optional<std::string> view;  // none: nothing happens
  };
  const std::vector<Case> cases = {
      {"program only, before onboarding", false, {"/usr/bin/quillbox"}, "welcome"},
      {"program only, after onboarding", true, {"/usr/bin/quillbox"}, "settings"},
      {"a link", true, {"/usr/bin/quillbox", "quillbox://signed-in?x=1"}, std::nullopt},
      {"exactly the scheme", true, {"/usr/bin/quillbox", "quillbox://"}, std::nullopt},
      {"scheme in capitals", true, {"/usr/bin/quillbox", "QUILLBOX://x"}, "settings"},
      {"scheme later in the text", true, {"/usr/bin/quillbox", "open quillbox://x"}, "settings"},
      {"too short", true, {"/usr/bin/quillbox", "quillbox:/"}, "settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_with(c.onboarded);
    auto page = chat_page();
    // The show count taken before the call lets the no-view cases prove the panel was not shown
    // again.
    const int shows = desktop().window("chat")->show_count;
    // The shell runs the callback on a runtime task; any thread but the main one will do.
    std::thread task(on_second_instance, app(), c.args, std::string("/tmp"));
    // Joining makes the callback finish before any check runs.
    task.join();
    if (c.view) {
      EXPECT_EQ(page.wait_event("show-view"), nlohmann::json(*c.view));
      auto chat = desktop().window("chat");
      EXPECT_TRUE(chat->visible);
      EXPECT_TRUE(chat->focused);
      EXPECT_EQ(chat->centered_on, "HEADLESS-1");
    } else {
      // Whatever the callback started has reached the page once the program has settled.
      ASSERT_TRUE(settle());
      // A zero timeout looks only at events already delivered.
      EXPECT_EQ(page.wait_event("show-view", 0ms), std::nullopt);
      EXPECT_EQ(desktop().window("chat")->show_count, shows);
    }
    stop();
    // Each case stops the program and removes its settings file, so the next one starts from what
    // start_with writes.
    fs::remove(settings_path());
  }
}

// On an app whose setup set no AppState, the callback returns without acting and the loop keeps
// running.
TEST_F(TriggersTest, SecondLaunchBeforeSetupDoesNothing) {
  // An application whose setup registers nothing yet.
  desktop_ = shell::headless::Desktop::create();
  shell::Builder builder(desktop_->backend());
  builder.setup([](shell::App) -> Result<void> { return ok(); });
  auto running = shell::headless::TestApp::start(desktop_, std::move(builder),
                                                 shell::headless::test_context());
  ASSERT_TRUE(running) << running.error().message;
  running_ = std::move(running).value();
  std::thread task(on_second_instance, app(), std::vector<std::string>{"quillbox"}, "/");
  task.join();
  // AppState is still absent, so the call did not create one.
  EXPECT_EQ(app().state<AppState>(), nullptr);
  EXPECT_FALSE(desktop().loop_ended());
}

TEST_F(TriggersTest, SecondStartReachesTheRunningInstance) {
  write_settings(R"({"onboarded": true})");
  start();
  auto page = chat_page();
  // A second application on the same single-instance socket folder hands over its arguments.
  auto second_desktop = shell::headless::Desktop::create();
  shell::Builder second(second_desktop->backend());
  shell::SingleInstanceOptions single;
  single.callback = on_second_instance;
  single.socket_dir = home_.path() / "run";
  second.single_instance(std::move(single)).setup([](shell::App) -> Result<void> {
    ADD_FAILURE() << "the second start ran setup";
    return ok();
  });
  second.args({"/usr/bin/quillbox"});
  // Building fails because the running instance already holds the socket; the second setup must
  // never run, and the first instance receives the arguments.
  auto built = second.build(shell::headless::test_context());
  EXPECT_FALSE(built.ok());
  // Program-only arguments after onboarding show the settings view in the running instance.
  EXPECT_EQ(page.wait_event("show-view"), nlohmann::json("settings"));
}

// A payload is accepted only as a JSON array of absolute URLs, with surrounding whitespace
// allowed; trailing text, a non-string item, a relative path, a bare string, an object, a
// truncated array or empty text are each rejected.
TEST_F(TriggersTest, DeepLinkPayloads) {
  struct Case {
    const char* payload;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"[]", true},
      {R"(["quillbox://signed-in"])", true},
      {R"(["quillbox://a", "https://example.com/x?y#z"])", true},
      {" [\"quillbox://a\"] \n\t", true},
      {R"(["not a url"])", false},
      {R"(["quillbox://a", "relative/path"])", false},
      {R"(["quillbox://a", 1])", false},
      {R"("quillbox://a")", false},
      {R"({"url": "quillbox://a"})", false},
      {R"(["quillbox://a"] x)", false},
      {R"(["quillbox://a")", false},
      {"", false},
  };
  write_settings(R"({"onboarded": true})");
  start();
  auto page = chat_page();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // Hiding the panel before each case makes the visibility check reflect only this payload.
    hide_chat_window(app());
    on_deep_link(app(), shell::Event{"deep-link://new-url", c.payload});
    if (c.accepted) {
      // An accepted payload sends account-changed with a null payload and shows the panel focused.
      EXPECT_EQ(page.wait_event("account-changed"), nlohmann::json(nullptr));
      auto chat = desktop().window("chat");
      EXPECT_TRUE(chat->visible);
      EXPECT_TRUE(chat->focused);
    } else {
      ASSERT_TRUE(settle());
      EXPECT_EQ(page.wait_event("account-changed", 0ms), std::nullopt);
      EXPECT_FALSE(desktop().window("chat")->visible);
    }
  }
  // A link never changes the panel's view.
  for (const shell::Event& event : page.events()) EXPECT_NE(event.name, "show-view");
}

TEST_F(TriggersTest, DeepLinkEventReachesTheListener) {
  write_settings(R"({"onboarded": true})");
  start();
  auto page = chat_page();
  // The event emitted through the app reaches the listener setup registered, with the URLs as a
  // JSON array.
  ASSERT_TRUE(app().emit("deep-link://new-url", nlohmann::json::array({"quillbox://x"})));
  EXPECT_EQ(page.wait_event("account-changed"), nlohmann::json(nullptr));
  EXPECT_TRUE(desktop().wait_until([&] { return desktop().window("chat")->visible; }));
}

// On an already visible panel a link keeps the panel's position, does not centre it and only
// focuses it.
TEST_F(TriggersTest, DeepLinkKeepsAVisiblePanelInPlace) {
  write_settings(R"({"onboarded": true})");
  start();
  auto page = chat_page();
  auto chat = app().get_window("chat");
  ASSERT_TRUE(chat->show());
  ASSERT_TRUE(chat->set_position({10, 20}));
  on_deep_link(app(), shell::Event{"deep-link://new-url", "[]"});
  EXPECT_TRUE(page.wait_event("account-changed"));
  auto record = desktop().window("chat");
  EXPECT_EQ(record->position, (shell::LogicalPosition{10, 20}));
  EXPECT_EQ(record->centered_on, std::nullopt);
  EXPECT_TRUE(record->focused);
}

// Each press starts one run and each release none, so two presses with their releases leave the
// count at 2.
TEST_F(TriggersTest, ShortcutPressStartsOneRunReleaseNone) {
  write_settings(R"({"onboarded": true})");
  start();
  const shell::Shortcut shortcut = open_shortcut();
  ASSERT_TRUE(desktop().press_shortcut(shortcut));
  EXPECT_TRUE(desktop().wait_until([] { return hook_log().open_assistant == 1; }));
  ASSERT_TRUE(desktop().release_shortcut(shortcut));
  ASSERT_TRUE(desktop().press_shortcut(shortcut));
  EXPECT_TRUE(desktop().wait_until([] { return hook_log().open_assistant == 2; }));
  ASSERT_TRUE(desktop().release_shortcut(shortcut));
  // A run started by a release would keep its thread running until it had counted itself.
  ASSERT_TRUE(settle());
  EXPECT_EQ(hook_log().open_assistant, 2);
}

}  // namespace
}  // namespace quillbox::testing
