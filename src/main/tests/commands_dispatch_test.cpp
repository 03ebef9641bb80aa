// The command dispatcher as the pages reach it: names, argument errors, ignored keys, the
// single answer of every call, and the backend commands run as tasks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/api_error.h"
#include "main/tests/commands_fixture.h"

namespace quillbox::testing {
namespace {

using test::TestServer;

// Adds nothing to CommandTest, so each test below gets CommandTest's private folder, the held-shut
// assistant gate, the recording opener and a closed-port backend unless it picks one.
class DispatchTest : public CommandTest {};

// Each case misses a real command name by letter case, one character, or a leading or trailing
// space or tab. The dispatcher matches names exactly, so every case must fail and change nothing.
TEST_F(DispatchTest, NamesOutsideTheTableAreLeftToTheShell) {
  start();
  // Snapshots taken before the loop let the checks after it show that no command body ran. For
  // example, a stop_Chat that reached stop_chat would raise chat_generation by one.
  const Settings before = settings_in_memory();
  const uint64_t chat_generation = state().chat_generation.load();
  struct Case {
    std::string name;
    Json args;
  };
  const std::vector<Case> cases = {
      {"Save_prefs", {{"prefs", {{"theme", "ocean"}}}}},
      {"save_pref", {{"prefs", {{"theme", "ocean"}}}}},
      {"save_prefs ", {{"prefs", {{"theme", "ocean"}}}}},
      {" save_prefs", {{"prefs", {{"theme", "ocean"}}}}},
      {"SET_APP_HIDDEN", {{"id", "x"}, {"name", "X"}, {"hidden", true}}},
      {"set_app_hidde", {{"id", "x"}, {"name", "X"}, {"hidden", true}}},
      {"stop_Chat", {}},
      {"stop_cha", {}},
      {"open_from_bubble\t", {}},
      {"chat ", {{"messages", Json::array()}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The quotes in the trace make stray whitespace in a failing name visible.
    SCOPED_TRACE("name \"" + c.name + "\"");
    Reply reply = call(c.name, c.args);
    EXPECT_FALSE(reply.ok);
    // This text names the command without backticks, unlike the invalid-args text in the next
    // test.
    EXPECT_EQ(reply.value, "command " + c.name + " not found");
  }
  EXPECT_EQ(settings_in_memory(), before);
  EXPECT_EQ(state().chat_generation.load(), chat_generation);
  EXPECT_EQ(events_named("prefs-changed"), 0);
  // An open-assistant run waits at the gate: with one started, the program would not settle.
  EXPECT_TRUE(settle());
  // A zero count shows that the tab-suffixed open_from_bubble name never reached the
  // open_assistant hook.
  EXPECT_EQ(assistant_gate().started_count(), 0);
}

// Arguments are checked for presence and type before a body runs. The loopback server, the
// pasteboard and the tray all stand ready to show any side effect that slips through.
TEST_F(DispatchTest, UnreadableArgumentsAreRejectedBeforeAnythingRuns) {
  TestServer server;
  use_backend(server.origin());
  start();
  // The pasteboard holds "kept" so a copy_text body that ran would show as changed data.
  sim().set_pasteboard({platform::sim::PasteboardContent::Kind::text, "kept"});
  const Settings before = settings_in_memory();
  const uint64_t chat_generation = state().chat_generation.load();
  const uint64_t sign_in_generation = state().sign_in_generation.load();
  // A real channel from the chat page, so the chat cases fail only on the field each one targets.
  const std::string channel = chat_page().channel().reference();

  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Only the first bad field is reported. With id 5, name null and hidden "yes" the error names
  // `id`; with id valid it names `name`. A JSON array in place of an object is reported as a
  // missing first field.
  const std::vector<Case> cases = {
      {"set_app_hidden", {{"id", "a"}, {"name", "A"}}, "`hidden`: missing field `hidden`"},
      {"set_app_hidden",
       {{"id", "a"}, {"name", "A"}, {"hidden", "yes"}},
       "`hidden`: invalid type: string \"yes\", expected a boolean"},
      {"set_app_hidden",
       {{"id", "a"}, {"name", "A"}, {"hidden", 1}},
       "`hidden`: invalid type: integer `1`, expected a boolean"},
      {"set_app_hidden",
       {{"id", 5}, {"name", nullptr}, {"hidden", "yes"}},
       "`id`: invalid type: integer `5`, expected a string"},
      {"set_app_hidden",
       {{"id", "a"}, {"name", nullptr}, {"hidden", "yes"}},
       "`name`: invalid type: null, expected a string"},
      {"set_app_hidden", Json::array({"a", "A", true}), "`id`: missing field `id`"},
      {"open_url", {{"url", 5}}, "`url`: invalid type: integer `5`, expected a string"},
      {"open_url",
       {{"url", -2.5}},
       "`url`: invalid type: floating point `-2.5`, expected a string"},
      {"open_url", Json::object(), "`url`: missing field `url`"},
      {"copy_text", {{"text", {"a"}}}, "`text`: invalid type: sequence, expected a string"},
      {"copy_text", {{"text", false}}, "`text`: invalid type: boolean `false`, expected a string"},
      {"replace_text", {{"text", {{"a", 1}}}}, "`text`: invalid type: map, expected a string"},
      {"replace_text", {{"Text", "hi"}}, "`text`: missing field `text`"},
      {"save_prefs", {{"Prefs", {{"theme", "ocean"}}}}, "`prefs`: missing field `prefs`"},
      {"set_tray_labels",
       {{"labels", Json::array()}},
       "`labels`: invalid type: sequence, expected a map"},
      {"set_tray_labels", {{"labels", nullptr}}, "`labels`: invalid type: null, expected a map"},
      {"set_tray_labels",
       {{"labels", {{"open", "Ouvrir"}, {"quit", 5}}}},
       "`labels`: invalid type: integer `5`, expected a string"},
      {"chat",
       {{"messages", "hi"}, {"onEvent", channel}},
       "`messages`: invalid type: string \"hi\", expected a sequence"},
      {"chat", {{"onEvent", channel}}, "`messages`: missing field `messages`"},
      {"chat",
       {{"messages", {5}}, {"onEvent", channel}},
       "`messages`: invalid type: integer `5`, expected struct Message"},
      {"chat",
       {{"messages", {{{"role", "user"}}}}, {"onEvent", channel}},
       "`messages`: missing field `content`"},
      {"chat",
       {{"messages", {{"user"}}}, {"onEvent", channel}},
       "`messages`: invalid length 1, expected struct Message with 2 elements"},
      {"chat",
       {{"messages", {{"user", "Hi", "more"}}}, {"onEvent", channel}},
       "`messages`: invalid length 3, expected fewer elements in array"},
      {"chat", {{"messages", Json::array()}}, "`onEvent`: missing field `onEvent`"},
      {"chat",
       {{"messages", Json::array()}, {"onEvent", 3}},
       "`onEvent`: invalid type: integer `3`, expected a channel reference"},
      {"chat",
       {{"messages", Json::array()}, {"onEvent", "__CHANNEL__:x"}},
       "`onEvent`: invalid value: string \"__CHANNEL__:x\", expected a channel reference"},
      {"start_sign_in", {{"lang", 5}}, "`lang`: invalid type: integer `5`, expected a string"},
      {"start_sign_in", {{"lang", {"en"}}}, "`lang`: invalid type: sequence, expected a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    Reply reply = call(c.command, c.args);
    EXPECT_FALSE(reply.ok);
    // Splits the expected error at its first ": ". For "`hidden`: missing field `hidden`" the
    // expected reply is "invalid args `hidden` for command `set_app_hidden`: missing field
    // `hidden`".
    const std::string key = c.error.substr(0, c.error.find(": "));
    const std::string problem = c.error.substr(c.error.find(": ") + 2);
    EXPECT_EQ(reply.value, "invalid args " + key + " for command `" + c.command + "`: " + problem);
  }
  // Nothing of any body ran.
  EXPECT_EQ(settings_in_memory(), before);
  EXPECT_EQ(state().chat_generation.load(), chat_generation);
  EXPECT_EQ(state().sign_in_generation.load(), sign_in_generation);
  EXPECT_EQ(sim().pasteboard().data, "kept");
  // The tray text is unchanged even for the labels case whose "open" value was valid, so
  // set_tray_labels applies nothing when any label is bad.
  EXPECT_EQ(tray_text("open"), "Open Quillbox  (Ctrl + Super + Space)");
  // No request reached the server, so neither start_sign_in case got past argument checking.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(opened().empty());
  EXPECT_EQ(events_named("prefs-changed"), 0);
}

// Unknown keys are dropped and never rejected. Each call must succeed with null, and its real
// effect is checked afterwards.
TEST_F(DispatchTest, KeysOutsideTheTableAreIgnored) {
  start();
  const uint64_t chat_generation = state().chat_generation.load();
  const uint64_t sign_in_generation = state().sign_in_generation.load();
  struct Case {
    std::string command;
    Json args;
  };
  const std::vector<Case> cases = {
      {"stop_chat", {{"generation", 7}}},
      {"cancel_sign_in", {{"x", {1, 2}}}},
      {"hide_chat", {{"hidden", "yes"}}},
      {"request_permission", {{"prompt", nullptr}}},
      {"finish_onboarding", {{"onboarded", false}}},
      {"set_app_hidden", {{"id", "com.example.a"}, {"name", "A"}, {"hidden", true}, {"x", 5}}},
      {"copy_text", {{"text", "copied"}, {"html", "<b>copied</b>"}}},
      {"open_url", {{"url", "https://example.com/"}, {"target", "_blank"}}},
      {"set_tray_labels", {{"labels", {{"quit", "Beenden"}}}, {"lang", 5}}},
      {"save_prefs", {{"prefs", {{"theme", "ocean"}}}, {"showBubble", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Reply reply = call(c.command, c.args);
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, nullptr);
  }
  // get_settings also ignores its stray prefs key.
  Reply settings = call("get_settings", {{"prefs", 5}});
  ASSERT_TRUE(settings.ok);
  EXPECT_EQ(settings.value["theme"], "ocean");
  // showBubble stays true because only keys inside prefs are applied. The top-level showBubble in
  // the save_prefs call had no effect.
  EXPECT_EQ(settings.value["showBubble"], true);
  EXPECT_EQ(settings.value["onboarded"], true);
  EXPECT_EQ(settings.value["hiddenApps"].back(), (Json{{"id", "com.example.a"}, {"name", "A"}}));
  // stop_chat and cancel_sign_in each raise their generation by exactly one. The generation 7
  // passed to stop_chat is ignored.
  EXPECT_EQ(state().chat_generation.load(), chat_generation + 1);
  EXPECT_EQ(state().sign_in_generation.load(), sign_in_generation + 1);
  EXPECT_EQ(sim().pasteboard().data, "copied");
  EXPECT_EQ(tray_text("quit"), "Beenden");
  // request_permission opened the privacy pane once despite its null prompt key.
  EXPECT_EQ(sim().privacy_pane_requests(), 1);
  // The opener is a separate process that appends to a file, so its output is awaited rather than
  // read at once.
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(opened()[0], std::vector<std::string>{"https://example.com/"});
}

// Every call is sent before any reply is awaited. This includes failing ones such as a chat
// without onEvent and a save_prefs with bad shortcuts. Each must get a real answer, value or
// error, rather than the shell's fallback for a dropped call.
TEST_F(DispatchTest, EveryCallIsAnsweredExactlyOnce) {
  start();
  const std::string channel = chat_page().channel().reference();
  const std::vector<std::pair<std::string, Json>> calls = {
      {"get_settings", {}},
      {"save_prefs", {{"prefs", {{"theme", "ink"}}}}},
      {"save_prefs", {{"prefs", {{"shortcuts", 5}}}}},
      {"set_tray_labels", {{"labels", Json::object()}}},
      {"finish_onboarding", {}},
      {"set_app_hidden", {{"id", "a"}, {"name", "A"}, {"hidden", false}}},
      {"open_url", {{"url", "mailto:a@b"}}},
      {"copy_text", {{"text", "t"}}},
      {"replace_text", {{"text", "t"}}},
      {"hide_chat", {}},
      {"open_from_bubble", {}},
      {"request_permission", {}},
      {"stop_chat", {}},
      {"cancel_sign_in", {}},
      {"chat", {{"messages", Json::array()}, {"onEvent", channel}}},
      {"chat", {{"messages", 5}}},
      {"get_account", {}},
      {"start_sign_in", {}},
      {"sign_out", {}},
  };
  std::vector<shell::headless::PendingReply> pending;
  // The pending replies keep the order of calls, so pending[i] belongs to calls[i].
  for (const auto& [command, args] : calls) pending.push_back(chat_page().invoke(command, args));
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].first);
    std::optional<Reply> reply = pending[i].wait();
    ASSERT_TRUE(reply);
    // This is the text a call gets when nothing answered it.
    EXPECT_NE(reply->value, "command `" + calls[i].first + "` was not answered");
  }
  // Later answers would have arrived by now: a last call from the same page is answered after
  // everything the main thread sent before it.
  assistant_gate().release();
  ASSERT_TRUE(assistant_gate().wait_finished(1));
  ASSERT_TRUE(call("get_settings").ok);
  for (size_t i = 0; i < calls.size(); ++i) {
    // Exactly one reply means no call was answered a second time, for example once with an error
    // and once from a task.
    EXPECT_EQ(pending[i].reply_count(), 1) << calls[i].first;
  }
}

// The bubble page reaches the same dispatcher as the chat page. open_from_bubble answers null at
// once while its assistant run waits at the gate.
TEST_F(DispatchTest, TheBubblePageReachesTheCommandsToo) {
  start();
  std::optional<Reply> settings = bubble_page().invoke("get_settings").wait();
  ASSERT_TRUE(settings && settings->ok);
  EXPECT_EQ(settings->value["theme"], "violet");
  std::optional<Reply> opened = bubble_page().invoke("open_from_bubble").wait();
  ASSERT_TRUE(opened && opened->ok);
  EXPECT_EQ(opened->value, nullptr);
}

// The backend commands run in tasks and answer with the backend client's value or error.
TEST_F(DispatchTest, BackendCommandsAnswerFromTheirTask) {
  TestServer server;
  // The backend reply is passed through as JSON. The comparison uses a parsed object, so key order
  // does not matter.
  server.on("GET", "/v1/me", test::Reply::json(200, R"({"email":"a@b.example","accounts":true})"));
  use_backend(server.origin());
  start();

  Reply account = call("get_account");
  ASSERT_TRUE(account.ok) << account.value.dump();
  EXPECT_EQ(account.value, Json::parse(R"({"accounts":true,"email":"a@b.example"})"));

  // A 503 carrying an error body makes the command reject with just that body's code and message.
  server.on("POST", "/v1/link/start",
            test::Reply::json(503, R"({"error":{"code":"busy","message":"M"}})"));
  const uint64_t sign_in_generation = state().sign_in_generation.load();
  // A null lang is accepted and sent as lang=en. The sign-in generation still rises by one
  // although the backend call fails.
  Reply start_sign_in = call("start_sign_in", {{"lang", nullptr}});
  EXPECT_FALSE(start_sign_in.ok);
  EXPECT_EQ(start_sign_in.value, (Json{{"code", "busy"}, {"message", "M"}}));
  EXPECT_EQ(state().sign_in_generation.load(), sign_in_generation + 1);
  // The first request is the earlier GET /v1/me, so the sign-in request is the second.
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/v1/link/start?lang=en");
}

// Signing out still clears the stored token, emits account-changed and answers null when the
// backend is a closed port.
TEST_F(DispatchTest, SignOutResolvesNullWhenTheBackendCannotBeReached) {
  start();  // the backend is a closed port
  sim().set_stored_token("tok");
  Reply reply = call("sign_out");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_EQ(sim().stored_token(), std::nullopt);
  EXPECT_TRUE(chat_page().wait_event("account-changed").has_value());

  // get_account then rejects with the serialized offline error, because the closed port cannot be
  // reached.
  Reply account = call("get_account");
  EXPECT_FALSE(account.ok);
  EXPECT_EQ(account.value, api::serialize_api_error(api::offline_error()));
}

}  // namespace
}  // namespace quillbox::testing
