// Reading a streamed chat answer: the line buffer of one stream and the handling of each line.
//
// The body of a 2xx reply to "/v1/chat" is text lines; those that carry data begin "data:" and
// are followed by JSON (or "[DONE]"). ChatStreamReader takes the body chunk by chunk as it
// arrives, splits it on the line-feed byte (so a character split across chunks is read whole),
// and hands every complete line to handle_chat_line, which sends Delta and Cut events.
// Network, generations and the Done at the end of the body are the caller's (chat.h).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "api/limits.h"

namespace quillbox::api {

// One message on the page's channel.
struct ChatEvent {
  enum class Type { Delta, Cut, Done };
  Type type = Type::Done;
  std::string text;  // Delta only: never empty

  static ChatEvent delta(std::string text) { return {Type::Delta, std::move(text)}; }
  static ChatEvent cut() { return {Type::Cut, {}}; }
  static ChatEvent done() { return {Type::Done, {}}; }
  bool operator==(const ChatEvent&) const = default;
};

// The event's compact JSON text with "type" first: {"type":"delta","text":"Hi"},
// {"type":"cut"}, {"type":"done"}.
std::string chat_event_text(const ChatEvent& event);

// What the stream does after a line or a chunk.
enum class StreamStatus {
  More,    // keep reading
  Done,    // "[DONE]" was read: send Done and stop reading
  Failed,  // the backend reported an error in the stream, or a line was too long: trouble
};

using ChatEventSink = std::function<void(const ChatEvent&)>;

// Handles one line (its bytes, line feed included or not): decoded as UTF-8 with U+FFFD for
// ill-formed bytes, trimmed of white space; only "data:" lines count. Sends Delta for a
// non-empty first-choice delta content and then Cut for the finish reason "length".
StreamStatus handle_chat_line(std::string_view line, const ChatEventSink& emit);

class ChatStreamReader {
 public:
  // The longest line accepted, line feed not counted. A longer line fails the stream (trouble)
  // rather than letting the buffer grow without end.
  static constexpr size_t kMaxLine = detail::kMaxChatLine;

  // Appends the chunk and handles every line it completes, in order. Once a call has answered
  // Done or Failed, later calls answer the same and read nothing.
  StreamStatus feed(std::string_view chunk, const ChatEventSink& emit);

  // Bytes held that do not yet form a line.
  size_t pending() const { return buffer_.size() - start_; }

 private:
  StreamStatus finish(StreamStatus status);

  std::string buffer_;
  size_t start_ = 0;    // first byte not consumed as a line
  size_t scanned_ = 0;  // bytes after start_ already known to hold no line feed
  StreamStatus status_ = StreamStatus::More;
};

}  // namespace quillbox::api
