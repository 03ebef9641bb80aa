// The chat command end to end: the page probe invokes "chat" with a channel, the core posts to
// the loopback test server and streams its answer back as channel messages.
#include "api/chat.h"

#include "api/account.h"
#include "api/tests/api_fixture.h"

namespace quillbox::api::tests {
namespace {

using shell::headless::PendingReply;
using shell::headless::ProbeChannel;

// Builds one stream line as the backend sends it: "data: " and a JSON object whose
// choices[0].delta.content holds the text. Json(text).dump() quotes and escapes the text, and the
// closing line feed ends the line.
std::string delta_line(const std::string& text) {
  return R"(data: {"choices":[{"delta":{"content":)" + Json(text).dump() + "}}]}\n";
}

// The channel message expected for each delta line. kDone and kCut below are the only other
// message kinds these tests expect.
Json delta(const std::string& text) { return Json{{"type", "delta"}, {"text", text}}; }
const Json kDone = Json{{"type", "done"}};
const Json kCut = Json{{"type", "cut"}};

// Keeps the invoke's pending answer and the channel passed as onEvent together, so a test can
// check the final answer and the streamed messages separately.
struct ChatCall {
  PendingReply reply;
  ProbeChannel channel;
};

class ChatTest : public ApiTest {
 protected:
  // By default sends one user message "Hi". Each call opens a fresh channel and does not wait for
  // the answer, so the test can drive the server while the stream runs.
  ChatCall start_chat(const Json& messages = Json::parse(R"([{"role":"user","content":"Hi"}])")) {
    auto probe = page();
    ProbeChannel channel = probe.channel();
    PendingReply reply =
        probe.invoke("chat", Json{{"messages", messages}, {"onEvent", channel.reference()}});
    return {reply, channel};
  }
  // Waits for the call's answer: resolved with null (true) or rejected with `error`.
  static void expect_null(const ChatCall& call) {
    auto reply = call.reply.wait();
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_TRUE(reply->ok) << reply->value.dump();
    EXPECT_TRUE(reply->value.is_null()) << reply->value.dump();
  }
  // Compares the rejected value with serialize_api_error's form, so both the message and the code
  // must match.
  static void expect_error(const ChatCall& call, const ApiError& error) {
    auto reply = call.reply.wait();
    ASSERT_TRUE(reply) << "no answer";
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, serialize_api_error(error));
  }
};

TEST_F(ChatTest, StreamsDeltasThenDone) {
  // The stored token is what the Authorization header check below expects as "Bearer tok".
  sim().set_stored_token("tok");
  server_.on("POST", "/v1/chat",
             Reply(200).chunked().body(delta_line("Hi")).body("\n").body("data: [DONE]\n"));
  ChatCall call = start_chat();
  expect_null(call);
  EXPECT_EQ(call.channel.messages(), (std::vector<Json>{delta("Hi"), kDone}));
  // The page is given each event with "type" before "text".
  std::vector<std::string> wire;
  // Keeps only the channel frames. The substring checks below test key order, which comparing Json
  // values would ignore.
  for (const std::string& text : page().received_text()) {
    if (text.find("\"type\":\"channel\"") != std::string::npos) wire.push_back(text);
  }
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_NE(wire[0].find(R"("message":{"type":"delta","text":"Hi"})"), std::string::npos)
      << wire[0];
  EXPECT_NE(wire[1].find(R"("message":{"type":"done"})"), std::string::npos) << wire[1];

  auto requests = requests_to("/v1/chat");
  ASSERT_EQ(requests.size(), 1u);
  // The input had "role" before "content", but the body lists keys sorted, as nlohmann::json's
  // default object type does.
  EXPECT_EQ(requests[0].body, R"({"messages":[{"content":"Hi","role":"user"}]})");
  EXPECT_EQ(
      requests[0].header_names(),
      (std::vector<std::string>{"Host", "X-Quillbox-Device", "X-Quillbox-Version", "Authorization",
                                "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST_F(ChatTest, RequestBodyIsTheMessagesInOrder) {
  server_.on("POST", "/v1/chat", Reply(200).body("data: [DONE]\n"));
  // The first message is a [role, content] pair. The expected body shows it is sent in the same
  // object form as the second.
  expect_null(start_chat(Json::parse(R"([["user","Hello"],{"content":"A","role":"assistant"}])")));
  // An empty list still makes a request, with "messages":[].
  expect_null(start_chat(Json::array()));
  auto requests = requests_to("/v1/chat");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(
      requests[0].body,
      R"({"messages":[{"content":"Hello","role":"user"},{"content":"A","role":"assistant"}]})");
  EXPECT_EQ(requests[1].body, R"({"messages":[]})");
  EXPECT_FALSE(requests[0].header("Authorization"));  // no token stored
}

TEST_F(ChatTest, CharacterSplitAcrossChunksArrivesWhole) {
  const std::string line = delta_line("caf\xC3\xA9");
  // One past the lead byte 0xC3, so the first chunk ends inside "é". The whole character in the
  // expected delta shows bytes are joined before decoding.
  const size_t cut = line.find('\xC3') + 1;
  server_.on("POST", "/v1/chat",
             Reply(200).chunked().body(line.substr(0, cut)).pause(30ms).body(line.substr(cut)));
  ChatCall call = start_chat();
  expect_null(call);
  EXPECT_EQ(call.channel.messages(), (std::vector<Json>{delta("caf\xC3\xA9"), kDone}));
}

TEST_F(ChatTest, BodyEndWithoutDoneSendsDoneAndDropsTheLastPartialLine) {
  std::string last = delta_line("lost");
  // Without its line feed, the last line is still incomplete when the connection closes.
  last.pop_back();  // no line feed
  server_.on("POST", "/v1/chat",
             Reply(200).close_delimited().body(delta_line("a")).pause(10ms).body(last));
  ChatCall call = start_chat();
  expect_null(call);
  EXPECT_EQ(call.channel.messages(), (std::vector<Json>{delta("a"), kDone}));
}

TEST_F(ChatTest, CutFollowsItsDelta) {
  server_.on(
      "POST", "/v1/chat",
      Reply(200).body(R"(data: {"choices":[{"delta":{"content":"x"},"finish_reason":"length"}]})"
                      "\n"
                      "data: [DONE]\n"));
  ChatCall call = start_chat();
  expect_null(call);
  EXPECT_EQ(call.channel.messages(), (std::vector<Json>{delta("x"), kCut, kDone}));
}

TEST_F(ChatTest, ErrorInTheStreamIsTroubleAfterTheEventsSent) {
  server_.on("POST", "/v1/chat",
             Reply(200)
                 .chunked()
                 .body(delta_line("a"))
                 .body("data: {\"error\":null}\n")
                 .body(delta_line("b")));
  ChatCall call = start_chat();
  expect_error(call, trouble_error());
  EXPECT_EQ(call.channel.messages(), std::vector<Json>{delta("a")});
}

TEST_F(ChatTest, ErrorStatusIsTheBackendsErrorWithoutEvents) {
  server_.on("POST", "/v1/chat",
             Reply::json(413, R"({"error":{"message":"M","code":"too_long"}})"));
  ChatCall call = start_chat();
  expect_error(call, ApiError{"M", "too_long"});
  EXPECT_TRUE(call.channel.messages().empty());
}

TEST_F(ChatTest, BodyBreakingOffIsOffline) {
  // The connection breaks after the first delta. The answer is offline, yet the delta already sent
  // stays.
  server_.on("POST", "/v1/chat", Reply(200).chunked().body(delta_line("a")).pause(10ms).cut());
  ChatCall call = start_chat();
  expect_error(call, offline_error());
  EXPECT_EQ(call.channel.messages(), std::vector<Json>{delta("a")});
}

TEST_F(ChatTest, UnreachableBackendIsOfflineWithoutEvents) {
  test::ClosedPort closed;
  testing::set_api_base(closed.origin());
  ChatCall call = start_chat();
  expect_error(call, offline_error());
  EXPECT_TRUE(call.channel.messages().empty());
}

TEST_F(ChatTest, StopEndsTheStreamAtItsNextChunk) {
  test::Gate gate;
  server_.on("POST", "/v1/chat",
             Reply(200)
                 .chunked()
                 .body(delta_line("a"))
                 .wait(gate)
                 .body(delta_line("b"))
                 .body("data: [DONE]\n"));
  ChatCall call = start_chat();
  // Waiting for the first message ensures "a" is delivered before the stop, so only later chunks
  // are affected.
  ASSERT_TRUE(call.channel.wait_for(1));
  // The stream now sees a newer generation. It drops "b" at its next chunk and sends no done, yet
  // still resolves null.
  state().chat_generation.fetch_add(1);  // what stop_chat does
  gate.open();
  expect_null(call);
  EXPECT_EQ(call.channel.messages(), std::vector<Json>{delta("a")});
}

TEST_F(ChatTest, StoppedStreamWhoseBodyEndsFirstStillSendsDone) {
  test::Gate gate;
  server_.on("POST", "/v1/chat", Reply(200).chunked().body(delta_line("a")).wait(gate));
  ChatCall call = start_chat();
  ASSERT_TRUE(call.channel.wait_for(1));
  state().chat_generation.fetch_add(1);
  // No chunk arrives after the stop, so nothing checks the generation, and done is still sent when
  // the body ends.
  gate.open();  // the body ends without another chunk
  expect_null(call);
  EXPECT_EQ(call.channel.messages(), (std::vector<Json>{delta("a"), kDone}));
}

TEST_F(ChatTest, NewerChatSupersedesTheOlder) {
  test::Gate first_gate;
  server_.enqueue(
      "POST", "/v1/chat",
      Reply(200).chunked().body(delta_line("old")).wait(first_gate).body(delta_line("more")));
  // enqueue serves replies in order, so the first chat gets the gated reply.
  server_.enqueue("POST", "/v1/chat", Reply(200).body(delta_line("new") + "data: [DONE]\n"));
  ChatCall first = start_chat();
  ASSERT_TRUE(first.channel.wait_for(1));
  // Starting the second chat makes the first one stale.
  ChatCall second = start_chat();
  expect_null(second);
  EXPECT_EQ(second.channel.messages(), (std::vector<Json>{delta("new"), kDone}));
  first_gate.open();
  expect_null(first);
  // Once its gate opens, the first stream drops "more" and sends no done.
  EXPECT_EQ(first.channel.messages(), std::vector<Json>{delta("old")});
}

TEST_F(ChatTest, UnreadableArgumentsAreRejectedBeforeAnything) {
  // Recorded to show that rejected arguments do not advance the generation.
  const uint64_t generation = state().chat_generation.load();
  auto probe = page();
  ProbeChannel channel = probe.channel();
  struct Case {
    Json args;
    std::string key;
    std::string problem;
  };
  // Each case names the argument key and a phrase that must appear in the error text. The text
  // must also name `chat` in backticks.
  const Case cases[] = {
      {Json{{"messages", "x"}, {"onEvent", channel.reference()}}, "messages",
       "expected a sequence"},
      {Json{{"messages", Json::parse(R"([{"role":"user"}])")}, {"onEvent", channel.reference()}},
       "messages", "missing field `content`"},
      {Json{{"messages", Json::parse(R"([["user"]])")}, {"onEvent", channel.reference()}},
       "messages", "expected struct Message with 2 elements"},
      {Json{{"onEvent", channel.reference()}}, "messages", "messages"},
      {Json{{"messages", Json::array()}}, "onEvent", "channel"},
      {Json{{"messages", Json::array()}, {"onEvent", 5}}, "onEvent", "channel"},
  };
  for (const Case& c : cases) {
    auto reply = probe.invoke("chat", c.args).wait();
    ASSERT_TRUE(reply) << c.args.dump();
    EXPECT_FALSE(reply->ok);
    ASSERT_TRUE(reply->value.is_string()) << reply->value.dump();
    const std::string text = reply->value.get<std::string>();
    EXPECT_NE(text.find("`" + c.key + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("`chat`"), std::string::npos) << text;
    EXPECT_NE(text.find(c.problem), std::string::npos) << text;
  }
  // Rejection comes before any generation change, request or event.
  EXPECT_EQ(state().chat_generation.load(), generation);
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(channel.messages().empty());
}

TEST_F(ChatTest, EndlessStreamsDoNotHoldUpOtherRequests) {
  // hang keeps every stream open after its first line.
  server_.on("POST", "/v1/chat", Reply(200).chunked().body(delta_line("x")).hang());
  server_.on("GET", "/v1/me", Reply::json(200, R"({"email":"a@b.c"})"));
  std::vector<ChatCall> calls;
  // Each stream gets its first line before the next one starts (a newer chat makes the older
  // ones drop what they receive after it).
  for (int i = 0; i < 16; ++i) {
    calls.push_back(start_chat());
    ASSERT_TRUE(calls.back().channel.wait_for(1));
  }
  // All 16 streams must be open at the server before the account request, so that request competes
  // with them.
  ASSERT_TRUE(server_.wait_for_requests(16, 5000ms));

  auto start = std::chrono::steady_clock::now();
  auto account = get_account(app(), state());
  ASSERT_TRUE(account);
  EXPECT_EQ(account.value(), Json::parse(R"({"email":"a@b.c"})"));
  // A liveness bound, not a speed goal: the answer must not wait for any of the streams.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // get() does not wait, so an empty result means that stream is still running.
  for (ChatCall& call : calls) EXPECT_FALSE(call.reply.get()) << "a stream ended early";

  // When the connections break, only the newest stream is still current: it alone is offline.
  server_.stop();
  int offline = 0, quiet = 0;
  for (ChatCall& call : calls) {
    auto reply = call.reply.wait();
    ASSERT_TRUE(reply);
    if (reply->ok && reply->value.is_null()) ++quiet;
    if (!reply->ok && reply->value == serialize_api_error(offline_error())) ++offline;
  }
  EXPECT_EQ(offline, 1);
  EXPECT_EQ(quiet, 15);
  // The one offline answer belongs to the last chat started.
  EXPECT_FALSE(calls.back().reply.get()->ok);
}

}  // namespace
}  // namespace quillbox::api::tests
