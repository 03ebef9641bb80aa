// The text, window and permission commands through the page probe: opening web links, the
// paste-back started by replace_text, copying, the panel, the bubble's open, the permission
// request, and stopping a stream or a sign-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "caret/caret_loop.h"
#include "caret/records.h"
#include "main/tests/commands_fixture.h"
#include "shell/manual_clock.h"

namespace quillbox::testing {
namespace {

using platform::sim::PasteboardContent;
using test::Gate;
using test::TestServer;

PasteboardContent text_content(std::string text) {
  return {PasteboardContent::Kind::text, std::move(text)};
}

class TextCommandTest : public CommandTest {
 protected:
  void TearDown() override {
    caret::process_records().focus_target.set(std::nullopt);
    caret::process_records().front_app.set(std::nullopt);
    CommandTest::TearDown();
  }
};

TEST_F(TextCommandTest, OpenUrlHandsOnlyWebLinksToTheOpener) {
  start();
  struct Case {
    std::string url;
    bool web_link;
  };
  const std::vector<Case> cases = {
      {"https://quillbox.example/help?from=panel#top", true},
      {"http://", true},
      {"https://quillbox.example/a b;$(touch qb-opened-by-a-shell)`id`'\"", true},
      {"HTTPS://quillbox.example/", false},
      {"Http://quillbox.example/", false},
      {" https://quillbox.example/", false},
      {"mailto:help@quillbox.example", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https:/quillbox.example", false},
      {"", false},
  };
  std::vector<std::vector<std::string>> expected_runs;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Reply reply = call("open_url", {{"url", c.url}});
    if (c.web_link) {
      EXPECT_TRUE(reply.ok) << reply.value.dump();
      EXPECT_EQ(reply.value, nullptr);
      expected_runs.push_back({c.url});
    } else {
      EXPECT_FALSE(reply.ok);
      EXPECT_EQ(reply.value, "not a web link");
    }
  }
  // Each link reached the opener unchanged, as its one argument.
  ASSERT_TRUE(wait_opened(expected_runs.size()));
  std::vector<std::vector<std::string>> runs = opened();
  std::sort(runs.begin(), runs.end());
  std::sort(expected_runs.begin(), expected_runs.end());
  EXPECT_EQ(runs, expected_runs);
  EXPECT_FALSE(fs::exists(fs::current_path() / "qb-opened-by-a-shell"));
}

TEST_F(TextCommandTest, OpenUrlPassesTheOpenersError) {
  opener_script_ = home_.path() / "no-such-opener";
  start();
  Reply reply = call("open_url", {{"url", "https://quillbox.example/"}});
  EXPECT_FALSE(reply.ok);
  ASSERT_TRUE(reply.value.is_string());
  EXPECT_NE(reply.value.get<std::string>().find("no-such-opener"), std::string::npos)
      << reply.value.dump();
}

TEST_F(TextCommandTest, CopyTextReplacesTheClipboard) {
  start();
  struct Case {
    const char* name;
    PasteboardContent before;
  };
  const std::vector<Case> cases = {
      {"text before", text_content("before")},
      {"an image before", {PasteboardContent::Kind::other, "image"}},
      {"nothing before", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim().set_pasteboard(c.before);
    Reply reply = call("copy_text", {{"text", "the answer \xE2\x9C\x93"}});
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    EXPECT_EQ(reply.value, nullptr);
    EXPECT_EQ(sim().pasteboard(), text_content("the answer \xE2\x9C\x93"));
  }
}

TEST_F(TextCommandTest, CopyTextReportsTheClipboardsError) {
  start();
  sim().set_pasteboard(text_content("before"));
  sim().set_pasteboard_write_error("the pasteboard refused the write");
  Reply reply = call("copy_text", {{"text", "after"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "the pasteboard refused the write");
  // What the user had on the clipboard is still there.
  EXPECT_EQ(sim().pasteboard(), text_content("before"));

  sim().set_pasteboard_write_error(std::nullopt);
  sim().set_pasteboard_available(false);
  reply = call("copy_text", {{"text", "after"}});
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.value, "the clipboard is not available");
}

// replace_text answers at once; the paste thread then puts the answer into the field the caret
// loop tracked and the previous clipboard text back.
TEST_F(TextCommandTest, ReplaceTextAnswersBeforeThePaste) {
  struct Case {
    const char* name;
    CaptureMode mode;
    std::u16string text;
    platform::ax::Range selection;
    std::vector<platform::VirtualKey> keys;  // each pressed down, then up
    std::u16string result;
  };
  const std::vector<Case> cases = {
      {"selection: paste alone",
       CaptureMode::Selection,
       u"hello world",
       {6, 5},
       {platform::kVirtualKeyV},
       u"hello WORLD"},
      {"whole field: select all, then paste",
       CaptureMode::All,
       u"hello world",
       {11, 0},
       {platform::kVirtualKeyA, platform::kVirtualKeyV},
       u"WORLD"},
  };
  constexpr int32_t kEditor = 42;
  start();
  sim().launch(
      {kEditor, "com.example.editor", "Editor", platform::sim::Activation::immediate(), false, {}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::sim::Field field;
    field.text = c.text;
    field.selection = c.selection;
    const platform::sim::FieldId id = sim().add_field(kEditor, field);
    sim().set_front(kEditor);
    const size_t keys_before = sim().keys().size();
    sim().set_pasteboard(text_content("previous"));
    // One pass of the caret loop records the field as the paste target.
    caret::CaretLoop loop(app(), app().state<AppState>(), *app().get_window("bubble"),
                          caret::process_records(), caret::system_timing());
    loop.pass();
    ASSERT_TRUE(caret::process_records().focus_target.get().has_value());
    state().capture_mode.set(c.mode);
    ASSERT_TRUE(app().get_window("chat")->show());
    sim().set_front(std::nullopt);  // the panel is in front now

    std::optional<Reply> reply;
    {
      // While the test holds the clipboard's turn, the paste thread cannot start its work.
      auto turn = caret::process_records().exchange.take();
      reply = chat_page().invoke("replace_text", {{"text", "WORLD"}}).wait();
      ASSERT_TRUE(reply);
      EXPECT_TRUE(reply->ok);
      EXPECT_EQ(reply->value, nullptr);
      EXPECT_EQ(sim().keys().size(), keys_before);
      EXPECT_EQ(sim().field(id).text, c.text);
      EXPECT_TRUE(desktop().window("chat")->visible);
    }
    ASSERT_TRUE(desktop().wait_until([&] { return sim().field(id).text == c.result; }));
    EXPECT_FALSE(desktop().window("chat")->visible);
    ASSERT_TRUE(desktop().wait_until(
        [&] { return sim().keys().size() >= keys_before + 2 * c.keys.size(); }));
    std::vector<platform::sim::KeyRecord> keys = sim().keys();
    keys.erase(keys.begin(), keys.begin() + static_cast<long>(keys_before));
    ASSERT_EQ(keys.size(), 2 * c.keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(keys[i].key, c.keys[i / 2]);
      EXPECT_EQ(keys[i].down, i % 2 == 0);
      EXPECT_EQ(keys[i].flags, platform::kEventFlagCommand);
    }
    // 700 ms after the paste the previous clipboard text is back.
    EXPECT_TRUE(
        desktop().wait_until([&] { return sim().pasteboard() == text_content("previous"); }));
  }
}

TEST_F(TextCommandTest, ReplaceTextWithNoTargetStillAnswersNull) {
  start();
  sim().set_pasteboard(text_content("previous"));
  Reply reply = call("replace_text", {{"text", "answer"}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  // Nothing could be pasted: the answer stays on the clipboard and no key is sent.
  EXPECT_TRUE(desktop().wait_until([&] { return sim().pasteboard() == text_content("answer"); }));
  EXPECT_TRUE(sim().keys().empty());
}

TEST_F(TextCommandTest, HideChat) {
  start();
  ASSERT_TRUE(app().get_window("chat")->show());
  Reply reply = call("hide_chat");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_FALSE(desktop().window("chat")->visible);
  // Already hidden: still null, still hidden.
  reply = call("hide_chat");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_FALSE(desktop().window("chat")->visible);
  EXPECT_EQ(events_named("show-view"), 0);
}

TEST_F(TextCommandTest, OpenFromBubbleAnswersBeforeTheRunAndStartsOnePerPress) {
  start();
  std::optional<Reply> first = bubble_page().invoke("open_from_bubble").wait();
  std::optional<Reply> second = bubble_page().invoke("open_from_bubble").wait();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ok && second->ok);
  EXPECT_EQ(first->value, nullptr);
  EXPECT_EQ(second->value, nullptr);
  // Both runs have started and neither has finished: the answers did not wait for them.
  ASSERT_TRUE(desktop().wait_until([] { return assistant_gate().started_count() == 2; }));
  assistant_gate().release();
  EXPECT_TRUE(assistant_gate().wait_finished(2));
}

TEST_F(TextCommandTest, RequestPermissionPromptsAndOpensThePane) {
  platform::sim::Options untrusted;
  untrusted.trusted = false;
  start(untrusted);
  Reply reply = call("request_permission", {{"prompt", false}});
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_EQ(sim().trust_prompt_requests(), 1);
  EXPECT_EQ(sim().trust_prompts_shown(), 1);
  EXPECT_EQ(sim().privacy_pane_requests(), 1);

  // Already trusted: no prompt, but the pane opens all the same.
  sim().set_trusted(true);
  reply = call("request_permission");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(sim().trust_prompt_requests(), 2);
  EXPECT_EQ(sim().trust_prompts_shown(), 1);
  EXPECT_EQ(sim().privacy_pane_requests(), 2);
}

constexpr char kHi[] = "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n";
constexpr char kThere[] = "data: {\"choices\":[{\"delta\":{\"content\":\" there\"}}]}\n";

Json delta(const std::string& text) { return Json{{"type", "delta"}, {"text", text}}; }

TEST_F(TextCommandTest, StopChatEndsAStreamAtItsNextChunk) {
  TestServer server;
  Gate next;
  server.on("POST", "/v1/chat",
            test::Reply(200).chunked().body(kHi).wait(next).body(kThere).body("data: [DONE]\n"));
  use_backend(server.origin());
  start();
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "Hello"}}});

  shell::headless::ProbeChannel channel = chat_page().channel();
  shell::headless::PendingReply streaming =
      chat_page().invoke("chat", {{"messages", messages}, {"onEvent", channel.reference()}});
  ASSERT_TRUE(channel.wait_for(1));
  EXPECT_EQ(channel.messages()[0], delta("Hi"));

  Reply stopped = call("stop_chat");
  EXPECT_TRUE(stopped.ok);
  EXPECT_EQ(stopped.value, nullptr);
  EXPECT_FALSE(streaming.get().has_value());  // the stream waits for its next chunk

  next.open();
  std::optional<Reply> ended = streaming.wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->ok);
  EXPECT_EQ(ended->value, nullptr);
  // The chunk that arrived after the stop was dropped, and no done event was sent.
  EXPECT_EQ(channel.messages(), std::vector<Json>{delta("Hi")});

  // The next chat streams normally.
  shell::headless::ProbeChannel again = chat_page().channel();
  std::optional<Reply> reply =
      chat_page().invoke("chat", {{"messages", messages}, {"onEvent", again.reference()}}).wait();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(again.messages(),
            (std::vector<Json>{delta("Hi"), delta(" there"), Json{{"type", "done"}}}));
}

TEST_F(TextCommandTest, StopChatWhileNothingStreams) {
  start();
  const uint64_t before = state().chat_generation.load();
  Reply reply = call("stop_chat");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_EQ(state().chat_generation.load(), before + 1);
}

// Calls sent back to back, with no gap, many times over: the generation of each chat is the
// order in which the calls arrived, whichever of their tasks reaches the backend first.
constexpr int kBackToBackRounds = 40;

TEST_F(TextCommandTest, ANewerChatSentRightAfterAnotherAlwaysSupersedesIt) {
  TestServer server;
  use_backend(server.origin());
  start();
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "Hello"}}});
  std::vector<int> failed;
  for (int round = 0; round < kBackToBackRounds; ++round) {
    // Each answer waits until both requests have come, so each stream meets its first chunk
    // after both chats have begun.
    Gate both_sent;
    for (int i = 0; i < 2; ++i) {
      server.enqueue("POST", "/v1/chat",
                     test::Reply(200).chunked().wait(both_sent).body(kHi).body("data: [DONE]\n"));
    }
    shell::headless::ProbeChannel older = chat_page().channel();
    shell::headless::ProbeChannel newer = chat_page().channel();
    shell::headless::PendingReply older_reply =
        chat_page().invoke("chat", {{"messages", messages}, {"onEvent", older.reference()}});
    shell::headless::PendingReply newer_reply =
        chat_page().invoke("chat", {{"messages", messages}, {"onEvent", newer.reference()}});
    ASSERT_TRUE(server.wait_for_requests(2 * (round + 1), std::chrono::seconds(10)));
    both_sent.open();
    std::optional<Reply> older_end = older_reply.wait();
    std::optional<Reply> newer_end = newer_reply.wait();
    ASSERT_TRUE(older_end && newer_end) << "round " << round;
    EXPECT_TRUE(older_end->ok && older_end->value == nullptr) << older_end->value.dump();
    EXPECT_TRUE(newer_end->ok && newer_end->value == nullptr) << newer_end->value.dump();
    newer.wait_for(2);
    if (!older.messages().empty() ||
        newer.messages() != std::vector<Json>{delta("Hi"), Json{{"type", "done"}}}) {
      failed.push_back(round);
    }
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kBackToBackRounds
                              << " rounds: the older chat streamed, or the newer did not";
}

TEST_F(TextCommandTest, StopChatSentRightAfterAChatAlwaysEndsIt) {
  TestServer server;
  use_backend(server.origin());
  start();
  const Json messages = Json::array({Json{{"role", "user"}, {"content", "Hello"}}});
  std::vector<int> failed;
  for (int round = 0; round < kBackToBackRounds; ++round) {
    // The answer waits until the stop has been answered, so the stream meets its first chunk
    // after the stop whatever the order the two tasks run in.
    Gate stop_answered;
    server.enqueue("POST", "/v1/chat",
                   test::Reply(200).chunked().wait(stop_answered).body(kHi).body("data: [DONE]\n"));
    shell::headless::ProbeChannel channel = chat_page().channel();
    shell::headless::PendingReply streaming =
        chat_page().invoke("chat", {{"messages", messages}, {"onEvent", channel.reference()}});
    shell::headless::PendingReply stopped = chat_page().invoke("stop_chat");
    std::optional<Reply> stop_end = stopped.wait();
    stop_answered.open();
    std::optional<Reply> end = streaming.wait();
    ASSERT_TRUE(stop_end && end) << "round " << round;
    EXPECT_TRUE(stop_end->ok);
    EXPECT_TRUE(end->ok && end->value == nullptr) << end->value.dump();
    // The request is still made; its first chunk ends the stream without an event.
    if (!channel.messages().empty()) failed.push_back(round);
  }
  EXPECT_EQ(server.request_count(), static_cast<size_t>(kBackToBackRounds));
  EXPECT_TRUE(failed.empty()) << failed.size() << " of " << kBackToBackRounds
                              << " rounds went on streaming after the stop";
}

TEST_F(TextCommandTest, CancelSignInEndsThePollBeforeItsNextRequest) {
  TestServer server;
  server.on("POST", "/v1/link/start",
            test::Reply::json(200, R"({"code":"c1","url":"https://quillbox.example/link"})"));
  server.on("GET", "/v1/link/poll", test::Reply(202));
  use_backend(server.origin());
  Settings onboarded;
  onboarded.onboarded = true;  // no welcome waits on the clock
  write_settings(onboarded);
  clock_ = std::make_shared<shell::ManualClock>();
  start();

  Reply started = call("start_sign_in", {{"lang", "de"}});
  ASSERT_TRUE(started.ok) << started.value.dump();
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(opened()[0], std::vector<std::string>{"https://quillbox.example/link"});

  // While the sign-in is current, each pause ends in a poll request.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, std::chrono::seconds(5)));
  clock_->advance(std::chrono::seconds(2));
  ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(5)));
  EXPECT_EQ(server.requests()[1].target, "/v1/link/poll?code=c1");
  ASSERT_TRUE(clock_->wait_for_sleepers(1, std::chrono::seconds(5)));

  Reply cancelled = call("cancel_sign_in");
  EXPECT_TRUE(cancelled.ok);
  EXPECT_EQ(cancelled.value, nullptr);
  clock_->advance(std::chrono::seconds(2));
  // The woken poll has ended without a request: nothing is left running or asleep.
  ASSERT_TRUE(settle());
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_EQ(events_named("sign-in-failed"), 0);
}

TEST_F(TextCommandTest, CancelSignInWhileNothingRuns) {
  start();
  const uint64_t before = state().sign_in_generation.load();
  Reply reply = call("cancel_sign_in");
  EXPECT_TRUE(reply.ok);
  EXPECT_EQ(reply.value, nullptr);
  EXPECT_EQ(state().sign_in_generation.load(), before + 1);
}

}  // namespace
}  // namespace quillbox::testing
