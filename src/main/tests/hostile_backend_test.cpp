// The program against backends that misbehave on purpose: one table of hostile replies, each row
// driven through the page's commands as the chat panel calls them, stating what the page receives
// and that the answer comes in bounded time (every wait below has a bound; a row that hung would
// fail on it, never stall the suite).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "api/api_error.h"
#include "main/tests/commands_fixture.h"

namespace quillbox::testing {
namespace {

using namespace std::chrono_literals;
using test::Handler;
using test::RecordedRequest;
using test::Reply;
using test::Responder;
using test::TestServer;

// Drives misbehaving backends through the page's commands and checks what the page gets back.
// rows() builds a table in which each Row installs handlers on a loopback server and states the
// expected outcome: whether the promise resolves, its value and the chat channel's events, plus
// optional extras (a tunnelling proxy, a stored token, a later event, the first poll target).
// HostileBackendTest runs each row. It serves the routes, sets up the proxy if needed, installs a
// ScopedBackend with short time limits, starts the program, invokes the command under a 15 s bound
// and checks every expectation. Two further tests cover the user's no_proxy list and a duplicate
// member in a chat message.
const Json kOffline = api::serialize_api_error(api::offline_error());
const Json kTrouble = api::serialize_api_error(api::trouble_error());
// Builds the serialized error the page expects. The message comes first and the code second, the
// reverse of the parameter order here.
Json error(const std::string& code, const std::string& message) {
  return api::serialize_api_error(api::api_error(message, code));
}
// The generic trouble message with a specific code, as the signed_out rows expect after a 401.
Json trouble_with(const std::string& code) {
  return error(code, std::string(api::TROUBLE_MESSAGE));
}

// One server-sent event line carrying `text` as a streamed delta, e.g. delta_line("a") gives
// `data: {"choices":[{"delta":{"content":"a"}}]}` plus `end`. The replace handler keeps invalid
// UTF-8 in `text` from throwing, and `end` lets CrlfLines use "\r\n".
std::string delta_line(const std::string& text, const std::string& end = "\n") {
  return R"(data: {"choices":[{"delta":{"content":)" +
         Json(text).dump(-1, ' ', false, Json::error_handler_t::replace) + "}}]}" + end;
}
// The channel message the page should receive for one streamed delta.
Json delta(const std::string& text) { return Json{{"type", "delta"}, {"text", text}}; }
// The final channel message of a stream that ended normally.
const Json kDone = Json{{"type", "done"}};

// A head with that status, then `piece` written again and again until the client goes away or
// the server stops (no length: the body never ends).
Handler endless(int status, std::string piece, std::chrono::milliseconds pause = 0ms) {
  // Captures by value because the handler runs on the server's thread long after endless() has
  // returned.
  return [status, piece, pause](const RecordedRequest&, Responder& out) {
    out.close();
    // The head has neither Content-Length nor chunked encoding, so only the connection closing
    // could end the body.
    if (!out.write("HTTP/1.1 " + std::to_string(status) +
                   " X\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n")) {
      return;
    }
    // write fails once the client has gone, which ends the loop; sleep failing ends a paced body
    // too.
    while (out.write(piece)) {
      if (pause.count() > 0 && !out.sleep(pause)) return;
    }
  };
}

// The reply head written one byte a second.
Handler slow_head() {
  // The reply is 40 bytes with a one-second pause after each, so it would take about 40 s, past
  // both the 2 s JSON limit and the 15 s wait. The rows using it expect kOffline.
  return [](const RecordedRequest&, Responder& out) {
    out.close();
    for (char c : std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")) {
      if (!out.write(std::string(1, c)) || !out.sleep(1000ms)) return;
    }
  };
}

// Balanced brackets, e.g. nested(3) is "[[[]]]"; the rows use 200000 to go past the parser's depth
// bound and 100 to stay within it.
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A JSON text of about `size` bytes: one object with a long text member.
std::string huge_json(size_t size) { return R"({"email":")" + std::string(size, 'a') + R"("})"; }

// "{"a":1}" compressed with gzip (sent with Content-Encoding although nobody asked for it).
const std::string kGzip(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\xab\x56\x4a\x54\xb2\x32\xac\x05"
    "\x00\x4d\x9d\xb4\x5a\x07\x00\x00\x00",
    27);

// Handed to each row's serve function so that it can put routes on both servers.
struct Servers {
  TestServer& backend;
  TestServer& other;  // a second port: redirect targets
};

// The constructor covers the six fields every row sets; the optional fields are set afterwards
// inside the braced blocks.
struct Row {
  Row(std::string n, std::string c, std::function<void(Servers)> s, bool o, Json v,
      std::vector<Json> e = {})
      : name(std::move(n)),
        command(std::move(c)),
        serve(std::move(s)),
        ok(o),
        value(std::move(v)),
        events(std::move(e)) {}

  std::string name;
  std::string command;  // get_account, start_sign_in or chat
  std::function<void(Servers)> serve;
  bool ok = false;                  // the page's promise resolves (true) or rejects
  Json value;                       // with this value
  std::vector<Json> events;         // chat: the channel messages, in order
  bool proxy = false;               // a tunnelling proxy stands in front of the backend
  bool token = false;               // a token is stored before the call
  std::optional<bool> token_after;  // whether one is stored once the call has been answered
  std::string later_event;          // an event the page then receives ("sign-in-failed")
  std::string poll_target;          // the target of the first sign-in poll request
};

// Lets gtest print a row by its name in failure messages instead of dumping its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A link start reply for the sign-in rows that need a later poll.
const std::string kLink = R"({"code":"C1","url":"https://example.test/link"})";

// Each row's name becomes its test name through INSTANTIATE_TEST_SUITE_P, so names must be unique
// and contain only letters and digits.
std::vector<Row> rows() {
  std::vector<Row> r;
  // me, chat and start turn a handler into a serve function that installs it on one backend route.
  auto me = [](Handler h) { return [h](Servers s) { s.backend.on("GET", "/v1/me", h); }; };
  auto chat = [](Handler h) { return [h](Servers s) { s.backend.on("POST", "/v1/chat", h); }; };
  auto start = [](Handler h) {
    return [h](Servers s) { s.backend.on("POST", "/v1/link/start", h); };
  };

  // A backend that never answers is expected to end as kOffline, bounded by the ScopedBackend time
  // limits.
  r.push_back({"NeverAnswersAccount", "get_account", me(Reply::never()), false, kOffline});
  r.push_back({"NeverAnswersChat", "chat", chat(Reply::never()), false, kOffline});
  r.push_back({"HeadOneByteASecondAccount", "get_account", me(slow_head()), false, kOffline});
  r.push_back({"HeadOneByteASecondChat", "chat", chat(slow_head()), false, kOffline});
  r.push_back({"Html500Account", "get_account",
               me(Reply(500).header("Content-Type", "text/html").body("<html>oops</html>")), false,
               kTrouble});
  r.push_back({"Html500Chat", "chat", chat(Reply(500).body("<html>oops</html>")), false, kTrouble});
  {
    // The stored token must be gone after a 401 carrying signed_out, and the page gets the generic
    // message with that code.
    Row row{"SignedOut401ClearsTheToken", "get_account",
            me(Reply::json(401, R"({"error":{"code":"signed_out"}})")), false,
            trouble_with("signed_out")};
    row.token = true;
    row.token_after = false;
    r.push_back(row);
  }
  // The first complete line reaches the channel and the cut line does not. A reset rejects with
  // kOffline, while the clean close in the next row resolves with done.
  r.push_back({"StreamResetMidLine",
               "chat",
               chat(Reply(200).chunked().body(delta_line("a")).body("data: {\"cho").reset()),
               false,
               kOffline,
               {delta("a")}});
  r.push_back({"StreamCleanCloseMidLine",
               "chat",
               chat(Reply(200).close_delimited().body(delta_line("a")).body("data: {\"cho")),
               true,
               nullptr,
               {delta("a"), kDone}});
  // A single 10 MB line with no line feed is refused as trouble, whereas the 10 MB account JSON in
  // the next row still resolves.
  r.push_back({"TenMegabytesWithoutALineFeedChat", "chat",
               chat(Reply(200).body("data: " + std::string(10 * 1024 * 1024, 'x'))), false,
               kTrouble});
  r.push_back({"TenMegabytesAccount", "get_account", me(Reply::json(200, huge_json(10 << 20))),
               true, nullptr});
  // CRLF line endings and a blank separator line must still yield both deltas, and `data: [DONE]`
  // yields done.
  r.push_back({"CrlfLines",
               "chat",
               chat(Reply(200).body(delta_line("a", "\r\n") + "\r\n" + delta_line("b", "\r\n") +
                                    "data: [DONE]\r\n")),
               true,
               nullptr,
               {delta("a"), delta("b"), kDone}});
  // The \xff byte reaches the page as U+FFFD (EF BF BD) in the delta, not as an error.
  r.push_back({"InvalidUtf8Chat",
               "chat",
               chat(Reply(200).body("data: {\"choices\":[{\"delta\":{\"content\":\"a\xff\"}}]}\n"
                                    "data: [DONE]\n")),
               true,
               nullptr,
               {delta("a\xEF\xBF\xBD"), kDone}});
  r.push_back({"InvalidUtf8Account", "get_account", me(Reply::json(200, "{\"email\":\"a\xff\"}")),
               true, nullptr});
  r.push_back({"InvalidUtf8Error", "chat",
               chat(Reply::json(400, "{\"error\":{\"message\":\"M\xff\",\"code\":\"busy\"}}")),
               false, error("busy", "M\xEF\xBF\xBD")});
  // The other server answers 200, so following the redirect would succeed. The final check that
  // other_ saw no request is what catches a followed redirect.
  r.push_back({"Redirect302ToAnotherPort", "get_account",
               [](Servers s) {
                 s.other.on("GET", "/v1/me", Reply::json(200, R"({"email":"x"})"));
                 s.backend.on("GET", "/v1/me",
                              Reply(302).header("Location", s.other.origin() + "/v1/me"));
               },
               false, kTrouble});
  r.push_back({"Redirect307ToAnotherPort", "chat",
               [](Servers s) {
                 s.other.on("POST", "/v1/chat", Reply(200).body("data: [DONE]\n"));
                 s.backend.on("POST", "/v1/chat",
                              Reply(307).header("Location", s.other.origin() + "/v1/chat"));
               },
               false, kTrouble});
  // A gzip body that was not asked for still resolves; for chat only done reaches the channel.
  r.push_back({"GzipNotAskedForAccount", "get_account",
               me(Reply(200).header("Content-Encoding", "gzip").body(kGzip)), true, nullptr});
  r.push_back({"GzipNotAskedForChat",
               "chat",
               chat(Reply(200).header("Content-Encoding", "gzip").body(kGzip)),
               true,
               nullptr,
               {kDone}});
  // The endless rows are ended only by the client's own size or time bounds, since the servers
  // never close.
  r.push_back(
      {"EndlessAccount", "get_account", me(endless(200, "[1,2,3,4,5,6,7,8,9],")), true, nullptr});
  r.push_back(
      {"EndlessAccountError", "get_account", me(endless(500, "{\"error\":")), false, kTrouble});
  r.push_back(
      {"EndlessSignInStart", "start_sign_in", start(endless(200, "{\"code\":")), false, kTrouble});
  r.push_back({"EndlessChatLine", "chat", chat(endless(200, "data: aaaaaaaa")), false, kTrouble});
  r.push_back({"EndlessChatError", "chat", chat(endless(429, "{\"error\":")), false, kTrouble});
  // A 1 MB error message is not passed through; the page gets the generic trouble error.
  r.push_back({"HugeChatError", "chat",
               chat(Reply::json(413, R"({"error":{"code":"too_long","message":")" +
                                         std::string(1 << 20, 'm') + "\"}}")),
               false, kTrouble});
  // Nesting past the bound: the account resolves with null, an error body becomes generic trouble,
  // and a chat line is skipped while the next line is delivered.
  r.push_back({"NestedPastTheBoundAccount", "get_account", me(Reply::json(200, nested(200000))),
               true, nullptr});
  r.push_back({"NestedPastTheBoundError", "get_account",
               me(Reply::json(400, R"({"error":{"code":"busy","x":)" + nested(200000) + "}}")),
               false, kTrouble});
  r.push_back({"NestedPastTheBoundChatLine",
               "chat",
               chat(Reply(200).body("data: " + nested(200000) + "\n" + delta_line("ok"))),
               true,
               nullptr,
               {delta("ok"), kDone}});
  // Within the bound, the nested value reaches the page unchanged.
  r.push_back({"NestedWithinTheBoundAccount", "get_account",
               me(Reply::json(200, R"({"x":)" + nested(100) + "}")), true,
               Json::parse(R"({"x":)" + nested(100) + "}")});
  {
    // The proxy rows repeat earlier expectations with the requests going through a CONNECT tunnel.
    Row row{"ProxySignedOut401", "get_account",
            me(Reply::json(401, R"({"error":{"code":"signed_out"}})")), false,
            trouble_with("signed_out")};
    row.proxy = row.token = true;
    row.token_after = false;
    r.push_back(row);
  }
  {
    Row row{"ProxyTooLong413", "chat",
            chat(Reply::json(413, R"({"error":{"code":"too_long","message":"M"}})")), false,
            error("too_long", "M")};
    row.proxy = true;
    r.push_back(row);
  }
  {
    // An error without a code is reported with code "trouble" but keeps the backend's message.
    Row row{"Proxy500", "get_account", me(Reply::json(500, R"({"error":{"message":"M"}})")), false,
            error("trouble", "M")};
    row.proxy = true;
    r.push_back(row);
  }
  {
    // The backend drops the tunnelled connection at once, as a failed TLS handshake does.
    Row row{"ProxyBackendDropsTheTunnel", "get_account", me(Reply::raw("")), false, kOffline};
    row.proxy = true;
    r.push_back(row);
  }
  {
    // Start resolves, and the 410 on the poll reaches the page later as sign-in-failed.
    Row row{"ProxyExpiredSignInLink", "start_sign_in",
            [](Servers s) {
              s.backend.on("POST", "/v1/link/start", Reply::json(200, kLink));
              s.backend.on("GET", "/v1/link/poll",
                           Reply::json(410, R"({"error":{"code":"link_expired"}})"));
            },
            true, nullptr};
    row.proxy = true;
    row.later_event = "sign-in-failed";
    r.push_back(row);
  }
  {
    // Space, &, = and # in the code are percent-encoded in the poll query, as poll_target shows.
    // The poll's token then stores the token and fires account-changed.
    Row row{"SignInCodeWithASpace", "start_sign_in",
            [](Servers s) {
              s.backend.on("POST", "/v1/link/start",
                           Reply::json(200, R"({"code":"a b&c=d#e","url":"https://x.test/"})"));
              s.backend.on("GET", "/v1/link/poll", Reply::json(200, R"({"token":"T"})"));
            },
            true, nullptr};
    row.later_event = "account-changed";
    row.token_after = true;
    row.poll_target = "/v1/link/poll?code=a%20b%26c%3Dd%23e";
    r.push_back(row);
  }
  return r;
}

class HostileBackendTest : public CommandTest, public ::testing::WithParamInterface<Row> {
 protected:
  // The servers stop first so that handlers looping on endless bodies end before the base
  // teardown. The tunnel flag is process-wide, so it is turned off for later tests.
  void TearDown() override {
    proxy_.stop();
    backend_server_.stop();
    other_.stop();
    CommandTest::TearDown();
    api::testing::set_proxy_tunnel(false);
  }

  TestServer backend_server_;
  TestServer other_;
  TestServer proxy_;
};

TEST_P(HostileBackendTest, PageGetsTheErrorInBoundedTime) {
  const Row& row = GetParam();
  // Routes go in before start so that the first request already meets them.
  row.serve({backend_server_, other_});
  if (row.proxy) {
    proxy_.set_default(test::connect_tunnel());
    setenv("http_proxy", proxy_.origin().c_str(), 1);
    setenv("no_proxy", "example.invalid", 1);  // the user's own list, without loopback
    api::testing::set_proxy_tunnel(true);
  }
  // Short limits (2000 ms for JSON) keep the rows that never answer well inside the 15 s wait.
  backend_ = std::make_unique<api::testing::ScopedBackend>(
      backend_server_.origin(), api::testing::TimeLimits{.json = 2000ms, .sign_out = 300ms});
  start();
  // The token is stored only after start, on the running program's simulated store.
  if (row.token) sim().set_stored_token("tok");

  Json args = Json::object();
  // Only chat streams events, so only chat gets a channel passed as onEvent.
  std::optional<shell::headless::ProbeChannel> channel;
  if (row.command == "chat") {
    channel = chat_page().channel();
    args = Json{{"messages", Json::parse(R"([{"role":"user","content":"Hi"}])")},
                {"onEvent", channel->reference()}};
  }
  const auto began = std::chrono::steady_clock::now();
  // wait yields nothing if no answer comes in 15 s, which fails the row instead of hanging the
  // suite.
  auto reply = chat_page().invoke(row.command, args).wait(15000ms);
  ASSERT_TRUE(reply) << "no answer within 15 s";
  EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  // The replace handler keeps invalid UTF-8 in the value from throwing while the failure message
  // is built.
  EXPECT_EQ(reply->ok, row.ok) << reply->value.dump(-1, ' ', false, Json::error_handler_t::replace);
  EXPECT_EQ(reply->value, row.value)
      << reply->value.dump(-1, ' ', false, Json::error_handler_t::replace).substr(0, 300);
  if (channel) {
    // Whatever the stream sent arrived before the answer.
    EXPECT_EQ(channel->messages(), row.events);
  }
  if (!row.later_event.empty()) {
    EXPECT_TRUE(chat_page().wait_event(row.later_event, 15000ms)) << row.later_event;
  }
  // Only the first poll request is checked, and one must exist.
  if (!row.poll_target.empty()) {
    bool seen = false;
    for (const RecordedRequest& request : backend_server_.requests()) {
      if (request.path() == "/v1/link/poll") {
        EXPECT_EQ(request.target, row.poll_target);
        seen = true;
        break;
      }
    }
    EXPECT_TRUE(seen) << "no poll request";
  }
  // When token_after is unset, the stored token is not checked.
  if (row.token_after) {
    EXPECT_EQ(sim().stored_token().has_value(), *row.token_after);
  }
  if (row.proxy) {
    // The requests really went through the proxy's tunnel.
    ASSERT_GE(proxy_.request_count(), 1u);
    EXPECT_EQ(proxy_.requests()[0].method, "CONNECT");
  }
  // A redirect is never followed.
  EXPECT_EQ(other_.request_count(), 0u);
}

// The name lambda gives each instance its row's name.
INSTANTIATE_TEST_SUITE_P(Table, HostileBackendTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The user's no_proxy is libcurl's to read: a list without loopback sends even a loopback
// backend through the proxy, one that names the host sends it directly.
TEST_F(CommandTest, UserNoProxyIsHonoured) {
  TestServer backend;
  TestServer proxy;
  backend.on("GET", "/v1/me", Reply::json(200, R"({"email":"a"})"));
  proxy.set_default(test::connect_tunnel());
  setenv("http_proxy", proxy.origin().c_str(), 1);
  api::testing::set_proxy_tunnel(true);
  use_backend(backend.origin());
  start();

  // no_proxy changes after start and each call follows the current value, so one running program
  // is checked both ways.
  setenv("no_proxy", "127.0.0.1", 1);
  auto direct = call("get_account");
  EXPECT_EQ(direct.value, Json::parse(R"({"email":"a"})"));
  EXPECT_EQ(proxy.request_count(), 0u);

  setenv("no_proxy", "example.invalid", 1);
  auto proxied = call("get_account");
  EXPECT_EQ(proxied.value, Json::parse(R"({"email":"a"})"));
  // Exactly one tunnelled request: the earlier direct call added none.
  EXPECT_EQ(proxy.request_count(), 1u);
  api::testing::set_proxy_tunnel(false);
  proxy.stop();
  backend.stop();
}

// A member given twice in a chat message is refused; the page's text is read before the
// dispatcher sees it, so the shell notes the repeat.
TEST_F(CommandTest, DuplicateMemberInAChatMessageIsAnArgumentError) {
  start();
  shell::headless::ProbeChannel channel = chat_page().channel();
  // The second message gives "role" twice, which the shell reports while reading the page's text.
  const std::string text = R"({"type":"invoke","id":1,"cmd":"chat","args":{"messages":[)"
                           R"({"role":"user","content":"Hi"},)"
                           R"({"role":"user","role":"assistant","content":"x"}],"onEvent":")" +
                           channel.reference() + R"("}})";
  // An unchanged chat_generation shows that the refused call started no request.
  const uint64_t before = state().chat_generation.load();
  // post_raw sends the text exactly as written, duplicate key included, which the invoke helper's
  // JSON could not carry.
  chat_page().post_raw(text);
  ASSERT_TRUE(desktop().wait_until([&] {
    for (const Json& m : chat_page().received()) {
      if (m.value("type", "") == "reply" && m.value("id", 0) == 1) return true;
    }
    return false;
  }));
  Json answer;
  // Takes the reply with id 1; if several match, the last one is kept.
  for (const Json& m : chat_page().received()) {
    if (m.value("type", "") == "reply" && m.value("id", 0) == 1) answer = m;
  }
  EXPECT_EQ(answer["ok"], false);
  EXPECT_EQ(answer["value"], "invalid args `messages` for command `chat`: duplicate field `role`");
  EXPECT_EQ(state().chat_generation.load(), before);  // no request was made
}

}  // namespace
}  // namespace quillbox::testing
