/*
 * Carries the account commands over the HTTP client: each builds a request from the stored device
 * id and, where the call needs it, the token, then reads the reply as JSON. A sign-in is split in
 * two. start_sign_in runs on the command's task. poll_sign_in is spawned on the runtime with its
 * own copies of the app handle, device id and link code, so it outlives the command. The two share
 * only AppState's sign_in_generation and the stored token.
 */
#include "api/account.h"

#include <chrono>
#include <utility>

#include "api/http_client.h"
#include "api/limits.h"

namespace quillbox::api {

using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// With a 2-second pause, one sign-in sends at most about 450 polls; it sends fewer when requests
// are slow, since the limit is measured from the poll's start on the runtime clock.
constexpr auto kPollPause = 2s;
constexpr auto kPollLimit = 900s;

// The sign-in page is handed to the system only when it is a web page; a backend that sent
// any other kind of address (a file, a custom scheme) does not get it opened.
bool is_web_link(const std::string& url) {
  return url.rfind("https://", 0) == 0 || url.rfind("http://", 0) == 0;
}

}  // namespace

ApiResult<Json> get_account(const shell::App& app, AppState& state) {
  std::optional<std::string> token = get_account_token(state);
  std::string device_id = get_device_id(state);
  ApiResult<ApiResponse> reply = send_json(api_request(Method::Get, "/v1/me", device_id, token));
  if (reply) return std::move(reply).value().body;
  // The token is cleared only when one was sent, so a user already signed out gets no extra
  // "account-changed".
  if (reply.error().code == "signed_out" && token) set_account_token(app, state, std::nullopt);
  return reply.error();
}

std::string sign_in_language(const std::optional<std::string>& lang) {
  if (!lang) return "en";
  std::string kept;
  for (char c : *lang) {
    // Every other byte is dropped: "de-AT" stays as it is, " fr " gives "fr", and "_" gives an
    // empty value that is still sent as "lang=".
    if (c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      kept.push_back(c);
    }
  }
  return kept;
}

std::optional<ApiError> start_sign_in(const shell::App& app, AppState& state,
                                      const std::optional<std::string>& lang) {
  // fetch_add returns the value before the increment, so adding one gives the value now stored:
  // from 4 the store becomes 5, and this sign-in holds 5.
  const uint64_t generation = state.sign_in_generation.fetch_add(1) + 1;
  std::string device_id = get_device_id(state);
  ApiResult<ApiResponse> reply = send_json(
      api_request(Method::Post, "/v1/link/start?lang=" + encode_query_value(sign_in_language(lang)),
                  device_id, std::nullopt));
  if (!reply) return reply.error();
  const Json& body = reply->body;
  // The shape is checked first because get<std::string> throws on a value that is not a string.
  if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
      !body.contains("url") || !body["url"].is_string()) {
    return trouble_error();
  }
  std::string code = body["code"].get<std::string>();
  std::string url = body["url"].get<std::string>();
  // A browser that fails to open does not fail the command; the poll still starts.
  if (is_web_link(url)) (void)app.opener().open_url(url);
  app.runtime().spawn(
      [app, generation, device_id = std::move(device_id), code = std::move(code)]() mutable {
        poll_sign_in(std::move(app), generation, std::move(device_id), std::move(code));
      });
  return std::nullopt;
}

void poll_sign_in(shell::App app, uint64_t generation, std::string device_id, std::string code) {
  std::shared_ptr<AppState> state = app.state<AppState>();
  if (!state) return;
  shell::Runtime& runtime = app.runtime();
  const auto start = runtime.now();
  for (;;) {
    if (runtime.now() - start >= kPollLimit) break;
    if (!runtime.sleep(kPollPause)) return;  // the runtime is shutting down
    // The check comes after the pause and before the request, so a cancelled sign-in sends no
    // further poll.
    if (state->sign_in_generation.load() != generation) return;
    ApiResult<ApiResponse> reply = send_json(api_request(
        Method::Get, "/v1/link/poll?code=" + encode_query_value(code), device_id, std::nullopt));
    if (reply) {
      if (reply->status == 202) continue;
      const Json& body = reply->body;
      if (body.is_object() && body.contains("token") && body["token"].is_string()) {
        set_account_token(app, *state, body["token"].get<std::string>());
        if (std::optional<shell::Window> chat = app.get_window("chat")) {
          (void)chat->show();
          (void)chat->set_focus();
        }
        return;
      }
      // A 2xx reply that lacks a text "token" keeps waiting, like 202.
      continue;
    }
    if (reply.error().code == OFFLINE_CODE) continue;
    break;
  }
  // This is reached on the time limit or on an error other than offline; the generation check
  // keeps a superseded poll silent.
  if (state->sign_in_generation.load() == generation) (void)app.emit("sign-in-failed", nullptr);
}

void sign_out(const shell::App& app, AppState& state) {
  if (std::optional<std::string> token = get_account_token(state)) {
    ApiRequest request = api_request(Method::Post, "/v1/signout", get_device_id(state), token);
    // The head sink returns false, so the transfer ends as soon as the reply head arrives.
    request.time_limit = detail::sign_out_time_limit();
    // Wait for the reply head, then stop: nothing in the reply is used.
    (void)perform(
        request, [](uint16_t) { return false; }, nullptr);
  }
  // This runs whether or not the backend was told, so the token is always cleared.
  set_account_token(app, state, std::nullopt);
}

}  // namespace quillbox::api
