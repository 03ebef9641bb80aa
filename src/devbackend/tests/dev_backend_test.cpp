// The development backend driven by the program's own backend client: the headless application
// and shared state of the backend client's tests, pointed at a development backend started in
// this process on a free loopback port.
#include "devbackend/dev_backend.h"

#include <condition_variable>
#include <mutex>

#include "api/account.h"
#include "api/http_client.h"
#include "api/tests/api_fixture.h"

namespace quillbox::devbackend {
namespace {

using api::tests::ApiTest;
using api::tests::kDeviceId;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Every call the backend answered: path and status, in order.
class CallLog {
 public:
  void add(const std::string& path, int status) {
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(path, status);
    }
    changed_.notify_all();
  }
  // The statuses of the calls to `path`, once there are at least `count` (empty on timeout).
  std::vector<int> wait_statuses(const std::string& path, size_t count) {
    std::unique_lock lock(mu_);
    std::vector<int> statuses;
    changed_.wait_for(lock, 5s, [&] {
      statuses.clear();
      for (const auto& [p, status] : calls_) {
        if (p == path) statuses.push_back(status);
      }
      return statuses.size() >= count;
    });
    return statuses.size() >= count ? statuses : std::vector<int>{};
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, int>> calls_;
};

class DevBackendTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (HasFatalFailure()) return;
    Options options;
    options.delta_pause = 5ms;
    options.on_request = [this](const Request& r, int status) { calls_.add(r.path, status); };
    auto backend = DevBackend::start(0, options);
    ASSERT_TRUE(backend) << backend.error().message;
    dev_ = std::move(backend).value();
    api::testing::set_api_base(dev_->origin());  // restored by the fixture's teardown
  }
  void TearDown() override {
    if (dev_) dev_->stop();
    ApiTest::TearDown();
  }

  // One request through the client's request builder and send_json.
  static api::ApiResult<api::ApiResponse> call(api::Method method, const std::string& path,
                                               const std::optional<std::string>& token,
                                               std::optional<std::string> body = std::nullopt) {
    api::ApiRequest request = api::api_request(method, path, kDeviceId, token);
    if (body) request.set_json_body(std::move(*body));
    return api::send_json(std::move(request));
  }

  // A page fetched with the client's exchange: status and body.
  static std::pair<uint16_t, std::string> fetch(const std::string& url) {
    api::ApiRequest request;
    request.url = url;
    request.time_limit = 5000ms;
    uint16_t status = 0;
    std::string body;
    api::perform(
        request,
        [&](uint16_t s) {
          status = s;
          return true;
        },
        [&](std::string_view chunk) {
          body += chunk;
          return true;
        });
    return {status, body};
  }

  // Runs one pass of the sign-in poll on the manual clock and answers the status the backend
  // gave to poll number `count`.
  int next_poll(size_t count) {
    EXPECT_TRUE(clock_->wait_for_sleepers(1, 5000ms)) << "the poll is not sleeping";
    clock_->advance(2s);
    std::vector<int> statuses = calls_.wait_statuses("/v1/link/poll", count);
    return statuses.size() >= count ? statuses[count - 1] : 0;
  }

  // Invokes "chat" as the panel does and waits for its answer: the channel's messages and the
  // rejection (null when the call resolved).
  std::pair<std::vector<Json>, Json> chat_from_page(const Json& messages) {
    auto probe = page();
    shell::headless::ProbeChannel channel = probe.channel();
    auto reply =
        probe.invoke("chat", Json{{"messages", messages}, {"onEvent", channel.reference()}}).wait();
    if (!reply) return {{}, "no answer"};
    return {channel.messages(), reply->ok ? Json() : reply->value};
  }

  CallLog calls_;
  std::unique_ptr<DevBackend> dev_;
};

Json framed(const std::string& text) {
  return Json::array(
      {{{"role", "user"},
        {"content", "Here is my text:\n\"\"\"\n" + text + "\n\"\"\"\n\nFix the grammar."}}});
}

TEST_F(DevBackendTest, SignInChatAndSignOutWithTheProgramsClient) {
  // Signed out to begin with.
  auto before = api::get_account(app(), state());
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().code, "signed_out");

  // The sign-in opens a page of the backend's own.
  ASSERT_EQ(api::start_sign_in(app(), state(), "en"), std::nullopt);
  ASSERT_TRUE(wait_opened(1));
  const std::string url = opened().at(0);
  EXPECT_TRUE(url.starts_with(dev_->origin() + "/link/")) << url;
  auto [page_status, page_body] = fetch(url);
  EXPECT_EQ(page_status, 200);
  EXPECT_NE(page_body.find("confirms itself within a few seconds"), std::string::npos) << page_body;

  // Two polls wait, the third confirms and the program stores the token it got.
  EXPECT_EQ(next_poll(1), 202);
  EXPECT_EQ(next_poll(2), 202);
  EXPECT_EQ(sim().stored_token(), std::nullopt);
  EXPECT_EQ(next_poll(3), 200);
  ASSERT_TRUE(page().wait_event("account-changed"));
  const std::optional<std::string> token = sim().stored_token();
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->size(), 32u);
  // The link is used up: the page says so, and the poll has ended.
  EXPECT_EQ(fetch(url).first, 404);
  EXPECT_TRUE(settle()) << "the poll still runs";
  EXPECT_EQ(clock_->sleepers(), 0u);

  // The account behind that token.
  auto account = api::get_account(app(), state());
  ASSERT_TRUE(account) << account.error().code;
  EXPECT_EQ(account.value().value("email", ""), "dev@localhost");
  EXPECT_EQ(account.value().value("accounts", false), true);
  EXPECT_EQ(account.value().value("siteUrl", ""), dev_->origin());

  // A chat streams the rewrite in several deltas, then ends.
  auto [events, error] = chat_from_page(framed("hello  world. this is   quillbox"));
  EXPECT_TRUE(error.is_null()) << error.dump();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.back(), Json({{"type", "done"}}));
  std::string answer;
  for (size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].value("type", ""), "delta") << events[i].dump();
    answer += events[i].value("text", "");
  }
  EXPECT_EQ(answer, "Hello world. This is quillbox.");

  // Sign-out forgets the token at the backend too.
  api::sign_out(app(), state());
  EXPECT_EQ(sim().stored_token(), std::nullopt);
  EXPECT_EQ(calls_.wait_statuses("/v1/signout", 1), std::vector<int>{200});
  auto after = call(api::Method::Get, "/v1/me", *token);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().code, "signed_out");
}

TEST_F(DevBackendTest, PollWaitsThenConfirmsOnceThenTheLinkIsGone) {
  auto start = call(api::Method::Post, "/v1/link/start?lang=en", std::nullopt);
  ASSERT_TRUE(start);
  const std::string code = start->body.value("code", "");
  ASSERT_FALSE(code.empty()) << start->body.dump();
  EXPECT_EQ(start->body.value("url", ""), dev_->origin() + "/link/" + code);

  const std::string poll = "/v1/link/poll?code=" + code;
  for (int i = 0; i < 2; ++i) {
    auto waiting = call(api::Method::Get, poll, std::nullopt);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, 202);
    EXPECT_FALSE(waiting->body.contains("token"));
  }
  auto confirmed = call(api::Method::Get, poll, std::nullopt);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(confirmed->status, 200);
  ASSERT_TRUE(confirmed->body.value("token", Json()).is_string()) << confirmed->body.dump();
  const std::string token = confirmed->body["token"];
  EXPECT_TRUE(call(api::Method::Get, "/v1/me", token));

  for (const std::string& gone : {poll, std::string("/v1/link/poll?code=NOSUCHCODE")}) {
    auto expired = call(api::Method::Get, gone, std::nullopt);
    ASSERT_FALSE(expired) << gone;
    EXPECT_EQ(expired.error().code, "link_expired") << gone;
  }
}

TEST_F(DevBackendTest, CallsThatNeedAnAccountRefuseAMissingOrUnknownToken) {
  const std::string chat_body = api::chat_request_body({{"user", "hello"}});
  struct Case {
    api::Method method;
    std::string path;
    std::optional<std::string> body;
  };
  const std::vector<Case> calls = {{api::Method::Get, "/v1/me", std::nullopt},
                                   {api::Method::Post, "/v1/signout", std::nullopt},
                                   {api::Method::Post, "/v1/chat", chat_body}};
  for (const Case& c : calls) {
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>("forged"),
          std::optional<std::string>("")}) {
      auto reply = call(c.method, c.path, token, c.body);
      ASSERT_FALSE(reply) << c.path << " with " << token.value_or("(none)");
      EXPECT_EQ(reply.error().code, "signed_out") << c.path << " with " << token.value_or("(none)");
    }
  }
}

TEST_F(DevBackendTest, TheProgramTreatsAnUnknownTokenAsSignedOut) {
  sim().set_stored_token("forged");
  auto [events, error] = chat_from_page(framed("hello"));
  EXPECT_EQ(error.value("code", ""), "signed_out") << error.dump();
  EXPECT_TRUE(events.empty());

  auto account = api::get_account(app(), state());
  ASSERT_FALSE(account);
  EXPECT_EQ(account.error().code, "signed_out");
  EXPECT_EQ(sim().stored_token(), std::nullopt);  // the client cleared it
}

TEST_F(DevBackendTest, ChatWithoutAUserMessageIsInvalid) {
  auto start = call(api::Method::Post, "/v1/link/start?lang=en", std::nullopt);
  ASSERT_TRUE(start);
  const std::string poll = "/v1/link/poll?code=" + start->body.value("code", "");
  std::optional<std::string> token;
  for (int i = 0; i < 3 && !token; ++i) {
    auto reply = call(api::Method::Get, poll, std::nullopt);
    ASSERT_TRUE(reply);
    if (reply->body.contains("token")) token = reply->body["token"].get<std::string>();
  }
  ASSERT_TRUE(token);
  for (const std::string& body :
       {api::chat_request_body({}), api::chat_request_body({{"assistant", "hi"}}),
        std::string("not json")}) {
    auto reply = call(api::Method::Post, "/v1/chat", token, body);
    ASSERT_FALSE(reply) << body;
    EXPECT_EQ(reply.error().code, "invalid") << body;
  }
}

}  // namespace
}  // namespace quillbox::devbackend
