// The account commands and the device-link sign-in, against the loopback test server, with the
// runtime's sleeps on a manual clock.
#include "api/account.h"

#include "api/tests/api_fixture.h"

namespace quillbox::api::tests {
namespace {

// The start reply most tests use: "C1" becomes the poll's "code=C1" query and the url is the link
// expected to be opened.
const std::string kLinkReply = R"({"code":"C1","url":"https://example.test/link/C1"})";

// Adds poll-stepping helpers to ApiTest; the manual clock never moves unless a test advances it.
class AccountTest : public ApiTest {
 protected:
  // Moves the manual clock past the poll's next 2-second pause and waits until the poll has
  // made its request number `count` (counting requests to "/v1/link/poll").
  void next_poll(size_t count) {
    // The poll must already be asleep on the clock, so that the 2-second advance passes over that
    // pause.
    ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms)) << "the poll is not sleeping";
    clock_->advance(2s);
    ASSERT_TRUE(wait_for_polls(count)) << "poll request " << count << " did not come";
  }
  bool wait_for_polls(size_t count) {
    return server_.wait_until(
        [&](const std::vector<test::RecordedRequest>& requests) {
          size_t polls = 0;
          // Only poll requests count, so the start request does not satisfy a wait for the first
          // poll.
          for (const auto& r : requests) polls += r.path() == "/v1/link/poll";
          return polls >= count;
        },
        5000ms);
  }
  // Expects that no poll task is left: none sleeping on the clock (which never moves on by
  // itself) or running a request, and that `polls_so_far` polls were made in all.
  void expect_poll_ended(size_t polls_so_far) {
    // settle fails while any task still runs, including one blocked in a request.
    ASSERT_TRUE(settle()) << "a poll task still runs";
    EXPECT_EQ(clock_->sleepers(), 0u);
    EXPECT_EQ(requests_to("/v1/link/poll").size(), polls_so_far);
  }
};

// --- get_account ---------------------------------------------------------------------------

TEST_F(AccountTest, AccountReplyIsPassedOnUntouched) {
  // The unsorted keys and the extra member "x" show that the body reaches the caller as a JSON
  // value, compared at 414 regardless of key order.
  server_.on("GET", "/v1/me", Reply::json(200, R"({"email":"a@b.c","accounts":true,"x":[1]})"));
  sim().set_stored_token("tok");
  auto reply = get_account(app(), state());
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply.value(), Json::parse(R"({"accounts":true,"email":"a@b.c","x":[1]})"));
  auto requests = requests_to("/v1/me");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].header("X-Quillbox-Device"), kDeviceId);
}

TEST_F(AccountTest, AccountReplyThatIsNotJsonIsNull) {
  // A 2xx body that is not JSON is a successful null reply, not an error.
  server_.on("GET", "/v1/me", Reply(200).body("<html>"));
  auto reply = get_account(app(), state());
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply.value().is_null());
}

TEST_F(AccountTest, SignedOutWithAStoredTokenClearsIt) {
  // The body has no "message", so the serialized error carries the default trouble message next to
  // the backend's code.
  server_.on("GET", "/v1/me", Reply::json(401, R"({"error":{"code":"signed_out"}})"));
  sim().set_stored_token("tok");
  auto reply = get_account(app(), state());
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      serialize_api_error(reply.error()).dump(),
      R"({"code":"signed_out","message":"Quillbox is having trouble right now. Please try again in a moment."})");
  // Both the stored token and the in-memory token are cleared, and the page is told through
  // "account-changed".
  EXPECT_EQ(sim().stored_token(), std::nullopt);
  EXPECT_EQ(get_account_token(state()), std::nullopt);
  EXPECT_TRUE(page().wait_event("account-changed"));
}

TEST_F(AccountTest, SignedOutWithoutATokenChangesNothing) {
  server_.on("GET", "/v1/me", Reply::json(401, R"({"error":{"code":"signed_out"}})"));
  auto reply = get_account(app(), state());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().code, "signed_out");
  auto requests = requests_to("/v1/me");
  ASSERT_EQ(requests.size(), 1u);
  // Without a stored token no Authorization header is sent at all.
  EXPECT_FALSE(requests[0].header("Authorization"));
  // Settling first lets any late event arrive, so the 0 ms check that follows means none was sent.
  ASSERT_TRUE(settle());
  EXPECT_FALSE(page().wait_event("account-changed", 0ms));
}

TEST_F(AccountTest, OtherErrorsKeepTheToken) {
  sim().set_stored_token("tok");
  // Both the message and the code of a 500 pass through unchanged.
  server_.on("GET", "/v1/me", Reply::json(500, R"({"error":{"code":"upstream","message":"M"}})"));
  auto reply = get_account(app(), state());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), (ApiError{"M", "upstream"}));
  server_.stop();  // now the backend cannot be reached at all
  // An unreachable backend gives the offline error, and neither this error nor the 500 touches the
  // token.
  EXPECT_EQ(get_account(app(), state()).error(), offline_error());
  EXPECT_EQ(sim().stored_token(), "tok");
}

// --- start_sign_in -------------------------------------------------------------------------

TEST(SignInLanguage, KeepsDashDigitsAndAsciiLetters) {
  // No language gives "en"; the underscore is dropped from "pt_BR".
  EXPECT_EQ(sign_in_language(std::nullopt), "en");
  EXPECT_EQ(sign_in_language(std::string("zh-Hant")), "zh-Hant");
  EXPECT_EQ(sign_in_language(std::string("pt_BR")), "ptBR");
  // An empty language stays empty rather than falling back to "en".
  EXPECT_EQ(sign_in_language(std::string("")), "");
  // Non-ASCII bytes and the characters "&", "=", "#", " ", "?" and "/" are all dropped, leaving
  // "dx12", so the value cannot change the query's shape.
  EXPECT_EQ(sign_in_language(std::string("d\xC3\xA9&x=1#2 ?/")), "dx12");
}

TEST_F(AccountTest, StartAsksForALinkOpensItAndPolls) {
  server_.on("POST", "/v1/link/start", Reply::json(200, kLinkReply));
  server_.on("GET", "/v1/link/poll", Reply(202));
  // Each start raises the sign-in generation by one; older polls compare against it.
  const uint64_t before = state().sign_in_generation.load();
  EXPECT_EQ(start_sign_in(app(), state(), std::string("pt_BR")), std::nullopt);
  EXPECT_EQ(state().sign_in_generation.load(), before + 1);

  auto starts = requests_to("/v1/link/start");
  ASSERT_EQ(starts.size(), 1u);
  // The language travels as the "lang" query; the start has no Authorization header and an empty
  // body.
  EXPECT_EQ(starts[0].target, "/v1/link/start?lang=ptBR");
  EXPECT_FALSE(starts[0].header("Authorization"));
  EXPECT_EQ(starts[0].body, "");
  // The link is opened by a separate task, so the test waits for it.
  ASSERT_TRUE(wait_opened(1));
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.test/link/C1"});

  next_poll(1);
  auto polls = requests_to("/v1/link/poll");
  EXPECT_EQ(polls[0].target, "/v1/link/poll?code=C1");
  EXPECT_EQ(polls[0].header("X-Quillbox-Device"), kDeviceId);
  EXPECT_FALSE(polls[0].header("Authorization"));
}

// A code that is not text, a missing url, an array and a non-JSON body all give the trouble error.
TEST_F(AccountTest, StartReplyWithoutTextCodeAndUrlIsTrouble) {
  const char* bodies[] = {R"({"code":5,"url":"https://x.test"})", R"({"code":"C"})",
                          R"(["C","https://x.test"])", "not json"};
  for (const char* body : bodies) {
    server_.enqueue("POST", "/v1/link/start", Reply(200).body(body));
    EXPECT_EQ(start_sign_in(app(), state(), std::nullopt), trouble_error()) << body;
  }
  // A poll would sleep on the clock, which does not move: the runtime settles only without one.
  EXPECT_TRUE(settle()) << "a poll was started";
  EXPECT_EQ(clock_->sleepers(), 0u);
  EXPECT_TRUE(opened().empty());
}

TEST_F(AccountTest, StartErrorIsPassedOnAndStillEndsAnEarlierSignIn) {
  server_.on("GET", "/v1/link/poll", Reply::json(410, R"({"error":{"code":"link_expired"}})"));
  // The first start succeeds and its poll goes to sleep before the second start.
  server_.enqueue("POST", "/v1/link/start", Reply::json(200, kLinkReply));
  ASSERT_EQ(start_sign_in(app(), state(), std::nullopt), std::nullopt);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
  server_.enqueue("POST", "/v1/link/start", Reply::json(503, R"({"error":{"code":"busy"}})"));
  // The second start fails with "busy" but has still raised the generation, so the sleeping first
  // poll finds itself replaced.
  EXPECT_EQ(start_sign_in(app(), state(), std::nullopt)->code, "busy");
  clock_->advance(2s);
  // The first poll found its sign-in replaced: no request, no event, although its link is gone.
  expect_poll_ended(0);
  EXPECT_FALSE(page().wait_event("sign-in-failed", 0ms));
}

// A file URL and an upper-case "HTTPS" scheme are both left unopened; only the lower-case http
// link is opened.
TEST_F(AccountTest, OnlyWebLinksAreOpened) {
  server_.enqueue("POST", "/v1/link/start",
                  Reply::json(200, R"({"code":"C1","url":"file:///etc/passwd"})"));
  server_.enqueue("POST", "/v1/link/start",
                  Reply::json(200, R"({"code":"C2","url":"HTTPS://upper.test"})"));
  server_.enqueue("POST", "/v1/link/start",
                  Reply::json(200, R"({"code":"C3","url":"http://plain.test/x"})"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(start_sign_in(app(), state(), std::nullopt), std::nullopt);
  // Each opener was started before its start_sign_in returned.
  ASSERT_TRUE(wait_openers_ended());
  EXPECT_EQ(opened(), std::vector<std::string>{"http://plain.test/x"});
}

// --- poll_sign_in --------------------------------------------------------------------------

TEST_F(AccountTest, TenWaitsThenATokenSignsIn) {
  server_.on("POST", "/v1/link/start", Reply::json(200, kLinkReply));
  // The ten queued 202 replies are used up before the standing token reply, so the eleventh poll
  // is the first to see the token.
  for (int i = 0; i < 10; ++i) server_.enqueue("GET", "/v1/link/poll", Reply(202));
  server_.on("GET", "/v1/link/poll", Reply::json(200, R"({"token":"tok-new"})"));
  ASSERT_EQ(start_sign_in(app(), state(), std::string("en")), std::nullopt);
  for (size_t i = 1; i <= 11; ++i) next_poll(i);
  ASSERT_TRUE(page().wait_event("account-changed"));
  EXPECT_EQ(sim().stored_token(), "tok-new");
  EXPECT_EQ(get_account_token(state()), "tok-new");
  // Signing in shows and focuses the chat window.
  ASSERT_TRUE(desktop_wait([&] { return chat_window()->visible && chat_window()->focused; }));
  EXPECT_EQ(chat_window()->center_count, 0);  // shown where it was, not centred
  expect_poll_ended(11);
  // Signing in sends no "show-view" event.
  EXPECT_FALSE(page().wait_event("show-view", 0ms));
}

TEST_F(AccountTest, WaitsOnEmptySuccessAndOnA202WithAToken) {
  server_.on("POST", "/v1/link/start", Reply::json(200, kLinkReply));
  // An empty 200, a 202 that carries a token, a non-text token and a non-JSON body each keep the
  // poll waiting; the fifth reply, a 201 with a text token, signs in.
  server_.enqueue("GET", "/v1/link/poll", Reply::json(200, "{}"));
  server_.enqueue("GET", "/v1/link/poll", Reply::json(202, R"({"token":"early"})"));
  server_.enqueue("GET", "/v1/link/poll", Reply::json(200, R"({"token":5})"));
  server_.enqueue("GET", "/v1/link/poll", Reply(200).body("garbage"));
  server_.on("GET", "/v1/link/poll", Reply::json(201, R"({"token":""})"));
  ASSERT_EQ(start_sign_in(app(), state(), std::nullopt), std::nullopt);
  for (size_t i = 1; i <= 5; ++i) next_poll(i);
  ASSERT_TRUE(page().wait_event("account-changed"));
  EXPECT_EQ(sim().stored_token(), "");  // the empty text is a token too
  expect_poll_ended(5);
}

TEST_F(AccountTest, ExpiredLinkFailsOnce) {
  server_.on("POST", "/v1/link/start", Reply::json(200, kLinkReply));
  // The 410 ends the poll with a single "sign-in-failed" event and stores no token.
  server_.on("GET", "/v1/link/poll", Reply::json(410, R"({"error":{"code":"link_expired"}})"));
  ASSERT_EQ(start_sign_in(app(), state(), std::nullopt), std::nullopt);
  next_poll(1);
  ASSERT_TRUE(page().wait_event("sign-in-failed"));
  expect_poll_ended(1);
  EXPECT_FALSE(page().wait_event("sign-in-failed", 0ms));
  EXPECT_EQ(sim().stored_token(), std::nullopt);
}

TEST_F(AccountTest, CancelWhileSleepingEndsQuietly) {
  server_.on("POST", "/v1/link/start", Reply::json(200, kLinkReply));
  server_.on("GET", "/v1/link/poll", Reply(202));
  ASSERT_EQ(start_sign_in(app(), state(), std::nullopt), std::nullopt);
  next_poll(1);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
  // The bump happens while the poll sleeps; once the clock moves, the poll ends with no further
  // request and no event.
  state().sign_in_generation.fetch_add(1);  // what cancel_sign_in does
  clock_->advance(2s);
  expect_poll_ended(1);
  EXPECT_FALSE(page().wait_event("sign-in-failed", 0ms));
}

TEST_F(AccountTest, SecondStartSupersedesTheFirst) {
  server_.enqueue("POST", "/v1/link/start", Reply::json(200, kLinkReply));
  server_.enqueue("POST", "/v1/link/start",
                  Reply::json(200, R"({"code":"C2","url":"https://example.test/link/C2"})"));
  // The routes differ by their code query, so each sign-in's poll gets its own reply.
  server_.on("GET", "/v1/link/poll?code=C1",
             Reply::json(410, R"({"error":{"code":"link_expired"}})"));
  server_.on("GET", "/v1/link/poll?code=C2", Reply(202));
  ASSERT_EQ(start_sign_in(app(), state(), std::nullopt), std::nullopt);
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
  ASSERT_EQ(start_sign_in(app(), state(), std::nullopt), std::nullopt);
  // Both sign-ins' polls are asleep at once before the clock moves.
  ASSERT_TRUE(clock_->wait_for_sleepers(2, 5000ms));
  clock_->advance(2s);
  ASSERT_TRUE(wait_for_polls(1));
  // Only the second poll goes on: it sleeps again, and the first one's task has ended.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
  ASSERT_TRUE(settle(1));
  EXPECT_EQ(clock_->sleepers(), 1u);
  auto polls = requests_to("/v1/link/poll");
  ASSERT_EQ(polls.size(), 1u);
  // The one poll made is C2's; C1's task ended without asking, so its 410 route was never hit.
  EXPECT_EQ(polls[0].target, "/v1/link/poll?code=C2");
  EXPECT_FALSE(page().wait_event("sign-in-failed", 0ms));
}

TEST_F(AccountTest, OfflinePollsFailAfterNineHundredSeconds) {
  // The start's connection is not kept: a request on a kept connection that the server closes
  // unanswered is sent once more on a new one, which would count one poll twice here.
  server_.on("POST", "/v1/link/start", Reply::json(200, kLinkReply).header("Connection", "close"));
  // Every poll fails to get a reply head, which counts as offline.
  server_.on("GET", "/v1/link/poll", Reply::raw(""));  // closes at once: no reply head
  ASSERT_EQ(start_sign_in(app(), state(), std::nullopt), std::nullopt);
  // Passes start at 0, 2, …, 898 seconds: 450 requests, then the limit.
  for (size_t i = 1; i <= 449; ++i) next_poll(i);
  // Back asleep after its 449th request: that pass went on without failing.
  ASSERT_TRUE(clock_->wait_for_sleepers(1, 5000ms));
  ASSERT_TRUE(settle(1));
  // Offline polls raise no event before the limit.
  EXPECT_FALSE(page().wait_event("sign-in-failed", 0ms));
  next_poll(450);
  // After its 450th request the poll gives up with "sign-in-failed".
  ASSERT_TRUE(page().wait_event("sign-in-failed"));
  expect_poll_ended(450);
}

// --- sign_out ------------------------------------------------------------------------------

TEST_F(AccountTest, SignOutTellsTheBackendAndClearsTheToken) {
  server_.on("POST", "/v1/signout", Reply::json(200, "{}"));
  sim().set_stored_token("tok");
  sign_out(app(), state());
  auto requests = requests_to("/v1/signout");
  ASSERT_EQ(requests.size(), 1u);
  // The sign-out carries the stored token as a bearer token and has an empty body.
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests[0].body, "");
  EXPECT_EQ(sim().stored_token(), std::nullopt);
  EXPECT_TRUE(page().wait_event("account-changed"));
}

// With no token there is nothing to tell the backend, but the page still hears "account-changed".
TEST_F(AccountTest, SignOutWithoutATokenSendsNothing) {
  sign_out(app(), state());
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_TRUE(page().wait_event("account-changed"));
}

TEST_F(AccountTest, SignOutAgainstASilentBackendStillClearsTheToken) {
  server_.on("POST", "/v1/signout", Reply::never());
  sim().set_stored_token("tok");
  auto start = std::chrono::steady_clock::now();
  sign_out(app(), state());
  // sign_out blocks for at least the sign-out limit, which the fixture shortens here, and clears
  // the token anyway.
  EXPECT_GE(std::chrono::steady_clock::now() - start, limits().sign_out);
  EXPECT_EQ(sim().stored_token(), std::nullopt);
  EXPECT_TRUE(page().wait_event("account-changed"));
}

TEST_F(AccountTest, SignOutErrorsAreIgnored) {
  // The backend's 500 does not keep the token, and the sign-out is sent only once.
  server_.on("POST", "/v1/signout", Reply::json(500, R"({"error":{"code":"x"}})"));
  sim().set_stored_token("tok");
  sign_out(app(), state());
  EXPECT_EQ(sim().stored_token(), std::nullopt);
  EXPECT_EQ(requests_to("/v1/signout").size(), 1u);
}

}  // namespace
}  // namespace quillbox::api::tests
