// The settings and preference commands through the page probe: the UiSettings reply, the
// preference saving with its tests and reader errors, the tray labels, the end of onboarding
// and the hidden applications.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/brand.h"
#include "main/tests/commands_fixture.h"
#include "updater/updater.h"

namespace quillbox::testing {
namespace {

class SettingsCommandTest : public CommandTest {};

// Pins the exact bytes of the get_settings reply. The keys come out in alphabetical order because
// nlohmann::json's default object type is a sorted map, so any new member changes this string.
// device_id "device-1" is set but must not appear in the reply.
TEST_F(SettingsCommandTest, UiSettingsBytesForAKnownState) {
  Settings settings;
  settings.show_bubble = false;
  settings.onboarded = true;
  settings.device_id = "device-1";
  settings.hidden_apps = {{"com.example.term", "Term"}, {"com.jetbrains.*", "JetBrains"}};
  settings.appearance = "dark";
  settings.theme = "ocean";
  settings.cursor_icon = "pen";
  settings.shortcuts = std::vector<ShortcutButton>{{"fix", "Fix", "Fix \"it\""}};
  settings.language = "de";
  write_settings(settings);
  // An untrusted simulated desktop makes trusted false and needsPermission true in the reply.
  platform::sim::Options untrusted;
  untrusted.trusted = false;
  start(untrusted);
  // Set after start so that the reply shows the front application recorded at call time, not a
  // saved value.
  state().current_app.set(FrontApp{"com.example.editor", "Editor"});

  Reply reply = call("get_settings");
  ASSERT_TRUE(reply.ok);
  const std::string expected =
      R"({"appearance":"dark","currentApp":{"id":"com.example.editor","name":"Editor"},)"
      R"("cursorIcon":"pen","hiddenApps":[{"id":"com.example.term","name":"Term"},)"
      R"({"id":"com.jetbrains.*","name":"JetBrains"}],"language":"de","needsPermission":true,)"
      R"("onboarded":true,"platform":"mac","shortcut":"Ctrl + Super + Space",)"
      R"("shortcuts":[{"id":"fix","label":"Fix","prompt":"Fix \"it\""}],"showBubble":false,)"
      R"("signedIn":false,"siteUrl":")" +
      std::string(config::API_BASE) + R"(","theme":"ocean","trusted":false})";
  EXPECT_EQ(reply.value.dump(), expected);
}

// A fresh start with no settings file written: unset optionals come back as null and the hidden
// list is the built-in default.
TEST_F(SettingsCommandTest, UiSettingsOfAFreshInstallation) {
  start();
  Reply reply = call("get_settings");
  ASSERT_TRUE(reply.ok);
  const Json& ui = reply.value;
  // The 15 members are the keys of the string in the test above; deviceId is deliberately not
  // among them.
  EXPECT_EQ(ui.size(), 15u);
  EXPECT_EQ(ui["currentApp"], nullptr);
  EXPECT_EQ(ui["shortcuts"], nullptr);
  EXPECT_EQ(ui["hiddenApps"].size(), default_hidden_apps().size());
  EXPECT_EQ(ui["hiddenApps"][0],
            (Json{{"id", default_hidden_apps()[0].id}, {"name", default_hidden_apps()[0].name}}));
  EXPECT_EQ(ui["language"], "");
  EXPECT_EQ(ui["onboarded"], false);
  EXPECT_EQ(ui["signedIn"], false);
  EXPECT_EQ(ui["trusted"], true);
  EXPECT_FALSE(ui.contains("deviceId"));
  // The device id generated at start must not appear anywhere in the dump, under any key.
  EXPECT_EQ(ui.dump().find(state().settings.lock()->device_id), std::string::npos);
}

// signedIn is true when a token is in the credential store or in the record read from an older
// file. A store that cannot be read falls back to the file token rather than failing the call.
TEST_F(SettingsCommandTest, SignedInFollowsTheTokenRule) {
  struct Case {
    const char* name;
    std::optional<std::string> in_store;
    std::optional<std::string> in_file;
    bool store_read_fails;
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {"no token anywhere", std::nullopt, std::nullopt, false, false},
      {"token in the credential store", "store-token", std::nullopt, false, true},
      {"token only in an older settings file", std::nullopt, "file-token", false, true},
      {"store cannot be read, no file token", std::nullopt, std::nullopt, true, false},
      {"store cannot be read, file token", std::nullopt, "file-token", true, true},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A token read from an older settings file sits in the record.
    state().settings.lock()->account_token = c.in_file;
    sim().set_stored_token(c.in_store);
    sim().set_credential_error(
        platform::sim::CredentialOp::read,
        c.store_read_fails ? std::optional<std::string>("locked") : std::nullopt);
    Reply reply = call("get_settings");
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value["signedIn"], c.signed_in);
    // No member name or value may contain "token", so the token text never reaches the page.
    EXPECT_EQ(reply.value.dump().find("token"), std::string::npos);
    // The reply and the account-token lookup must agree in every case.
    EXPECT_EQ(c.signed_in, get_account_token(state()).has_value());
  }

  // A removal the credential store refused wins over the token it still holds.
  sim().set_credential_error(platform::sim::CredentialOp::read, std::nullopt);
  sim().set_stored_token("left-behind");
  // The outer optional is engaged and the inner one is empty: a pending removal of the token, as
  // opposed to no pending change at all.
  state().unstored_token.set(std::optional<std::optional<std::string>>(std::in_place));
  EXPECT_EQ(call("get_settings").value["signedIn"], false);
  EXPECT_FALSE(get_account_token(state()).has_value());
}

// trusted is read from the desktop on each call, not cached at start; flipping the simulator
// between calls changes the reply.
TEST_F(SettingsCommandTest, TrustedIsAskedAtEachCall) {
  start();
  sim().set_trusted(false);
  EXPECT_EQ(call("get_settings").value["trusted"], false);
  sim().set_trusted(true);
  EXPECT_EQ(call("get_settings").value["trusted"], true);
}

// Each case starts from the same baseline and states how the record must differ afterwards. The
// memory copy, the file, the prefs-changed count and the tray toggle are all checked against that.
TEST_F(SettingsCommandTest, SavePrefsStoresWhatPassesItsTest) {
  start();
  // A non-default language and shortcut list make it visible when a rejected case wrongly resets
  // them.
  Settings baseline = settings_in_memory();
  baseline.language = "en";
  baseline.shortcuts = std::vector<ShortcutButton>{{"x", "X", "PX"}};

  struct Case {
    const char* name;
    Json prefs;
    std::function<void(Settings&)> change;  // what the record looks like afterwards
  };
  // The record is left unchanged: the value is rejected or ignored, but the call still succeeds
  // and saves.
  const auto same = [](Settings&) {};
  const std::vector<Case> cases = {
      {"theme of the set", {{"theme", "ocean"}}, [](Settings& s) { s.theme = "ocean"; }},
      {"theme with a capital letter", {{"theme", "Ocean"}}, same},
      {"appearance and icon",
       {{"appearance", "dark"}, {"cursorIcon", "wand"}},
       [](Settings& s) {
         s.appearance = "dark";
         s.cursor_icon = "wand";
       }},
      {"appearance not of the set", {{"appearance", "Dark"}, {"cursorIcon", "brush"}}, same},
      {"values of other types", {{"theme", 5}, {"appearance", nullptr}, {"showBubble", 0}}, same},
      {"showBubble", {{"showBubble", false}}, [](Settings& s) { s.show_bubble = false; }},
      {"language zh-Hant", {{"language", "zh-Hant"}}, [](Settings& s) { s.language = "zh-Hant"; }},
      {"language empty", {{"language", ""}}, [](Settings& s) { s.language = ""; }},
      {"language of 12",
       {{"language", "abcdefghij-1"}},
       [](Settings& s) { s.language = "abcdefghij-1"; }},
      {"language of 13", {{"language", "abcdefghij-12"}}, same},
      {"language with an underscore", {{"language", "pt_BR"}}, same},
      {"language with a letter that is not ASCII",
       {{"language",
         "fran\xC3\xA7"
         "ais"}},
       same},
      {"shortcuts empty",
       {{"shortcuts", Json::array()}},
       [](Settings& s) { s.shortcuts = std::vector<ShortcutButton>{}; }},
      {"shortcuts null", {{"shortcuts", nullptr}}, [](Settings& s) { s.shortcuts.reset(); }},
      {"shortcuts in both forms",
       {{"shortcuts",
         {{{"id", "a"}, {"label", "A"}, {"prompt", "PA"}, {"icon", 5}}, {"b", "B", "PB"}}}},
       [](Settings& s) {
         s.shortcuts = std::vector<ShortcutButton>{{"a", "A", "PA"}, {"b", "B", "PB"}};
       }},
      {"prefs null", nullptr, same},
      {"prefs an array", Json::array({Json{{"theme", "ocean"}}}), same},
      {"prefs a number", 5, same},
      {"members not in the table", {{"deviceId", "x"}, {"onboarded", true}}, same},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three stores are reset per case: memory, the tray toggle's checked state, and the file.
    state().settings.set(baseline);
    ASSERT_TRUE(state().toggle_item.get()->set_checked(baseline.show_bubble));
    // A default record on disk differs from the baseline, so equality with the expected value
    // below proves this call wrote the file.
    write_settings(Settings{});  // stale, so the file shows whether this call saved
    const int events_before = events_named("prefs-changed");
    // Every case here answers ok with null, including prefs that are null, an array or a number.
    Reply reply = call("save_prefs", {{"prefs", c.prefs}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, nullptr);
    Settings expected = baseline;
    c.change(expected);
    EXPECT_EQ(settings_in_memory(), expected);
    EXPECT_EQ(settings_on_disk(), expected);
    // Exactly one event per call, even when nothing changed.
    EXPECT_EQ(events_named("prefs-changed"), events_before + 1);
    // The tray toggle mirrors show_bubble after each save; for example, the "showBubble" case
    // leaves it unchecked.
    EXPECT_EQ(desktop().tray_item("main", "toggle")->checked, expected.show_bubble);
  }
}

// A shortcuts value that cannot be read fails the whole call, and its reader message is passed to
// the page as the reply. Elements may be three-string arrays or objects with id, label and prompt.
// Extra array elements give a different message from too few elements.
TEST_F(SettingsCommandTest, SavePrefsRejectsShortcutsItCannotRead) {
  start();
  const Settings before = settings_in_memory();
  const std::string file_before = read_file(settings_path());
  struct Case {
    Json shortcuts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {5, "invalid type: integer `5`, expected a sequence"},
      {"Fix", "invalid type: string \"Fix\", expected a sequence"},
      {{{"id", "a"}}, "invalid type: map, expected a sequence"},
      {{5}, "invalid type: integer `5`, expected struct ShortcutButton"},
      {Json::array({nullptr}), "invalid type: null, expected struct ShortcutButton"},
      {{"Fix"}, "invalid type: string \"Fix\", expected struct ShortcutButton"},
      {{Json::array()}, "invalid length 0, expected struct ShortcutButton with 3 elements"},
      {Json::array({Json::array({"a", "b"})}),
       "invalid length 2, expected struct ShortcutButton with 3 elements"},
      {{{"a", "b", "c", "d"}}, "invalid length 4, expected fewer elements in array"},
      {Json::array({Json::array({"a", 5})}), "invalid type: integer `5`, expected a string"},
      {{{{"id", "a"}, {"label", "b"}}}, "missing field `prompt`"},
      {{{{"label", "b"}, {"prompt", "c"}}}, "missing field `id`"},
      {{{{"id", "a"}, {"label", 5}, {"prompt", "c"}}},
       "invalid type: integer `5`, expected a string"},
      {{{{"id", "a"}, {"label", "b"}, {"prompt", "c"}}, true},
       "invalid type: boolean `true`, expected struct ShortcutButton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shortcuts.dump());
    Reply reply = call("save_prefs", {{"prefs", {{"shortcuts", c.shortcuts}}}});
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, c.error);
  }
  // prefs held only shortcuts, so memory, the file's exact bytes and the event count must all be
  // untouched.
  EXPECT_EQ(settings_in_memory(), before);
  EXPECT_EQ(read_file(settings_path()), file_before);
  EXPECT_EQ(events_named("prefs-changed"), 0);
}

// Members read before the unreadable shortcuts are already applied to memory and the tray. The
// file is not written and no event is sent.
TEST_F(SettingsCommandTest, ChangesBeforeAnUnreadableShortcutsValueStayInMemoryOnly) {
  start();
  ASSERT_TRUE(settings_in_memory().show_bubble);
  Reply reply =
      call("save_prefs", {{"prefs", {{"showBubble", false}, {"theme", "rose"}, {"shortcuts", 5}}}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "invalid type: integer `5`, expected a sequence");
  EXPECT_FALSE(settings_in_memory().show_bubble);
  EXPECT_EQ(settings_in_memory().theme, "rose");
  EXPECT_FALSE(desktop().tray_item("main", "toggle")->checked);
  ASSERT_TRUE(settings_on_disk());
  EXPECT_TRUE(settings_on_disk()->show_bubble);
  // "violet" is the theme the fresh file holds, so the file still shows the state before the
  // failed call.
  EXPECT_EQ(settings_on_disk()->theme, "violet");
  EXPECT_EQ(events_named("prefs-changed"), 0);

  // The next save that succeeds writes them.
  ASSERT_TRUE(call("save_prefs", {{"prefs", Json::object()}}).ok);
  EXPECT_FALSE(settings_on_disk()->show_bubble);
  EXPECT_EQ(settings_on_disk()->theme, "rose");
  EXPECT_EQ(events_named("prefs-changed"), 1);
}

// When the file cannot be written, the reply is a non-empty error string. The change stays in
// memory, and no event is sent because it follows only a successful save.
TEST_F(SettingsCommandTest, SavePrefsReportsAFailedSave) {
  start();
  break_settings_file();
  Reply reply = call("save_prefs", {{"prefs", {{"theme", "amber"}}}});
  EXPECT_FALSE(reply.ok);
  ASSERT_TRUE(reply.value.is_string());
  EXPECT_FALSE(reply.value.get<std::string>().empty());
  EXPECT_EQ(settings_in_memory().theme, "amber");
  EXPECT_EQ(events_named("prefs-changed"), 0);
}

// The event carries a null payload and goes to both pages, not only the one that called.
TEST_F(SettingsCommandTest, PrefsChangedReachesEveryWindow) {
  start();
  ASSERT_TRUE(call("save_prefs", {{"prefs", {{"cursorIcon", "feather"}}}}).ok);
  EXPECT_EQ(bubble_page().wait_event("prefs-changed"), Json(nullptr));
  EXPECT_EQ(chat_page().wait_event("prefs-changed"), Json(nullptr));
}

// Each call replaces the whole label map: a key missing from the map falls back to English, while
// an empty string is used as given, as "quit" shows. "open" always gets two spaces and the
// shortcut in parentheses appended.
TEST_F(SettingsCommandTest, TrayLabelsReplaceTheMapWhole) {
  start();
  // The English text of the permission entry when trusted, checked after the empty map below.
  const std::string check = "\xE2\x9C\x93 Quillbox is ready";
  ASSERT_TRUE(call("set_tray_labels", {{"labels",
                                        {{"open",
                                          "Quillbox \xC3\xB6"
                                          "ffnen"},
                                         {"toggle", "Symbol anzeigen"},
                                         {"settings", "Einstellungen\xE2\x80\xA6"},
                                         {"welcome", "Anleitung"},
                                         {"quit", ""},
                                         {"permissionOk", "Bereit"}}}})
                  .ok);
  EXPECT_EQ(tray_text("open"),
            "Quillbox \xC3\xB6"
            "ffnen  (Ctrl + Super + Space)");
  EXPECT_EQ(tray_text("toggle"), "Symbol anzeigen");
  EXPECT_EQ(tray_text("settings"), "Einstellungen\xE2\x80\xA6");
  EXPECT_EQ(tray_text("welcome"), "Anleitung");
  EXPECT_EQ(tray_text("quit"), "");
  EXPECT_EQ(tray_text("permission"), "Bereit");

  // An empty map brings every entry back to English.
  ASSERT_TRUE(call("set_tray_labels", {{"labels", Json::object()}}).ok);
  EXPECT_EQ(tray_text("open"), "Open Quillbox  (Ctrl + Super + Space)");
  EXPECT_EQ(tray_text("toggle"), "Show icon at text cursor");
  EXPECT_EQ(tray_text("settings"), "Settings\xE2\x80\xA6");
  EXPECT_EQ(tray_text("welcome"), "How to use Quillbox");
  EXPECT_EQ(tray_text("quit"), "Quit Quillbox");
  EXPECT_EQ(tray_text("permission"), check);
  // While trusted, the permission entry is only a status line and cannot be clicked.
  EXPECT_FALSE(desktop().tray_item("main", "permission")->enabled);

  // A map of "open" alone: the rest stays English.
  sim().set_trusted(false);
  ASSERT_TRUE(call("set_tray_labels", {{"labels", {{"open", "Ouvrir Quillbox"}}}}).ok);
  EXPECT_EQ(tray_text("open"), "Ouvrir Quillbox  (Ctrl + Super + Space)");
  EXPECT_EQ(tray_text("toggle"), "Show icon at text cursor");
  EXPECT_EQ(tray_text("settings"), "Settings\xE2\x80\xA6");
  EXPECT_EQ(tray_text("welcome"), "How to use Quillbox");
  EXPECT_EQ(tray_text("quit"), "Quit Quillbox");
  EXPECT_EQ(tray_text("permission"),
            "\xE2\x9A\xA0\xEF\xB8\x8F Allow Quillbox to see where you type\xE2\x80\xA6");
  EXPECT_TRUE(desktop().tray_item("main", "permission")->enabled);
}

// The update entry takes updateIdle only while no check runs and no update is pending. Otherwise
// its current text and enabled state are kept, while the other entries are still relabeled.
TEST_F(SettingsCommandTest, TrayLabelsRelabelTheUpdateEntryOnlyWhenIdle) {
  start();
  updater::Updater& updater = *app().state<updater::Updater>();
  const Json labels = {{"updateIdle", "Nach Updates suchen\xE2\x80\xA6"},
                       {"updateReady", "Neu starten f\xC3\xBCr {version}"}};
  EXPECT_EQ(tray_text("update"), "Check for Updates\xE2\x80\xA6");

  ASSERT_TRUE(call("set_tray_labels", {{"labels", labels}}).ok);
  EXPECT_EQ(tray_text("update"), "Nach Updates suchen\xE2\x80\xA6");
  EXPECT_TRUE(desktop().tray_item("main", "update")->enabled);

  // A check runs: the entry keeps its checking text.
  updater.checking.store(true);
  updater::set_update_item(app(), "Checking for updates\xE2\x80\xA6", false);
  ASSERT_TRUE(call("set_tray_labels", {{"labels", Json::object()}}).ok);
  EXPECT_EQ(tray_text("update"), "Checking for updates\xE2\x80\xA6");
  EXPECT_FALSE(desktop().tray_item("main", "update")->enabled);
  updater.checking.store(false);

  // An update is pending: the ready text stays in the old language.
  shell::UpdateInfo info;
  info.version = "0.2.0";
  // A pending update takes precedence over the labels map for this entry.
  updater.pending.set(updater::PendingUpdate{info, "archive"});
  updater::set_update_item(app(), "Restart to Update to 0.2.0", true);
  ASSERT_TRUE(call("set_tray_labels", {{"labels", labels}}).ok);
  EXPECT_EQ(tray_text("update"), "Restart to Update to 0.2.0");
  EXPECT_TRUE(desktop().tray_item("main", "update")->enabled);
  // labels has no "open", so this shows the rest of the map was still applied on this call.
  EXPECT_EQ(tray_text("open"), "Open Quillbox  (Ctrl + Super + Space)");
}

// finish_onboarding hides the panel and saves onboarded to memory and disk. No show-view event is
// sent to the pages.
TEST_F(SettingsCommandTest, FinishOnboardingHidesThePanelAndSaves) {
  start();
  ASSERT_TRUE(app().get_window("chat")->show());
  Reply reply = call("finish_onboarding");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_FALSE(desktop().window("chat")->visible);
  EXPECT_TRUE(settings_in_memory().onboarded);
  EXPECT_TRUE(settings_on_disk()->onboarded);
  EXPECT_EQ(events_named("show-view"), 0);
}

// A failed save still hides the panel and leaves onboarded set in memory; only the reply reports
// the error.
TEST_F(SettingsCommandTest, FinishOnboardingWhoseSaveFails) {
  start();
  ASSERT_TRUE(app().get_window("chat")->show());
  break_settings_file();
  Reply reply = call("finish_onboarding");
  EXPECT_FALSE(reply.ok);
  ASSERT_TRUE(reply.value.is_string());
  EXPECT_FALSE(reply.value.get<std::string>().empty());
  EXPECT_FALSE(desktop().window("chat")->visible);
  EXPECT_TRUE(settings_in_memory().onboarded);
}

// set_app_hidden matches entries by exact id text. Hiding an id removes any earlier entry for it
// and appends it last with the given name; unhiding removes only an exact match. Each call saves
// the list and sends no prefs-changed event.
TEST_F(SettingsCommandTest, SetAppHiddenEditsTheList) {
  Settings settings;
  settings.device_id = "device-1";
  settings.hidden_apps = {{"com.jetbrains.*", "JetBrains"}, {"com.example.term", "Term"}};
  write_settings(settings);
  start();
  state().current_app.set(FrontApp{"com.example.editor", "Editor"});
  Json ui = call("get_settings").value;
  // The id is taken from what get_settings gives the page, the value the page would send back.
  const std::string id = ui["currentApp"]["id"].get<std::string>();

  struct Case {
    const char* name;
    Json args;
    std::vector<HiddenApp> list;
  };
  const std::vector<Case> cases = {
      {"the current application is appended",
       {{"id", id}, {"name", "Editor"}, {"hidden", true}},
       {{"com.jetbrains.*", "JetBrains"}, {"com.example.term", "Term"}, {id, "Editor"}}},
      {"hiding it again keeps one entry, last, with the new name",
       {{"id", id}, {"name", "My Editor"}, {"hidden", true}},
       {{"com.jetbrains.*", "JetBrains"}, {"com.example.term", "Term"}, {id, "My Editor"}}},
      {"an id not in the list",
       {{"id", "com.example.none"}, {"name", ""}, {"hidden", false}},
       {{"com.jetbrains.*", "JetBrains"}, {"com.example.term", "Term"}, {id, "My Editor"}}},
      {"a pattern goes only by its own text",
       {{"id", "com.jetbrains.idea"}, {"name", "IDEA"}, {"hidden", false}},
       {{"com.jetbrains.*", "JetBrains"}, {"com.example.term", "Term"}, {id, "My Editor"}}},
      {"removed",
       {{"id", "com.jetbrains.*"}, {"name", "ignored"}, {"hidden", false}},
       {{"com.example.term", "Term"}, {id, "My Editor"}}},
      {"empty id and name",
       {{"id", ""}, {"name", ""}, {"hidden", true}},
       {{"com.example.term", "Term"}, {id, "My Editor"}, {"", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply reply = call("set_app_hidden", c.args);
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(settings_in_memory().hidden_apps, c.list);
    EXPECT_EQ(settings_on_disk()->hidden_apps, c.list);
  }
  ui = call("get_settings").value;
  // The empty entry is also passed through to the page unchanged.
  EXPECT_EQ(ui["hiddenApps"].back(), (Json{{"id", ""}, {"name", ""}}));
  EXPECT_EQ(events_named("prefs-changed"), 0);
}

// As with save_prefs, the list is changed in memory before the save fails.
TEST_F(SettingsCommandTest, SetAppHiddenReportsAFailedSave) {
  start();
  break_settings_file();
  Reply reply =
      call("set_app_hidden", {{"id", "com.example.none"}, {"name", "N"}, {"hidden", false}});
  EXPECT_FALSE(reply.ok);
  ASSERT_TRUE(reply.value.is_string());
  EXPECT_FALSE(reply.value.get<std::string>().empty());
  // The second call shows the change still reaches memory even though the reply is an error.
  reply = call("set_app_hidden", {{"id", "com.example.new"}, {"name", "N"}, {"hidden", true}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(settings_in_memory().hidden_apps.back(), (HiddenApp{"com.example.new", "N"}));
}

}  // namespace
}  // namespace quillbox::testing
