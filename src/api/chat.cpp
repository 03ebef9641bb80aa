#include "api/chat.h"

#include <chrono>
#include <string>
#include <utility>

#include "api/http_client.h"
#include "api/limits.h"
#include "common/json_read.h"

namespace quillbox::api {

using Json = nlohmann::json;

void send_chat_event(const shell::Channel& channel, const ChatEvent& event) {
  // Sent as text so that "type" stays before "text".
  (void)channel.send_text(chat_event_text(event));
}

uint64_t begin_chat(AppState& state) { return state.chat_generation.fetch_add(1) + 1; }

std::optional<ApiError> chat(AppState& state, uint64_t generation,
                             const std::vector<Message>& messages, const shell::Channel& channel) {
  const std::string device_id = get_device_id(state);
  const std::optional<std::string> token = get_account_token(state);

  ApiRequest request = api_request(Method::Post, "/v1/chat", device_id, token);
  request.set_json_body(chat_request_body(messages));
  // No total limit: an answer may stream for as long as the backend sends it. The reply head
  // must come within the JSON limit, and a failing reply's body is read within that limit
  // again from its head.
  request.time_limit.reset();
  request.head_time_limit = detail::json_time_limit();

  using Clock = std::chrono::steady_clock;
  bool success_status = false;
  bool superseded = false;
  std::string error_body;
  bool error_body_usable = true;
  Clock::time_point error_deadline = Clock::time_point::max();
  ChatStreamReader reader;
  StreamStatus status = StreamStatus::More;
  const ChatEventSink emit = [&](const ChatEvent& event) { send_chat_event(channel, event); };

  Exchange exchange = perform(
      request,
      [&](uint16_t code) {
        success_status = code >= 200 && code <= 299;
        if (!success_status) error_deadline = Clock::now() + detail::json_time_limit();
        return true;
      },
      [&](std::string_view chunk) {
        // A failing reply ends on a newer chat or stop_chat at its next chunk, like a stream.
        if (state.chat_generation.load() != generation) {
          superseded = true;
          return false;
        }
        if (success_status) {
          status = reader.feed(chunk, emit);
          return status == StreamStatus::More;
        }
        if (chunk.size() > detail::kMaxErrorBody - error_body.size() ||
            Clock::now() >= error_deadline) {
          error_body_usable = false;  // too long or too slow: an unusable error reply
          return false;
        }
        error_body.append(chunk);
        return true;
      },
      [&] { return success_status || Clock::now() < error_deadline; });

  if (!exchange.head_received) return offline_error();
  if (superseded) return std::nullopt;
  if (!success_status) {
    const bool read_whole = exchange.end == Exchange::End::Complete && error_body_usable;
    return read_api_error(ReceivedReply{
        exchange.status,
        read_whole ? std::optional<std::string>(std::move(error_body)) : std::nullopt});
  }
  switch (status) {
    case StreamStatus::Done:
      send_chat_event(channel, ChatEvent::done());
      return std::nullopt;
    case StreamStatus::Failed:
      return trouble_error();
    case StreamStatus::More:
      break;
  }
  if (exchange.end == Exchange::End::Complete) {
    // The body ended; a last line without a line feed is dropped unread.
    send_chat_event(channel, ChatEvent::done());
    return std::nullopt;
  }
  // The reply broke off: a stream that is no longer current ends quietly.
  if (state.chat_generation.load() != generation) return std::nullopt;
  return offline_error();
}

void start_chat_task(shell::Invoke invoke) {
  const Json& args = invoke.args();
  const Json missing;  // null
  auto member = [&](const char* key) -> const Json& {
    if (!args.is_object()) return missing;
    auto it = args.find(key);
    return it == args.end() ? missing : *it;
  };
  if (!args.is_object() || !args.contains("messages")) {
    invoke.reject_argument("messages", "missing field `messages`");
    return;
  }
  Result<std::vector<Message>> messages =
      read_messages(member("messages"), pointers_under(invoke.duplicate_members(), "/messages"));
  if (!messages) {
    invoke.reject_argument("messages", messages.error().message);
    return;
  }
  std::optional<shell::Channel> channel;
  if (member("onEvent").is_string()) channel = invoke.channel(member("onEvent"));
  if (!channel) {
    invoke.reject_argument("onEvent", "expected a channel reference \"__CHANNEL__:<id>\"");
    return;
  }
  std::shared_ptr<AppState> state = invoke.app().state<AppState>();
  if (!state) {
    invoke.reject(serialize_api_error(trouble_error()));
    return;
  }
  const uint64_t generation = begin_chat(*state);
  shell::App app = invoke.app();
  app.runtime().spawn([invoke = std::move(invoke), state = std::move(state), generation,
                       messages = std::move(messages).value(), channel = *std::move(channel)] {
    std::optional<ApiError> error = chat(*state, generation, messages, channel);
    if (error)
      invoke.reject(serialize_api_error(*error));
    else
      invoke.resolve(nullptr);
  });
}

}  // namespace quillbox::api
