// Tray labels and what a click on each tray entry does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/tray_labels.h"
#include "main/tests/core_fixture.h"
#include "main/tray.h"

namespace quillbox::testing {
namespace {

// Label lookups need no application.
class TrayLabelTest : public ::testing::Test {
 protected:
  // The label map is global, so clearing it before and after each test keeps one test's map from
  // reaching another.
  void SetUp() override { TRAY_LABELS.set({}); }
  void TearDown() override { TRAY_LABELS.set({}); }
};

// With no entry a known id gets its English default; a stored text replaces it even when empty;
// permission, update and unknown ids always give an empty label; keys match byte for byte.
TEST_F(TrayLabelTest, LabelsByMap) {
  struct Case {
    const char* name;
    LabelMap map;
    std::string id;
    std::string expected;
  };
  // A translated open label still gets the shortcut appended after two spaces, as the English
  // default has it.
  const std::vector<Case> cases = {
      {"open default", {}, "open", "Open Quillbox  (Ctrl + Super + Space)"},
      {"settings default", {}, "settings", "Settings\xE2\x80\xA6"},
      {"toggle default", {}, "toggle", "Show icon at text cursor"},
      {"welcome default", {}, "welcome", "How to use Quillbox"},
      {"quit default", {}, "quit", "Quit Quillbox"},
      {"permission has no label", {}, "permission", ""},
      {"update has no label", {{"update", "x"}}, "update", ""},
      {"unknown id", {}, "nope", ""},
      {"empty stored text is kept", {{"quit", ""}}, "quit", ""},
      {"open translated, shortcut kept",
       {{"open",
         "Quillbox \xC3\xB6"
         "ffnen"}},
       "open",
       "Quillbox \xC3\xB6"
       "ffnen  (Ctrl + Super + Space)"},
      {"other keys fall back", {{"open", "Ouvrir"}}, "welcome", "How to use Quillbox"},
      {"keys compare byte for byte", {{"Quit", "Beenden"}}, "quit", "Quit Quillbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the whole map, so no entry carries over to the next case.
    TRAY_LABELS.set(c.map);
    EXPECT_EQ(label_for(c.id), c.expected);
  }
}

// translate_label gives the map's text whenever the key is present, even an empty one, and the
// fallback otherwise.
TEST_F(TrayLabelTest, TranslateLabelPrefersTheMap) {
  EXPECT_EQ(translate_label("permissionOk", "fallback"), "fallback");
  TRAY_LABELS.set({{"permissionOk", "pr\xC3\xAAt"}, {"empty", ""}});
  EXPECT_EQ(translate_label("permissionOk", "fallback"), "pr\xC3\xAAt");
  EXPECT_EQ(translate_label("empty", "fallback"), "");
  EXPECT_EQ(translate_label("permissionMissing", "fallback"), "fallback");
}

class TrayMenuTest : public CoreTest {
 protected:
  // Writing onboarded true keeps the first-run welcome out of these tests; show_bubble sets the
  // toggle's starting state.
  void start_onboarded(bool show_bubble = true) {
    write_settings(std::string(R"({"onboarded": true, "show_bubble": )") +
                   (show_bubble ? "true" : "false") + "}");
    start();
  }
  // Reads show_bubble back from the saved file; at() throws if a save left it out.
  bool file_show_bubble() {
    return nlohmann::json::parse(read_file(settings_path())).at("show_bubble").get<bool>();
  }
};

// Each click flips the setting in memory, the check mark and the saved file together; a second
// click restores all three.
TEST_F(TrayMenuTest, ToggleFlipsShowBubbleCheckMarkAndFile) {
  start_onboarded(true);
  ASSERT_TRUE(desktop().click_tray_item("main", "toggle"));
  EXPECT_FALSE(state().settings.lock()->show_bubble);
  EXPECT_FALSE(tray_item("toggle")->checked);
  EXPECT_FALSE(file_show_bubble());

  ASSERT_TRUE(desktop().click_tray_item("main", "toggle"));
  EXPECT_TRUE(state().settings.lock()->show_bubble);
  EXPECT_TRUE(tray_item("toggle")->checked);
  EXPECT_TRUE(file_show_bubble());
}

TEST_F(TrayMenuTest, ToggleFlipsEvenWhenTheSaveFails) {
  start_onboarded(true);
  // A folder in place of the file: every save fails.
  fs::remove(settings_path());
  fs::create_directory(settings_path());
  // Saving once directly confirms that the folder really makes saves fail before the click is
  // tried.
  ASSERT_FALSE(save_settings(state()));

  // The setting and the check mark still flip: a failed save does not undo the change.
  ASSERT_TRUE(desktop().click_tray_item("main", "toggle"));
  EXPECT_FALSE(state().settings.lock()->show_bubble);
  EXPECT_FALSE(tray_item("toggle")->checked);
}

// With an empty map the untrusted line shows the English request text and can be clicked; once
// permissionOk is mapped, the trusted line uses that text and is disabled.
TEST_F(TrayMenuTest, PermissionLineFollowsTrustAndLabels) {
  start_onboarded();
  update_permission_item(state(), false);
  EXPECT_EQ(tray_item("permission")->text,
            "\xE2\x9A\xA0\xEF\xB8\x8F Allow Quillbox to see where you type\xE2\x80\xA6");
  EXPECT_TRUE(tray_item("permission")->enabled);

  TRAY_LABELS.set({{"permissionOk", "Bereit"}});
  update_permission_item(state(), true);
  EXPECT_EQ(tray_item("permission")->text, "Bereit");
  EXPECT_FALSE(tray_item("permission")->enabled);
}

// Clicking the permission line on an untrusted desktop calls the accessibility request hook once.
TEST_F(TrayMenuTest, PermissionClickAsksForThePermission) {
  platform::sim::Options untrusted;
  untrusted.trusted = false;
  write_settings(R"({"onboarded": true})");
  start(untrusted);
  ASSERT_TRUE(desktop().click_tray_item("main", "permission"));
  EXPECT_EQ(hook_log().request_accessibility, 1);
}

// Open starts an open-assistant run, settings and welcome each show the panel with their view, and
// update reaches the updater's click hook.
TEST_F(TrayMenuTest, EntriesStartTheirWork) {
  start_onboarded();
  auto page = chat_page();

  ASSERT_TRUE(desktop().click_tray_item("main", "open"));
  EXPECT_TRUE(desktop().wait_until([] { return hook_log().open_assistant == 1; }));

  ASSERT_TRUE(desktop().click_tray_item("main", "settings"));
  EXPECT_EQ(page.wait_event("show-view"), nlohmann::json("settings"));
  EXPECT_TRUE(desktop().window("chat")->visible);

  ASSERT_TRUE(desktop().click_tray_item("main", "welcome"));
  EXPECT_EQ(page.wait_event("show-view"), nlohmann::json("welcome"));

  ASSERT_TRUE(desktop().click_tray_item("main", "update"));
  EXPECT_EQ(hook_log().update_clicked, 1);
}

TEST_F(TrayMenuTest, UnknownEntryDoesNothing) {
  start_onboarded();
  auto page = chat_page();
  const Settings before = state().settings.get();
  const std::string file_before = read_file(settings_path());
  // The event is handled on the main thread with an id no menu entry has; it must change no
  // setting, file, run, view or window.
  app()
      .run_on_main_thread([&] { on_tray_menu_event(app(), *state().toggle_item.get(), "nope"); })
      .ok();
  // A run or a view the click had started would have done its work by now.
  ASSERT_TRUE(settle());
  EXPECT_EQ(state().settings.get(), before);
  EXPECT_EQ(read_file(settings_path()), file_before);
  EXPECT_EQ(hook_log().open_assistant, 0);
  EXPECT_FALSE(desktop().loop_ended());
  EXPECT_TRUE(page.events().empty());
  EXPECT_FALSE(desktop().window("chat")->visible);
}

TEST_F(TrayMenuTest, QuitExitsWithStatusZero) {
  start_onboarded();
  ASSERT_TRUE(desktop().click_tray_item("main", "quit"));
  // Quit ends the event loop with exit status 0.
  EXPECT_EQ(running_->wait_exit(), 0);
}

}  // namespace
}  // namespace quillbox::testing
