// The operations on the shared state: token, device id, saving, views, hidden applications
// and the open-assistant threads.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <set>
#include <thread>

#include "main/tests/core_fixture.h"

namespace quillbox::testing {
namespace {

using platform::sim::CredentialOp;

// Parses the file as it is on disk, so tests see what a save wrote rather than the in-memory
// record.
nlohmann::json file_json(const fs::path& path) { return nlohmann::json::parse(read_file(path)); }

class AppStateTest : public CoreTest {
 protected:
  // Starts with onboarded true and device id "d1"; `extra` is spliced in before the closing brace,
  // so it must begin with a comma.
  void start_onboarded(const std::string& extra = "") {
    write_settings(R"({"onboarded": true, "device_id": "d1")" + extra + "}");
    start();
  }
};

TEST_F(AppStateTest, DeviceIdAndSaveWriteTheRecord) {
  start_onboarded();
  EXPECT_EQ(get_device_id(state()), "d1");
  state().settings.lock()->theme = "teal";
  ASSERT_TRUE(save_settings(state()));
  EXPECT_EQ(file_json(settings_path()).at("theme"), "teal");
}

// Replacing the settings file with a directory makes the write fail, which must come back as an
// error with a message.
TEST_F(AppStateTest, SaveReportsTheWritersError) {
  start_onboarded();
  fs::remove(settings_path());
  fs::create_directory(settings_path());
  state().settings.lock()->theme = "teal";
  Result<void> saved = save_settings(state());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().message.empty());
  EXPECT_EQ(state().settings.lock()->theme, "teal");  // kept in memory
}

// Both sources are set for each case; when both hold a token the store's wins, and with neither
// the answer is nullopt.
TEST_F(AppStateTest, GetAccountTokenPrefersTheCredentialStore) {
  struct Case {
    const char* name;
    std::optional<std::string> in_store;
    std::optional<std::string> in_file;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt},
      {"store only", "tok-store", std::nullopt, "tok-store"},
      {"file only", std::nullopt, "tok-file", "tok-file"},
      {"both", "tok-store", "tok-file", "tok-store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts a fresh application and stops it at the end, so no settings carry over
    // between cases.
    start_onboarded(c.in_file ? R"(, "account_token": ")" + *c.in_file + "\"" : "");
    sim().set_stored_token(c.in_store);
    EXPECT_EQ(get_account_token(state()), c.expected);
    stop();
  }
}

// Reading a token found only in the file moves it into the credential store and nulls it in the
// file; the second read then answers it from the store.
TEST_F(AppStateTest, FileTokenMovesIntoThePersistentStore) {
  start_onboarded(R"(, "account_token": "tok-file")");
  ASSERT_EQ(file_json(settings_path()).at("account_token"), "tok-file");
  EXPECT_EQ(get_account_token(state()), "tok-file");
  EXPECT_EQ(sim().stored_token(), "tok-file");
  EXPECT_TRUE(file_json(settings_path()).at("account_token").is_null());
  EXPECT_EQ(get_account_token(state()), "tok-file");
}

// When the store refuses the move, the token is still answered and stays in the file.
TEST_F(AppStateTest, FileTokenStaysWhenTheStoreRefusesIt) {
  start_onboarded(R"(, "account_token": "tok-file")");
  sim().set_credential_error(CredentialOp::store, "locked");
  EXPECT_EQ(get_account_token(state()), "tok-file");
  EXPECT_EQ(file_json(settings_path()).at("account_token"), "tok-file");
}

// In every case the token ends up neither in the record nor in the file, where it is null and no
// "tok-" text appears. A refused store keeps the new token for this run only. A refused removal
// signs out for this run while the old token stays stored.
TEST_F(AppStateTest, SetAccountToken) {
  struct Case {
    const char* name;
    std::optional<std::string> in_store;
    std::optional<std::string> in_file;
    std::optional<std::string> token;
    std::optional<CredentialOp> failing;
    std::optional<std::string> expected_store;
    std::optional<std::string> expected_token;
  };
  const std::vector<Case> cases = {
      {"sign-in", std::nullopt, std::nullopt, "tok-new", std::nullopt, "tok-new", "tok-new"},
      {"replaces a stored token", "tok-old", std::nullopt, "tok-new", std::nullopt, "tok-new",
       "tok-new"},
      {"sign-out", "tok-old", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"sign-out with nothing stored", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"sign-out drops a file token", std::nullopt, "tok-file", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
      {"store refuses: token kept for this run", std::nullopt, std::nullopt, "tok-new",
       CredentialOp::store, std::nullopt, "tok-new"},
      {"removal refused: signed out for this run", "tok-old", std::nullopt, std::nullopt,
       CredentialOp::remove, "tok-old", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start_onboarded(c.in_file ? R"(, "account_token": ")" + *c.in_file + "\"" : "");
    fs::remove(settings_path());  // the save must write the file again
    sim().set_stored_token(c.in_store);
    if (c.failing) sim().set_credential_error(*c.failing, "refused");
    // The page is taken before the call so the event the call sends can be awaited; every case
    // expects a null payload.
    auto page = chat_page();

    set_account_token(app(), state(), c.token);

    EXPECT_EQ(sim().stored_token(), c.expected_store);
    EXPECT_EQ(get_account_token(state()), c.expected_token);
    EXPECT_EQ(state().settings.lock()->account_token, std::nullopt);
    ASSERT_TRUE(fs::exists(settings_path()));
    EXPECT_TRUE(file_json(settings_path()).at("account_token").is_null());
    EXPECT_EQ(read_file(settings_path()).find("tok-"), std::string::npos);
    EXPECT_EQ(page.wait_event("account-changed"), nlohmann::json(nullptr));
    stop();
  }
}

// Only a hidden chat window is centred. The first show centres it once; the second keeps the
// position set meanwhile and leaves center_count at 1. Both focus it and send "show-view" with the
// view's name.
TEST_F(AppStateTest, ShowViewCentresOnlyAHiddenPanel) {
  start_onboarded();
  auto page = chat_page();

  show_view(app(), "welcome");
  EXPECT_EQ(page.wait_event("show-view"), nlohmann::json("welcome"));
  auto chat = desktop().window("chat");
  EXPECT_TRUE(chat->visible);
  EXPECT_TRUE(chat->focused);
  EXPECT_EQ(chat->center_count, 1);

  // Already visible: it stays where it is and gets the focus.
  ASSERT_TRUE(app().get_window("chat")->set_position({5, 6}));
  // The second call runs on another thread and is joined before the checks.
  std::thread([&] { show_view(app(), "settings"); }).join();
  EXPECT_EQ(page.wait_event("show-view"), nlohmann::json("settings"));
  chat = desktop().window("chat");
  EXPECT_EQ(chat->position, (shell::LogicalPosition{5, 6}));
  EXPECT_EQ(chat->center_count, 1);
  EXPECT_TRUE(chat->focused);

  hide_chat_window(app());
  EXPECT_FALSE(desktop().window("chat")->visible);
}

// A bare application with only a "bubble" window stands in for start(), so show_view and
// hide_chat_window find no chat window. They create none and send the bubble page no events.
TEST_F(AppStateTest, ShowViewWithoutAChatWindowDoesNothing) {
  desktop_ = shell::headless::Desktop::create();
  shell::Builder builder(desktop_->backend());
  builder.setup([](shell::App app) -> Result<void> {
    shell::WindowConfig other;
    other.label = "bubble";
    other.visible = false;
    auto window = app.create_window(other);
    if (!window) return window.error();
    show_view(app, "settings");
    hide_chat_window(app);
    return ok();
  });
  auto running = shell::headless::TestApp::start(desktop_, std::move(builder),
                                                 shell::headless::test_context());
  ASSERT_TRUE(running) << running.error().message;
  running_ = std::move(running).value();
  EXPECT_EQ(desktop().window_labels(), std::vector<std::string>{"bubble"});
  EXPECT_TRUE(desktop_->page("bubble")->events().empty());
}

// Hiding an id already listed removes it and appends it with the new name. Unhiding an unknown id
// changes nothing. Ids are compared exactly, case counts and "*" is no pattern.
TEST_F(AppStateTest, UpdateHiddenApps) {
  const std::string two_apps =
      R"(, "hidden_apps": [{"id": "com.jetbrains.*", "name": "JetBrains IDEs"},)"
      R"( {"id": "com.apple.Terminal", "name": "Terminal"}])";
  using Apps = std::vector<HiddenApp>;
  const HiddenApp jetbrains{"com.jetbrains.*", "JetBrains IDEs"};
  const HiddenApp terminal{"com.apple.Terminal", "Terminal"};
  struct Case {
    const char* name;
    std::string id;
    std::string app_name;
    bool hidden;
    Apps expected;
  };
  const std::vector<Case> cases = {
      {"unhide an unknown id", "com.example.x", "X", false, {jetbrains, terminal}},
      {"hide a new one", "com.example.x", "X", true, {jetbrains, terminal, {"com.example.x", "X"}}},
      {"hide again: one entry, at the end, new name",
       "com.jetbrains.*",
       "IDEs",
       true,
       {terminal, {"com.jetbrains.*", "IDEs"}}},
      {"unhide", "com.apple.Terminal", "", false, {jetbrains}},
      {"a pattern is not matched",
       "com.jetbrains.intellij",
       "IntelliJ",
       false,
       {jetbrains, terminal}},
      {"case counts", "com.apple.terminal", "", false, {jetbrains, terminal}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed after start, so its presence afterwards proves update_hidden_apps saved.
    start_onboarded(two_apps);
    fs::remove(settings_path());
    ASSERT_TRUE(update_hidden_apps(state(), c.id, c.app_name, c.hidden));
    EXPECT_EQ(state().settings.lock()->hidden_apps, c.expected);
    ASSERT_TRUE(fs::exists(settings_path()));  // saved also when nothing changed
    EXPECT_EQ(file_json(settings_path()).at("hidden_apps").size(), c.expected.size());
    stop();
  }
}

// A failed save makes update_hidden_apps answer false while the new entry stays in memory at the
// end of the list.
TEST_F(AppStateTest, UpdateHiddenAppsReportsAFailedSave) {
  start_onboarded();
  fs::remove(settings_path());
  fs::create_directory(settings_path());
  EXPECT_FALSE(update_hidden_apps(state(), "com.example.x", "X", true));
  EXPECT_EQ(state().settings.lock()->hidden_apps.back(), (HiddenApp{"com.example.x", "X"}));
}

// Two runs that wait for each other can only both finish when they run on two threads at once.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable changed;
  // Ids of the threads that ran the hook.
  std::set<std::thread::id> threads;
  // Hook runs that have entered.
  int arrived = 0;
  // Runs that saw two arrivals within 5 s.
  int met = 0;
};
// The hook captures nothing and reaches the shared record through this function.
Rendezvous& rendezvous() {
  static Rendezvous r;  // outlives every run
  return r;
}

// Each hook run records its thread, then waits up to 5 s for a second run. met reaches 2 only when
// both runs waited at once, which needs two threads. Two distinct ids, neither the caller's, show
// each spawn_open_assistant call ran the hook on its own new thread.
TEST_F(AppStateTest, TwoQuickOpenAssistantCallsStartTwoThreads) {
  start_onboarded();
  CoreHooks hooks = installed_hooks();
  hooks.open_assistant = [](shell::App) {
    Rendezvous& r = rendezvous();
    std::unique_lock<std::mutex> lock(r.mutex);
    r.threads.insert(std::this_thread::get_id());
    ++r.arrived;
    r.changed.notify_all();
    if (r.changed.wait_for(lock, 5s, [&] { return r.arrived >= 2; })) ++r.met;
    // Wakes the test's waiter on met as well as a run still waiting on arrived.
    r.changed.notify_all();
  };
  install_hooks(hooks);

  const std::thread::id caller = std::this_thread::get_id();
  spawn_open_assistant(app());
  spawn_open_assistant(app());
  Rendezvous& r = rendezvous();
  std::unique_lock<std::mutex> lock(r.mutex);
  // Fails after 5 s when the two runs never overlapped.
  ASSERT_TRUE(r.changed.wait_for(lock, 5s, [&] { return r.met == 2; }));
  EXPECT_EQ(r.threads.size(), 2u);
  EXPECT_EQ(r.threads.count(caller), 0u);
}

}  // namespace
}  // namespace quillbox::testing
