// Start-up: the settings file and device id, the windows, the tray, the shortcut, the welcome
// and the order the other threads rely on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <regex>

#include "app/random.h"
#include "main/tests/core_fixture.h"
#include "updater/updater.h"

namespace quillbox::testing {
namespace {

using shell::MenuEntryModel;
using shell::WindowConfig;

// A device id counts as well formed only when it is exactly 32 lowercase hex digits; regex_match
// needs the whole string to match, so "ABC" or a 34-digit id fails.
bool is_device_id(const std::string& id) {
  return std::regex_match(id, std::regex("[0-9a-f]{32}"));
}

// Reads the id back from the settings file as JSON; at() throws when the key is missing, so a file
// without an id fails the test instead of comparing an empty string.
std::string file_device_id(const fs::path& path) {
  return nlohmann::json::parse(read_file(path)).at("device_id").get<std::string>();
}

// Adds nothing to CoreTest; it only groups the start-up cases.
class SetupTest : public CoreTest {};

// The first start has no settings file, so setup makes an id and saves it; the second start over
// the same home folder must read that id back instead of making another.
TEST_F(SetupTest, MakesADeviceIdOnceAndWritesItToTheFile) {
  start();
  const std::string id = get_device_id(state());
  EXPECT_TRUE(is_device_id(id)) << id;
  EXPECT_EQ(file_device_id(settings_path()), id);
  // Stopping here lets the next start run setup afresh over the files the first run left behind.
  stop();

  // A second start keeps that id.
  start();
  EXPECT_EQ(get_device_id(state()), id);
}

// An empty stored id counts as no id: setup makes a fresh one, keeps the other stored field
// (onboarded true) and writes the new id back to the file.
TEST_F(SetupTest, EmptyDeviceIdInAFileIsReplaced) {
  write_settings(R"({"device_id": "", "onboarded": true})");
  start();
  EXPECT_TRUE(is_device_id(get_device_id(state())));
  EXPECT_TRUE(state().settings.lock()->onboarded);
  EXPECT_EQ(file_device_id(settings_path()), get_device_id(state()));
}

TEST_F(SetupTest, StoredDeviceIdIsKeptAndNothingIsWritten) {
  // An unknown key is dropped by every save, so its presence shows that nothing was written.
  struct Case {
    const char* id;
  };
  // Three of the four ids fail is_device_id (not hex, too short, too long with capitals), yet each
  // is kept, so setup keeps any non-empty stored id without checking its form.
  for (const Case& c : {Case{"0123456789abcdef0123456789abcdef"}, Case{"not hex at all"},
                        Case{"ABC"}, Case{"0123456789ABCDEF0123456789ABCDEF00"}}) {
    SCOPED_TRACE(c.id);
    const std::string text =
        std::string(R"({"device_id": ")") + c.id + R"(", "onboarded": true, "extra": [1, {}]})";
    write_settings(text);
    start();
    EXPECT_EQ(get_device_id(state()), c.id);
    EXPECT_EQ(read_file(settings_path()), text);
    // Each case stops the program before the next one writes its own file and starts again.
    stop();
  }
}

// Leftover save files are judged by their last write time against this process's start: the one
// from an hour before is deleted, the one a second after is kept.
TEST_F(SetupTest, LeftoversOfSavesCutShortBeforeThisRunAreRemoved) {
  write_settings(R"({"device_id": "0123456789abcdef0123456789abcdef", "onboarded": true})");
  const fs::path folder = settings_path().parent_path();
  const fs::path old_leftover = folder / ".quillbox-save-4242-0.tmp";
  const fs::path new_leftover = folder / ".quillbox-save-4242-1.tmp";
  write_file(old_leftover, R"({"account_token": "old"})");
  write_file(new_leftover, "{}");
  // Last changed before this process started, and after.
  fs::last_write_time(old_leftover, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // One hour back and one second ahead put each leftover clearly on its own side of the process
  // start.
  fs::last_write_time(new_leftover, fs::file_time_type::clock::now() + std::chrono::seconds(1));
  start();
  EXPECT_FALSE(fs::exists(old_leftover));
  EXPECT_TRUE(fs::exists(new_leftover));
  // The real settings file beside the leftovers is still read, so the clean-up only removes
  // leftover files.
  EXPECT_TRUE(state().settings.lock()->onboarded);
}

// Even when no save can succeed, setup still makes a well-formed id held for this run and goes on
// to build the tray.
TEST_F(SetupTest, AnUnwritableSettingsFileStillGivesAnIdForThisRun) {
  // A folder where the file's parent should be: every write fails.
  write_file(home_.path() / "config" / shell::headless::test_context().identifier, "a file");
  start();
  EXPECT_TRUE(is_device_id(get_device_id(state())));
  EXPECT_TRUE(desktop().tray("main").has_value());
}

// Both windows exist after setup and neither is shown or focused; their labels come back as
// bubble, then chat.
TEST_F(SetupTest, CreatesBothWindowsHiddenWithTheirSettings) {
  start();
  EXPECT_EQ(desktop().window_labels(), (std::vector<std::string>{"bubble", "chat"}));

  auto bubble = desktop().window("bubble");
  ASSERT_TRUE(bubble);
  const WindowConfig& b = bubble->config;
  EXPECT_FALSE(bubble->visible);
  EXPECT_FALSE(bubble->focused);
  EXPECT_EQ(b.url, "bubble.html");
  EXPECT_EQ(b.title, "Quillbox");
  // The bubble is a 14 by 14 borderless, transparent, always-on-top window with no shadow that can
  // never take focus and shows on every workspace.
  EXPECT_EQ(b.inner_size, (shell::LogicalSize{14, 14}));
  EXPECT_FALSE(b.min_inner_size.has_value());
  EXPECT_FALSE(b.resizable);
  EXPECT_FALSE(b.visible);
  EXPECT_TRUE(b.transparent);
  EXPECT_FALSE(b.decorations);
  EXPECT_TRUE(b.always_on_top);
  EXPECT_FALSE(b.always_on_bottom);
  EXPECT_FALSE(b.shadow);
  EXPECT_FALSE(b.focused);
  EXPECT_FALSE(b.focusable);
  EXPECT_TRUE(b.visible_on_all_workspaces);
  EXPECT_TRUE(b.accept_first_mouse);

  auto chat = desktop().window("chat");
  ASSERT_TRUE(chat);
  const WindowConfig& c = chat->config;
  // A default WindowConfig gives the expected value for each chat setting setup leaves alone, so
  // these checks prove the setting was not changed instead of pinning a value.
  const WindowConfig defaults;
  EXPECT_FALSE(chat->visible);
  EXPECT_EQ(c.url, "chat.html");
  EXPECT_EQ(c.title, "Quillbox");
  // The chat panel opens at 440 by 640 and can shrink no further than 360 by 480.
  EXPECT_EQ(c.inner_size, (shell::LogicalSize{440, 640}));
  EXPECT_EQ(c.min_inner_size, (shell::LogicalSize{360, 480}));
  EXPECT_EQ(c.resizable, defaults.resizable);
  EXPECT_FALSE(c.visible);
  EXPECT_TRUE(c.transparent);
  EXPECT_FALSE(c.decorations);
  EXPECT_TRUE(c.always_on_top);
  EXPECT_FALSE(c.always_on_bottom);
  EXPECT_EQ(c.shadow, defaults.shadow);
  EXPECT_EQ(c.focused, defaults.focused);
  EXPECT_EQ(c.focusable, defaults.focusable);
  EXPECT_EQ(c.visible_on_all_workspaces, defaults.visible_on_all_workspaces);
  EXPECT_TRUE(c.accept_first_mouse);
}

TEST_F(SetupTest, BuildsTheTrayMenuInOrderWithTheEnglishTexts) {
  start();
  auto tray = desktop().tray("main");
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->tooltip, "Quillbox");
  EXPECT_TRUE(tray->icon_is_template);
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_EQ(tray->icon.width, 44u);
  EXPECT_EQ(tray->icon.height, 44u);
  // The icon is 44 by 44 RGBA pixels, so its buffer holds 44 * 44 * 4 = 7744 bytes.
  EXPECT_EQ(tray->icon.rgba.size(), 44u * 44u * 4u);

  struct Expected {
    std::string id;
    std::string text;
    bool enabled;
    bool is_check;
    bool is_separator;
  };
  // Trusted by default on the simulated desktop.
  const std::vector<Expected> expected = {
      {"permission", "\xE2\x9C\x93 Quillbox is ready", false, false, false},
      {"open", "Open Quillbox  (Ctrl + Super + Space)", true, false, false},
      {"toggle", "Show icon at text cursor", true, true, false},
      {"settings", "Settings\xE2\x80\xA6", true, false, false},
      {"welcome", "How to use Quillbox", true, false, false},
      {"update", "Check for Updates\xE2\x80\xA6", true, false, false},
      {"", "", true, false, true},
      {"quit", "Quit Quillbox", true, false, false},
  };
  // Checking the count first keeps the loop from indexing past the end of either list.
  ASSERT_EQ(tray->items.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const MenuEntryModel& item = tray->items[i];
    EXPECT_EQ(item.is_separator, expected[i].is_separator);
    // A separator has no id, text or flags worth comparing, so only its kind is checked.
    if (item.is_separator) continue;
    EXPECT_EQ(item.id, expected[i].id);
    EXPECT_EQ(item.text, expected[i].text);
    EXPECT_EQ(item.enabled, expected[i].enabled);
    EXPECT_EQ(item.is_check, expected[i].is_check);
  }

  // The entries are kept by the shared state and the updater.
  TrayItems items = state().tray_items.get();
  // Only the four plain action entries are held in tray_items, in menu order; the toggle and
  // permission lines have their own slots and the update entry is held by the updater's state.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].first, "open");
  EXPECT_EQ(items[1].first, "settings");
  EXPECT_EQ(items[2].first, "welcome");
  EXPECT_EQ(items[3].first, "quit");
  // Each pair's key must equal the id of the item it holds.
  for (const auto& [id, item] : items) EXPECT_EQ(item.id(), id);
  EXPECT_EQ(state().toggle_item.get()->id(), "toggle");
  EXPECT_EQ(state().permission_item.get()->id(), "permission");
  auto updater = app().state<updater::Updater>();
  ASSERT_TRUE(updater);
  EXPECT_EQ(updater->menu_item.get()->id(), "update");
}

// Trust at start picks the permission line: trusted gives a disabled ready line, untrusted an
// enabled line that asks for access.
TEST_F(SetupTest, PermissionLineFollowsTheTrustAtStart) {
  struct Case {
    bool trusted;
    std::string text;
    bool enabled;
  };
  for (const Case& c :
       {Case{true, "\xE2\x9C\x93 Quillbox is ready", false},
        Case{false, "\xE2\x9A\xA0\xEF\xB8\x8F Allow Quillbox to see where you type\xE2\x80\xA6",
             true}}) {
    SCOPED_TRACE(c.trusted);
    platform::sim::Options options;
    options.trusted = c.trusted;
    start(options);
    auto line = tray_item("permission");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, c.text);
    EXPECT_EQ(line->enabled, c.enabled);
    stop();
  }
}

// The toggle's check mark follows show_bubble from the file, for both values.
TEST_F(SetupTest, ToggleCheckMarkComesFromTheFile) {
  for (bool shown : {true, false}) {
    SCOPED_TRACE(shown);
    write_settings(std::string(R"({"onboarded": true, "show_bubble": )") +
                   (shown ? "true" : "false") + "}");
    start();
    EXPECT_EQ(tray_item("toggle")->checked, shown);
    stop();
  }
}

TEST_F(SetupTest, RegistersControlSuperSpace) {
  start();
  shell::Shortcut expected;
  expected.control = true;
  expected.super = true;
  expected.key = "Space";
  // Exactly one shortcut is registered: Control, Super and Space, with no other modifier.
  EXPECT_EQ(desktop().registered_shortcuts(), std::vector<shell::Shortcut>{expected});
}

TEST_F(SetupTest, RefusedShortcutPrintsOneLineAndStartUpGoesOn) {
  // Releases any earlier simulated desktop before this test makes its own.
  sim_ = nullptr;
  // The refusal is set on the desktop before setup runs, so start() is unrolled here.
  sim_ = std::make_unique<platform::sim::Desktop>();
  set_startup_platform(std::make_shared<platform::Platform>(sim_->platform()));
  desktop_ = shell::headless::Desktop::create();
  desktop_->fail_shortcut_registration("the combination is taken");
  shell::Builder builder(desktop_->backend());
  // Only the shortcut, command handler and setup are set here, without the single instance, deep
  // link, opener and updater components that program_builder adds.
  builder.global_shortcut(on_global_shortcut).command_handler(dispatch_command).setup(setup);

  ::testing::internal::CaptureStderr();
  auto running = shell::headless::TestApp::start(desktop_, std::move(builder),
                                                 shell::headless::test_context());
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(running) << running.error().message;
  running_ = std::move(running).value();

  EXPECT_EQ(running_->setup_error(), std::nullopt);
  // The refusal prints one line: the shortcut's display text, then a colon and the backend's
  // message.
  EXPECT_EQ(err, "Quillbox: could not register Ctrl + Super + Space: the combination is taken\n");
  EXPECT_TRUE(desktop().registered_shortcuts().empty());
  // Everything after the shortcut still happened.
  EXPECT_TRUE(desktop().tray("main").has_value());
  EXPECT_TRUE(desktop().wait_until([] { return hook_log().update_loop == 1; }));
  // The open entry's label still names the shortcut, even though registration failed.
  EXPECT_EQ(tray_item("open")->text, "Open Quillbox  (Ctrl + Super + Space)");
}

TEST_F(SetupTest, WelcomeIsShown600MsAfterStartBeforeOnboarding) {
  clock_ = std::make_shared<shell::ManualClock>();
  start();
  auto page = chat_page();
  // The welcome waits on the runtime's clock.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
  clock_->advance(599ms);
  // At 599 ms the welcome still sleeps and nothing has shown; the next millisecond reaches 600 ms
  // and ends the wait.
  EXPECT_EQ(clock_->sleepers(), 1u) << "the welcome's wait ended before 600 ms";
  EXPECT_FALSE(desktop().window("chat")->visible);
  EXPECT_TRUE(page.events().empty());
  clock_->advance(1ms);
  ASSERT_TRUE(desktop().wait_until([&] { return desktop().window("chat")->visible; }));
  EXPECT_EQ(page.wait_event("show-view"), nlohmann::json("welcome"));
  auto chat = desktop().window("chat");
  EXPECT_TRUE(chat->focused);
  // The panel is shown focused and centred on the headless monitor.
  EXPECT_EQ(chat->centered_on, "HEADLESS-1");
}

TEST_F(SetupTest, NoWelcomeAfterOnboarding) {
  write_settings(R"({"onboarded": true})");
  clock_ = std::make_shared<shell::ManualClock>();
  start();
  auto page = chat_page();
  // An hour is far past the welcome's 600 ms wait, so a welcome that had been scheduled would have
  // woken by now.
  clock_->advance(1h);
  // A welcome would keep its thread running: asleep until a moment past this one, or showing.
  ASSERT_TRUE(settle());
  EXPECT_FALSE(desktop().window("chat")->visible);
  EXPECT_TRUE(page.events().empty());
}

// The caret watch and the update loop each start once, and the caret hook saw both windows and the
// tray already made when it began.
TEST_F(SetupTest, CaretThreadAndUpdateLoopStartAfterWindowsAndTray) {
  start();
  ASSERT_TRUE(desktop().wait_until(
      [] { return hook_log().caret_watch_loop == 1 && hook_log().update_loop == 1; }));
  EXPECT_TRUE(hook_log().caret_saw_windows);
  EXPECT_TRUE(hook_log().caret_saw_tray);
}

}  // namespace
}  // namespace quillbox::testing
