// The request builder, send_json and read_api_error against the loopback test server.
#include "api/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "api/limits.h"
#include "api/testing.h"
#include "test_server.h"

namespace quillbox::api {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::ClosedPort;
using test::Reply;
using test::TestServer;

constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";

class HttpClientTest : public ::testing::Test {
 protected:
  TestServer server;
  // Short limits keep the timeout cases quick (one slow test below uses the real ones), yet
  // long enough for a first request on a loaded machine.
  static constexpr std::chrono::milliseconds kJsonLimit{2000};
  testing::ScopedBackend backend{server.origin(), {.json = kJsonLimit, .sign_out = 300ms}};

  ApiResult<ApiResponse> get(const std::string& path,
                             const std::optional<std::string>& token = std::nullopt) {
    return send_json(api_request(Method::Get, path, kDevice, token));
  }
};

TEST_F(HttpClientTest, GetWithoutTokenSendsExactlyTheProgramHeaders) {
  server.on("GET", "/v1/me", Reply::json(200, R"({"email":"a@b.c"})"));
  auto reply = get("/v1/me");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, Json::parse(R"({"email":"a@b.c"})"));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head,
            "GET /v1/me HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "X-Quillbox-Device: " +
                std::string(kDevice) +
                "\r\n"
                "X-Quillbox-Version: 0.1.2\r\n"
                "Accept: */*\r\n"
                "\r\n");
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(HttpClientTest, TokenGoesInTheAuthorizationHeaderAfterTheProgramHeaders) {
  server.on("GET", "/v1/me", Reply::json(200, "{}"));
  ASSERT_TRUE(get("/v1/me", std::string("tok-123")));
  ASSERT_TRUE(get("/v1/me", std::string("")));  // an empty token still sends the header
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header_names(),
            (std::vector<std::string>{"Host", "X-Quillbox-Device", "X-Quillbox-Version",
                                      "Authorization", "Accept"}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(requests[1].header_count("Authorization"), 1u);
  EXPECT_NE(requests[1].head.find("\r\nAuthorization: Bearer \r\n"), std::string::npos);
}

TEST_F(HttpClientTest, PostBodiesAndTheirHeaders) {
  server.on("POST", "/v1/chat", Reply(204));
  server.on("POST", "/v1/link/start", Reply::json(200, "{}"));
  ApiRequest with_body = api_request(Method::Post, "/v1/chat", kDevice, std::string("t"));
  with_body.set_json_body(R"({"messages":[]})");
  ASSERT_TRUE(send_json(with_body));
  ASSERT_TRUE(
      send_json(api_request(Method::Post, "/v1/link/start?lang=en", kDevice, std::nullopt)));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].request_line, "POST /v1/chat HTTP/1.1");
  EXPECT_EQ(
      requests[0].header_names(),
      (std::vector<std::string>{"Host", "X-Quillbox-Device", "X-Quillbox-Version", "Authorization",
                                "Accept", "Content-Type", "Content-Length"}));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"messages":[]})");
  // A POST without a body carries a zero length and no content type.
  EXPECT_EQ(requests[1].request_line, "POST /v1/link/start?lang=en HTTP/1.1");
  EXPECT_EQ(requests[1].header_names(),
            (std::vector<std::string>{"Host", "X-Quillbox-Device", "X-Quillbox-Version", "Accept",
                                      "Content-Length"}));
  EXPECT_EQ(requests[1].header("Content-Length"), "0");
}

TEST_F(HttpClientTest, BuildErrorsAreOfflineAndSendNothing) {
  server.on("GET", "/v1/me", Reply::json(200, "{}"));
  using namespace std::string_literals;
  const std::string bad[] = {"line\nbreak"s, "nul\0x"s, "cr\r"s, "del\x7F"s, "esc\x1B"s};
  for (const std::string& value : bad) {
    EXPECT_EQ(send_json(api_request(Method::Get, "/v1/me", value, std::nullopt)).error(),
              offline_error());
    EXPECT_EQ(send_json(api_request(Method::Get, "/v1/me", kDevice, value)).error(),
              offline_error());
  }
  // A tab and non-ASCII bytes are fine in a header value.
  EXPECT_TRUE(send_json(api_request(Method::Get, "/v1/me", "a\tb", std::string("t\xC3\xA9"))));
  // Paths that do not form a URL.
  EXPECT_EQ(get("/v1/link/poll?code=a b").error(), offline_error());
  EXPECT_EQ(get(std::string("/v1/me\0", 7)).error(), offline_error());
  EXPECT_EQ(server.request_count(), 1u);

  testing::set_api_base("not a url");
  EXPECT_EQ(get("/v1/me").error(), offline_error());
  testing::set_api_base("ftp://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(get("/v1/me").error(), offline_error());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, ErrorRepliesBecomeApiErrors) {
  struct Case {
    int status;
    std::string body;
    ApiError error;
  };
  const std::string T(TROUBLE_MESSAGE);
  const Case cases[] = {
      {400, R"({"error":{"message":"M","code":"busy"}})", {"M", "busy"}},
      {401, R"({"error":{"code":"signed_out"}})", {T, "signed_out"}},
      {500, R"({"error":{"message":"M"}})", {"M", "trouble"}},
      {502, "<html><body>Bad gateway</body></html>", {T, "trouble"}},
      {502, "", {T, "trouble"}},
      {502, R"({"error":"down"})", {T, "trouble"}},
      {429, R"({"error":{"message":"M","code":42}})", {"M", "trouble"}},
      {403, R"({"error":{"message":null,"code":{}}})", {T, "trouble"}},
      {413,
       "{\"error\":{\"message\":\"too \xFF long\",\"code\":\"too_long\"}}",
       {"too \xEF\xBF\xBD long", "too_long"}},
      {404, R"([{"error":{"code":"x"}}])", {T, "trouble"}},
      {400, "\xEF\xBB\xBF{\"error\":{\"message\":\"M\",\"code\":\"busy\"}}", {T, "trouble"}},
  };
  for (const Case& c : cases) {
    server.enqueue("GET", "/v1/x", Reply(c.status).body(c.body));
    auto reply = get("/v1/x");
    ASSERT_FALSE(reply) << c.status << " " << c.body;
    EXPECT_EQ(reply.error(), c.error) << c.status << " " << c.body;
  }
}

TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  server.on("GET", "/v1/me",
            Reply(302).header("Location", server.origin() + "/elsewhere").body(""));
  server.on("GET", "/elsewhere", Reply::json(200, "{}"));
  auto reply = get("/v1/me", std::string("secret"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), trouble_error());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(HttpClientTest, SuccessWithoutJsonIsNull) {
  struct Case {
    Reply reply;
    uint16_t status;
    Json body;
  };
  const Case cases[] = {
      {Reply(204), 204, nullptr},
      {Reply(200), 200, nullptr},
      {Reply(200).body("not json"), 200, nullptr},
      {Reply(200).body(R"({"a":1} trailing)"), 200, nullptr},
      {Reply(201).body(R"({"b":[1,2]})"), 201, Json::parse(R"({"b":[1,2]})")},
      {Reply(202).body("null"), 202, nullptr},
      // A byte-order mark in front of the JSON is not JSON.
      {Reply(200).body("\xEF\xBB\xBF{\"b\":1}"), 200, nullptr},
      // A chunked body split inside a two-byte character.
      {Reply(200).chunked().body("{\"t\":\"caf\xC3").pause(20ms).body("\xA9\"}"), 200,
       Json{{"t", "caf\xC3\xA9"}}},
      {Reply(200).close_delimited().body("[1,").body("2]"), 200, Json::parse("[1,2]")},
      // The body breaks off: the head counts, the body is null.
      {Reply(200).content_length(50).body(R"({"a":)").cut(), 200, nullptr},
      {Reply(200).chunked().body(R"({"a":1})").cut(), 200, nullptr},
  };
  for (const Case& c : cases) {
    server.enqueue("GET", "/v1/y", c.reply);
    auto reply = get("/v1/y");
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body) << reply->body.dump();
  }
}

TEST_F(HttpClientTest, ErrorBodyThatBreaksOffGivesTheDefaults) {
  server.on(
      "GET", "/v1/x",
      Reply(400).content_length(200).body(R"({"error":{"message":"M","code":"busy"}})").cut());
  EXPECT_EQ(get("/v1/x").error(), trouble_error());
}

TEST_F(HttpClientTest, UnreachableBackendIsOffline) {
  ClosedPort closed;
  testing::set_api_base(closed.origin());
  EXPECT_EQ(get("/v1/me").error(), offline_error());
  // https to a server that does not speak TLS: the handshake fails.
  server.on("GET", "/v1/me", Reply::json(200, "{}"));
  testing::set_api_base("https://127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(get("/v1/me").error(), offline_error());
}

TEST_F(HttpClientTest, NoReplyHeadWithinTheLimitIsOffline) {
  server.on("GET", "/v1/me", Reply::never());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(get("/v1/me").error(), offline_error());
  EXPECT_GE(std::chrono::steady_clock::now() - start, kJsonLimit);
  // A request that sets its own limit keeps it.
  ApiRequest request = api_request(Method::Get, "/v1/me", kDevice, std::nullopt);
  request.time_limit = 50ms;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(send_json(request).error(), offline_error());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST_F(HttpClientTest, BodyStillArrivingAtTheLimitIsNull) {
  server.on("GET", "/v1/me", Reply(200).chunked().body(R"({"a":)").hang());
  auto reply = get("/v1/me");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_TRUE(reply->body.is_null());
}

TEST_F(HttpClientTest, OneClientForEveryRequestAndItsConnectionIsKept) {
  std::vector<HttpClient*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &init_http_client(); });
  }
  for (auto& t : threads) t.join();
  for (HttpClient* c : seen) EXPECT_EQ(c, seen[0]);

  server.on("GET", "/v1/me", Reply::json(200, "{}"));
  server.on("POST", "/v1/chat", Reply(200).chunked().body("data: {}\n"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get("/v1/me"));
  ApiRequest post = api_request(Method::Post, "/v1/chat", kDevice, std::string("t"));
  post.set_json_body(R"({"messages":[]})");
  ASSERT_TRUE(send_json(post));
  EXPECT_EQ(server.connection_count(), 1u);
  for (const test::RecordedRequest& r : server.requests()) EXPECT_EQ(r.connection, 1u);
}

// A kept connection that the backend has closed since (after a reply with a length, which lets
// the client keep it) or that broke off mid-reply is not used again: the next request makes a new
// one and gets its own reply.
TEST_F(HttpClientTest, AConnectionThatEndedIsReplaced) {
  server.enqueue("GET", "/v1/me", [](const test::RecordedRequest&, test::Responder& out) {
    out.write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
    out.close();
  });
  server.enqueue("GET", "/v1/me", Reply::json(200, R"({"a":2})"));
  server.enqueue("GET", "/v1/me", Reply(200).content_length(20).body(R"({"a":)").cut());
  server.enqueue("GET", "/v1/me", Reply::json(200, R"({"a":4})"));
  auto first = get("/v1/me");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, Json::parse(R"({"a":1})"));
  auto second = get("/v1/me");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, Json::parse(R"({"a":2})"));
  auto cut = get("/v1/me");
  ASSERT_TRUE(cut);
  EXPECT_TRUE(cut->body.is_null());
  auto fourth = get("/v1/me");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->body, Json::parse(R"({"a":4})"));
  EXPECT_EQ(server.connection_count(), 3u);
}

// Requests that run at the same time each have a connection of their own, and those connections
// serve the requests that follow: never more connections than requests at a time.
TEST_F(HttpClientTest, OverlappingRequestsEachHaveAConnectionAndKeepIt) {
  server.on("GET", "/v1/me", Reply::json(200, R"({"a":1})").delay_head(2ms));
  constexpr size_t kThreads = 4;
  constexpr int kEach = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto reply = get("/v1/me");
        if (reply && reply->body == Json::parse(R"({"a":1})")) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), static_cast<int>(kThreads) * kEach);
  EXPECT_LE(server.connection_count(), kThreads);
}

// A transfer stopped before its reply was read whole (past a reply bound, at the sign-out's reply
// head) leaves nothing of that reply for the next request on the connection.
TEST_F(HttpClientTest, StoppedTransferLeavesNothingForTheNextRequest) {
  server.enqueue("GET", "/v1/me",
                 Reply::json(200, R"({"a":")" + std::string(detail::kMaxJsonReply, 'x') + "\"}"));
  server.enqueue("GET", "/v1/me", Reply::json(200, R"({"a":2})"));
  server.enqueue("POST", "/v1/signout", Reply::json(200, R"({"left":"over"})"));
  server.enqueue("GET", "/v1/me", Reply::json(200, R"({"a":3})"));
  auto long_reply = get("/v1/me");
  ASSERT_TRUE(long_reply);
  EXPECT_TRUE(long_reply->body.is_null());
  auto next = get("/v1/me");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, Json::parse(R"({"a":2})"));
  ApiRequest sign_out = api_request(Method::Post, "/v1/signout", kDevice, std::string("t"));
  Exchange stopped = perform(
      sign_out, [](uint16_t) { return false; }, nullptr);
  EXPECT_TRUE(stopped.head_received);
  auto last = get("/v1/me");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->body, Json::parse(R"({"a":3})"));
}

// A reply whose first header line is folded (begins with white space) after an earlier reply on
// the same kept connection: an easy handle used again would have libcurl fold it into the earlier
// reply's freed header. Each request has a handle of its own, so it is only a reply libcurl
// refuses (run under the asan preset to see the difference).
TEST_F(HttpClientTest, FoldedFirstHeaderAfterAnEarlierReplyIsRefused) {
  server.enqueue("GET", "/v1/me", Reply::json(200, R"({"a":1})").header("X-Long", "value"));
  server.enqueue("GET", "/v1/me",
                 Reply::raw("HTTP/1.1 200 OK\r\n folded\r\nContent-Length: 2\r\n\r\n{}"));
  ASSERT_TRUE(get("/v1/me"));
  auto folded = get("/v1/me");
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error(), offline_error());
}

// The bounds of limits.h, at the byte: a reply as long as the bound is read, one byte more is
// an unusable reply.
TEST_F(HttpClientTest, RepliesAreReadUpToTheirBound) {
  auto json_of_size = [](size_t size) {  // {"a":"xxx…"}
    return R"({"a":")" + std::string(size - 8, 'x') + "\"}";
  };
  server.enqueue("GET", "/v1/me", Reply::json(200, json_of_size(detail::kMaxJsonReply)));
  server.enqueue("GET", "/v1/me", Reply::json(200, json_of_size(detail::kMaxJsonReply + 1)));
  auto at_bound = get("/v1/me");
  ASSERT_TRUE(at_bound);
  EXPECT_TRUE(at_bound->body.is_object());
  auto past_bound = get("/v1/me");
  ASSERT_TRUE(past_bound);
  EXPECT_TRUE(past_bound->body.is_null());

  const std::string error = R"({"error":{"code":"busy","message":"M"}})";
  const std::string padded = error + std::string(detail::kMaxErrorBody - error.size(), ' ');
  server.enqueue("GET", "/v1/x", Reply::json(400, padded));
  server.enqueue("GET", "/v1/x", Reply::json(400, padded + " "));
  EXPECT_EQ(get("/v1/x").error(), (ApiError{"M", "busy"}));
  EXPECT_EQ(get("/v1/x").error(), trouble_error());
}

// A sink that stops at the end of what it wants, just before the body's last chunk (as the chat
// does at "[DONE]"), leaves the connection for the next request; one that stops while the body
// goes on has it cut off and closed.
TEST_F(HttpClientTest, StoppingJustBeforeTheBodysEndKeepsTheConnection) {
  server.enqueue("POST", "/v1/chat", Reply(200).chunked().body("data: a\n").body("data: [DONE]\n"));
  server.enqueue("GET", "/v1/me", Reply::json(200, R"({"a":1})"));
  server.enqueue("POST", "/v1/chat", Reply(200).chunked().body("data: a\n").hang());
  server.enqueue("GET", "/v1/me", Reply::json(200, R"({"a":2})"));
  auto chat_until_done = [&] {
    ApiRequest chat = api_request(Method::Post, "/v1/chat", kDevice, std::string("t"));
    chat.set_json_body(R"({"messages":[]})");
    std::string seen;
    Exchange e = perform(
        chat, [](uint16_t) { return true; },
        [&](std::string_view chunk) {
          seen.append(chunk);
          return seen.find("[DONE]") == std::string::npos && seen.find("a\n") == std::string::npos;
        });
    EXPECT_EQ(e.end, Exchange::End::Stopped);
    EXPECT_EQ(e.status, 200);
  };
  chat_until_done();
  ASSERT_TRUE(get("/v1/me"));
  EXPECT_EQ(server.connection_count(), 1u);
  chat_until_done();  // the body hangs after the first line: cut off, not waited for
  auto after = get("/v1/me");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, Json::parse(R"({"a":2})"));
  EXPECT_EQ(server.connection_count(), 2u);
}

TEST(QueryValue, IsPercentEncodedAsAUrlComponent) {
  struct Case {
    std::string value;
    std::string encoded;
  } cases[] = {
      {"C1-ab_c.d~e", "C1-ab_c.d~e"},
      {"a b", "a%20b"},
      {"a&b=c#d?e/f+g%h", "a%26b%3Dc%23d%3Fe%2Ff%2Bg%25h"},
      {"!'()*", "!'()*"},
      {"\"<>`{}|\\^[]:;@$,", "%22%3C%3E%60%7B%7D%7C%5C%5E%5B%5D%3A%3B%40%24%2C"},
      {"\x01\x7f\n", "%01%7F%0A"},
      {"é€", "%C3%A9%E2%82%AC"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(encode_query_value(c.value), c.encoded) << c.value;
}

TEST_F(HttpClientTest, EncodedValueReachesTheBackendIntact) {
  server.on("GET", "/v1/link/poll", Reply(202));
  ASSERT_TRUE(get("/v1/link/poll?code=" + encode_query_value("a b&c")));
  EXPECT_EQ(server.requests().at(0).target, "/v1/link/poll?code=a%20b%26c");
}

TEST(ApiError, SerialisesCodeFirst) {
  EXPECT_EQ(
      serialize_api_error(offline_error()).dump(),
      R"({"code":"offline","message":"Quillbox can't connect right now. Check your internet connection and try again."})");
  EXPECT_EQ(
      serialize_api_error(trouble_error()).dump(),
      R"({"code":"trouble","message":"Quillbox is having trouble right now. Please try again in a moment."})");
  EXPECT_EQ(api_error("M", "busy"), (ApiError{"M", "busy"}));
}

}  // namespace
}  // namespace quillbox::api
