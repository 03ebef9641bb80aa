// The page bridge seen from a page: invokes and their answers, channels, events, grants.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <thread>

#include "shell/headless/headless.h"
#include "shell/tests/test_support.h"

namespace quillbox::shell {
namespace {

using headless::Desktop;
using testing::start;
using testing::windows_setup;

// Each test gets a fresh headless desktop; run() builds and starts an application on it, and
// page() finds a window's page by label, so it is used only after run() or start() has created
// windows named "bubble" and "chat".
struct Bridge : ::testing::Test {
  std::shared_ptr<Desktop> desktop = Desktop::create();
  std::unique_ptr<headless::TestApp> app;

  void run(CommandHandler handler, Context context = headless::test_context()) {
    Builder b(desktop->backend());
    // The handler sees every program command. The setup creates the two labelled windows that the
    // tests address by name.
    b.command_handler(std::move(handler)).setup(windows_setup({"bubble", "chat"}));
    app = start(desktop, std::move(b), std::move(context));
    ASSERT_NE(app, nullptr);
  }
  headless::PageProbe page(const char* label) { return *desktop->page(label); }
};

TEST_F(Bridge, InvokeResolvesWithTheHandlersValueOnTheMainThread) {
  std::atomic<bool> on_main{false};
  // Returning false refuses a command; the shell then answers the page itself. This handler takes
  // only "echo".
  run([&](Invoke call) {
    if (call.command() != "echo") return false;
    on_main = call.app().is_main_thread();
    call.resolve({{"got", call.args()}, {"window", call.window_label()}});
    return true;
  });
  auto reply = page("chat").invoke("echo", {{"x", 1}}).wait();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  // The reply carries both the page's arguments and the label of the window that sent them, so a
  // page learns which window answered.
  EXPECT_EQ(reply->value, (Json{{"got", {{"x", 1}}}, {"window", "chat"}}));
  EXPECT_TRUE(on_main);
}

TEST_F(Bridge, RefusedNameIsRejectedAsNotFound) {
  std::atomic<int> seen{0};
  run([&](Invoke call) {
    ++seen;
    // resolve() returns true for the first answer, so the handler takes exactly one name; && keeps
    // any other name unresolved. Each refused name still reaches the handler once, which is why
    // seen ends at 3.
    return call.command() == "get_settings" && call.resolve(nullptr);
  });
  // Near-misses of a real name are refused by the handler and answered by the shell.
  for (const char* name : {"Get_settings", "get_setting", "get_settings "}) {
    auto reply = page("chat").invoke(name).wait();
    ASSERT_TRUE(reply) << name;
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, std::string("command ") + name + " not found");
  }
  EXPECT_EQ(seen, 3);
}

TEST_F(Bridge, CallIsAnsweredExactlyOnce) {
  std::atomic<bool> second_resolve{true}, late_reject{true};
  run([&](Invoke call) {
    // Only the first answer counts: the later resolve and reject both return false, and answered()
    // stays true.
    EXPECT_TRUE(call.resolve(1));
    second_resolve = call.resolve(2);
    late_reject = call.reject("no");
    EXPECT_TRUE(call.answered());
    return true;
  });
  auto p = page("chat");
  auto pending = p.invoke("twice");
  auto reply = pending.wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, 1);
  // A later invoke's reply has passed through the same queue, so any second reply would be in.
  ASSERT_TRUE(p.invoke("flush").wait());
  EXPECT_EQ(pending.reply_count(), 1);
  EXPECT_FALSE(second_resolve);
  EXPECT_FALSE(late_reject);
}

// Returning true takes the call without answering it. The shell rejects the call once no copy of
// it is left: for "main_drops" when the handler returns, and for "task_drops" when the spawned
// task ends and drops its captured copy.
TEST_F(Bridge, DroppedCallIsRejectedAsNotAnswered) {
  run([&](Invoke call) {
    if (call.command() == "task_drops") {
      call.app().runtime().spawn([call] { /* the task ends without answering */ });
    }
    return true;  // taken, but nobody answers
  });
  auto p = page("chat");
  for (const char* name : {"main_drops", "task_drops"}) {
    auto reply = p.invoke(name).wait();
    ASSERT_TRUE(reply) << name;
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, std::string("command `") + name + "` was not answered");
  }
}

TEST_F(Bridge, TaskAnswersLaterFromItsOwnThread) {
  run([&](Invoke call) {
    // The task's captured copy keeps the call open after the handler has returned, so it can
    // answer later from a worker thread.
    call.app().runtime().spawn([call] {
      EXPECT_FALSE(call.app().is_main_thread());
      call.resolve("from task");
    });
    return true;
  });
  auto reply = page("bubble").invoke("slow").wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, "from task");
}

TEST_F(Bridge, ChannelMessagesArriveInOrderOnTheWire) {
  constexpr int kCount = 300;
  run([&](Invoke call) {
    // call.channel() reads a reference made by the page's channel(). An empty result means the
    // argument is not a channel reference, and the call is rejected naming the key.
    auto channel = call.channel(call.args()["onEvent"]);
    if (!channel) return call.reject_argument("onEvent", "not a channel");
    call.app().runtime().spawn([call, ch = *channel] {
      for (int i = 0; i < kCount; ++i) EXPECT_TRUE(ch.send({{"n", i}}));
      call.resolve(nullptr);
    });
    return true;
  });
  auto p = page("chat");
  auto ch = p.channel();
  auto reply = p.invoke("chat", {{"onEvent", ch.reference()}}).wait();
  ASSERT_TRUE(reply && reply->ok);
  ASSERT_TRUE(ch.wait_for(kCount));
  auto wire = ch.wire();
  ASSERT_EQ(wire.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    // Each channel message carries its own index on the wire, starting at 0, so the pair (i,
    // payload) shows both order and content.
    EXPECT_EQ(wire[i].first, static_cast<uint64_t>(i));
    EXPECT_EQ(wire[i].second, (Json{{"n", i}}));
  }
}

TEST_F(Bridge, BadChannelReferenceIsNotAChannel) {
  std::mutex m;
  std::vector<bool> found;
  run([&](Invoke call) {
    std::lock_guard lock(m);
    found.push_back(call.channel(call.args()["ch"]).has_value());
    return call.resolve(nullptr);
  });
  auto p = page("chat");
  // Only the last reference is accepted, and it is accepted even though this page never made
  // channel 7. The others have no id, a negative id, trailing characters, an id beyond the 64-bit
  // range, the wrong prefix, or are not a string.
  for (Json ref : {Json("__CHANNEL__:"), Json("__CHANNEL__:-1"), Json("__CHANNEL__:1x"),
                   Json("__CHANNEL__:99999999999999999999999"), Json("CHANNEL:1"), Json(1),
                   Json("__CHANNEL__:7")}) {
    ASSERT_TRUE(p.invoke("c", {{"ch", ref}}).wait());
  }
  EXPECT_EQ(found, (std::vector<bool>{false, false, false, false, false, false, true}));
}

TEST_F(Bridge, ReloadDropsOldChannelsAndReplies) {
  std::mutex m;
  std::optional<Channel> kept_channel;
  std::optional<Invoke> kept_call;
  run([&](Invoke call) {
    std::lock_guard lock(m);
    if (call.command() == "subscribe") {
      // The channel and the call are kept past the page's reload, to show that neither can reach
      // the page that replaces it.
      kept_channel = call.channel(call.args()["onEvent"]);
      EXPECT_TRUE(kept_channel->send("before"));
      kept_call = call;  // answered later
      return true;
    }
    return false;
  });
  auto p = page("chat");
  auto old_ch = p.channel();
  auto old_reply = p.invoke("subscribe", {{"onEvent", old_ch.reference()}});
  ASSERT_TRUE(old_ch.wait_for(1));
  ASSERT_TRUE(p.reload());

  // The new page reuses channel id 1; nothing of the old one may reach it.
  auto new_ch = p.channel();
  // Channel ids restart after a reload: the new page's first channel gets the same id as the old
  // page's.
  ASSERT_EQ(new_ch.id(), old_ch.id());
  {
    std::lock_guard lock(m);
    // send() on a channel of a page that has gone returns false. resolve() still returns true,
    // because the call was never answered, but its reply is not delivered.
    EXPECT_FALSE(kept_channel->send("after"));
    EXPECT_TRUE(kept_call->resolve("late"));  // first answer wins, but its page is gone
  }
  // The handler refuses "unknown", but the rejection still arrives. Its arrival shows that
  // everything queued before it has been delivered.
  ASSERT_TRUE(p.invoke("unknown").wait());  // everything queued before has been delivered
  EXPECT_TRUE(new_ch.wire().empty());
  // The old page's pending invoke never gets a reply, and no channel message of either page is
  // among those received.
  EXPECT_FALSE(old_reply.get());
  for (const Json& m : p.received()) EXPECT_NE(m.value("type", ""), "channel") << m;
  EXPECT_EQ(desktop->window("chat")->page_loads, 2u);
}

TEST_F(Bridge, MalformedMessagesAreSurvived) {
  run([&](Invoke call) { return call.resolve(call.args()); });
  auto p = page("chat");
  for (const char* garbage :
       {"", "not json", "[1,2]", "{\"type\":\"invoke\"}",
        "{\"type\":\"invoke\",\"id\":-3,\"cmd\":\"x\"}",
        "{\"type\":\"invoke\",\"id\":\"7\",\"cmd\":\"x\"}", "{\"type\":\"other\",\"id\":1}",
        "{\"type\":\"invoke\",\"id\":1.5,\"cmd\":\"x\"}", "{\"type\":\"invoke\",\"id\":99"}) {
    // Each of these is dropped without an answer. They include non-objects, a missing id or
    // command, ids that are negative, strings or fractions, an unknown type, and truncated JSON.
    p.post_raw(garbage);
  }
  // A message with an id but no readable command is answered, so the page does not hang.
  p.post_raw(R"({"type":"invoke","id":4242,"cmd":17})");
  auto reply = p.invoke("fine").wait();  // no args: the handler sees an empty object
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, Json::object());
  bool answered_4242 = false;
  for (const Json& m : p.received()) {
    if (m.value("id", 0) == 4242) {
      answered_4242 = true;
      EXPECT_FALSE(m["ok"].get<bool>());
    }
  }
  EXPECT_TRUE(answered_4242);
  // Exactly two messages reach the page, so none of the garbage drew an answer.
  EXPECT_EQ(p.received().size(), 2u);  // the 4242 rejection and the reply to "fine"
}

// Values nested far past anything real: built and torn down without recursion here, they must
// never reach a recursive copy or writer in the shell.
Json nested_arrays(size_t depth) {
  // Builds nesting iteratively: depth 1 gives [], and depth 3 gives [[[]]]. The loop starts at 1,
  // so depth 0 also gives []. Each level moves the inner value into a new outer array.
  Json value = Json::array();
  for (size_t i = 1; i < depth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  return value;
}

TEST_F(Bridge, ReplyNestedTooDeeplyIsRejectedNotCopied) {
  run([&](Invoke call) {
    // 200000 levels are refused as a reply, while 100 levels pass unchanged.
    if (call.command() == "deep") return call.resolve(nested_arrays(200000));
    return call.resolve(nested_arrays(100));
  });
  auto reply = page("chat").invoke("deep").wait();
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value, "the reply is nested too deeply to be sent");
  auto fine = page("chat").invoke("shallow").wait();
  ASSERT_TRUE(fine);
  EXPECT_TRUE(fine->ok);
  EXPECT_EQ(fine->value, nested_arrays(100));
}

TEST_F(Bridge, MessageNestedTooDeeplyIsDropped) {
  run([&](Invoke call) { return call.resolve(call.args()); });
  auto p = page("chat");
  // The arguments nest 200000 arrays deep. The message is dropped unanswered: no reply with id 77
  // appears, and the next invoke still works.
  p.post_raw(R"({"type":"invoke","id":77,"cmd":"echo","args":{"x":)" + std::string(200000, '[') +
             std::string(200000, ']') + "}}");
  auto reply = p.invoke("echo", {{"after", true}}).wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value, (Json{{"after", true}}));
  for (const Json& m : p.received()) EXPECT_NE(m.value("id", 0), 77);
}

TEST_F(Bridge, RepeatedMembersOfTheArgumentsAreNamed) {
  // duplicate_members() lists JSON pointers to repeated keys inside the arguments only. The
  // repeated top-level "cmd" is outside the arguments and is not listed, and "role" repeats only
  // in the second message, giving "/messages/1/role".
  run([&](Invoke call) { return call.resolve(call.duplicate_members()); });
  auto p = page("chat");
  p.post_raw(R"({"type":"invoke","id":5,"cmd":"x","cmd":"x","args":)"
             R"({"messages":[{"role":"a"},{"role":"b","content":"c","role":"d"}]}})");
  ASSERT_TRUE(desktop->wait_until([&] { return p.received().size() == 1; }));
  EXPECT_EQ(p.received()[0]["value"], Json::parse(R"(["/messages/1/role"])"));
}

TEST_F(Bridge, ArgumentErrorNamesCommandAndKey) {
  // reject_argument() formats the rejection from the command name, the key and the reason.
  run([&](Invoke call) { return call.reject_argument("hidden", "expected true or false"); });
  auto reply = page("chat").invoke("set_app_hidden").wait();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->value,
            "invalid args `hidden` for command `set_app_hidden`: expected true or false");
}

// ---------------------------------------------------------------------------------------------
// Grants

struct GrantCase {
  const char* window;
  const char* command;
  bool ok;
  const char* rejection;  // when !ok
};

TEST_F(Bridge, BuiltinCommandsFollowTheWindowGrant) {
  Context c = headless::test_context();
  // "ch*" matches "chat" but not "bubble". "made_up" is granted but is no built-in, so it is
  // answered as not found rather than not allowed. Built-ins with no grant at all are refused for
  // every window.
  c.grants = {Grant{"event|listen", {"bubble", "chat"}}, Grant{"window|start_dragging", {"ch*"}},
              Grant{"window|internal_toggle_maximize", {"chat"}},
              Grant{"window|made_up", {"chat"}}};
  std::atomic<int> handler_calls{0};
  run(
      [&](Invoke call) {
        ++handler_calls;
        return call.resolve("program");
      },
      c);
  const GrantCase cases[] = {
      {"chat", "shell:event|listen", true, nullptr},
      {"bubble", "shell:event|listen", true, nullptr},
      {"chat", "shell:window|start_dragging", true, nullptr},
      {"bubble", "shell:window|start_dragging", false,
       "command shell:window|start_dragging not allowed for window bubble"},
      {"chat", "shell:opener|open_url", false,
       "command shell:opener|open_url not allowed for window chat"},
      {"chat", "shell:updater|check", false,
       "command shell:updater|check not allowed for window chat"},
      {"chat", "shell:window|made_up", false, "command shell:window|made_up not found"},
  };
  for (const GrantCase& gc : cases) {
    // Every case sends the same argument, which the listen built-in needs.
    auto reply = page(gc.window).invoke(gc.command, {{"event", "show-view"}}).wait();
    ASSERT_TRUE(reply) << gc.command;
    EXPECT_EQ(reply->ok, gc.ok) << gc.window << " " << gc.command << " " << reply->value;
    if (!gc.ok) {
      EXPECT_EQ(reply->value, gc.rejection);
    }
  }
  EXPECT_EQ(handler_calls, 0);  // built-ins never reach the program
  // Only the one granted start_dragging from "chat" reached a window.
  EXPECT_EQ(desktop->window("chat")->drag_count, 1);
  EXPECT_EQ(desktop->window("bubble")->drag_count, 0);

  // Program commands are not subject to any grant.
  auto reply = page("bubble").invoke("get_settings").wait();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(handler_calls, 1);
}

TEST_F(Bridge, MaximizeToggleOnlyForResizableWindows) {
  auto b = Builder(desktop->backend());
  b.setup([](App app) -> Result<void> {
    auto fixed = testing::window_config("bubble");
    fixed.resizable = false;
    if (auto w = app.create_window(fixed); !w) return w.error();
    if (auto w = app.create_window(testing::window_config("chat")); !w) return w.error();
    return ok();
  });
  app = start(desktop, std::move(b));
  ASSERT_NE(app, nullptr);
  for (const char* label : {"bubble", "chat"}) {
    // The toggle answers ok for both windows, but only the resizable one ends up maximized.
    auto reply = page(label).invoke("shell:window|internal_toggle_maximize").wait();
    ASSERT_TRUE(reply && reply->ok) << label;
  }
  EXPECT_FALSE(desktop->window("bubble")->maximized);
  EXPECT_TRUE(desktop->window("chat")->maximized);
}

// ---------------------------------------------------------------------------------------------
// Events

TEST_F(Bridge, EmitReachesEveryWindowAndListener) {
  run([](Invoke) { return false; });
  App a = app->app();
  std::mutex m;
  std::vector<Event> heard;
  // The id returned by listen() is what unlisten() needs later.
  ListenerId id = a.listen("show-view", [&](const Event& e) {
    std::lock_guard lock(m);
    heard.push_back(e);
  });
  ASSERT_TRUE(a.emit("show-view", "settings"));
  for (const char* label : {"bubble", "chat"}) {
    auto payload = page(label).wait_event("show-view");
    ASSERT_TRUE(payload) << label;
    EXPECT_EQ(*payload, "settings");
  }
  // After unlisten the second emit still goes out, but the listener does not hear it, so heard
  // holds one event.
  a.unlisten(id);
  ASSERT_TRUE(a.emit("show-view", "welcome"));
  std::lock_guard lock(m);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].name, "show-view");
  // A listener gets the payload as JSON text, so the string settings arrives with its quotes.
  EXPECT_EQ(heard[0].payload, "\"settings\"");
}

TEST_F(Bridge, EmitToReachesOneWindowAndMissingWindowDropsIt) {
  run([](Invoke) { return false; });
  App a = app->app();
  std::atomic<int> heard{0};
  a.listen("bubble-moving", [&](const Event&) { ++heard; });
  ASSERT_TRUE(a.emit_to("bubble", "bubble-moving", true));
  // Emitting to a label with no window fails and delivers nothing, while the emit to "bubble"
  // reaches that page and the program's listener.
  Result<void> missing = a.emit_to("nowhere", "bubble-moving", false);
  EXPECT_FALSE(missing.ok());
  ASSERT_TRUE(page("bubble").wait_event("bubble-moving"));
  // The handler refuses "flush", but the not-found answer passes through the same delivery queue.
  // Once it arrives, any stray event for that page would already be in.
  ASSERT_TRUE(page("chat").invoke("flush").wait());  // queue drained for chat as well
  ASSERT_TRUE(page("bubble").invoke("flush").wait());
  EXPECT_TRUE(page("chat").events().empty());
  EXPECT_EQ(page("bubble").events().size(), 1u);
  EXPECT_EQ(heard, 1);
}

TEST_F(Bridge, EmitFromManyThreadsKeepsEachThreadsOrder) {
  run([](Invoke call) { return call.resolve(nullptr); });
  App a = app->app();
  constexpr int kThreads = 8, kEach = 100;
  std::atomic<int> listener_calls{0};
  a.listen("tick", [&](const Event&) { ++listener_calls; });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread holds its own copy of the App handle and emits 100 events tagged with its index.
    threads.emplace_back([a, t] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(a.emit("tick", {{"t", t}, {"i", i}}));
    });
  }
  for (auto& th : threads) th.join();
  auto p = page("chat");
  ASSERT_TRUE(desktop->wait_until([&] { return p.events().size() == kThreads * kEach; }));
  std::vector<int> next(kThreads, 0);
  for (const Event& e : p.events()) {
    Json j = Json::parse(e.payload);
    // next[t] counts the events already seen from thread t. Events of one thread must arrive in
    // their emit order, while events of different threads may interleave freely.
    EXPECT_EQ(j["i"].get<int>(), next[j["t"].get<int>()]++);
  }
  EXPECT_EQ(listener_calls, kThreads * kEach);
}

TEST_F(Bridge, PageCanRegisterListenersAndReceivesEventsWithoutThem) {
  run([](Invoke) { return false; });
  auto p = page("chat");
  auto listen = p.invoke("shell:event|listen", {{"event", "show-view"}}).wait();
  ASSERT_TRUE(listen && listen->ok);
  // A listen from the page answers with an unsigned number. A non-string event name is rejected.
  EXPECT_TRUE(listen->value.is_number_unsigned());
  auto bad = p.invoke("shell:event|listen", {{"event", 3}}).wait();
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  ASSERT_TRUE(app->app().emit("show-view", "main"));
  EXPECT_TRUE(p.wait_event("show-view"));
}

}  // namespace
}  // namespace quillbox::shell
