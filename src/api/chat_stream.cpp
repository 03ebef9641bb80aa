/*
 * Turns a streamed chat body into page events. ChatStreamReader::feed cuts incoming chunks into
 * lines, handle_chat_line reads each line's data payload and calls the sink, and chat_event_text
 * writes the events as JSON text. Between calls the reader keeps only buffer_, start_, scanned_
 * and the status that finish records, which every later feed returns.
 */
#include "api/chat_stream.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "api/text.h"
#include "common/json_read.h"

namespace quillbox::api {

using Json = nlohmann::json;

std::string chat_event_text(const ChatEvent& event) {
  switch (event.type) {
    case ChatEvent::Type::Delta:
      // The text is built by hand because nlohmann::json would put "text" before "type". The
      // replace handler writes U+FFFD for bad bytes instead of throwing, and ensure_ascii false
      // keeps non-ASCII text unescaped.
      return R"({"type":"delta","text":)" +
             Json(event.text).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
    case ChatEvent::Type::Cut:
      return R"({"type":"cut"})";
    case ChatEvent::Type::Done:
      break;
  }
  return R"({"type":"done"})";
}

StreamStatus handle_chat_line(std::string_view line, const ChatEventSink& emit) {
  std::string decoded;
  std::string_view text = line;
  // A copy is made only for an ill-formed line; text then views decoded, which must live until the
  // line is handled.
  if (!is_valid_utf8(line)) {
    decoded = utf8_lossy(line);
    text = decoded;
  }
  text = trim_white_space(text);
  constexpr std::string_view kData = "data:";
  // substr on a shorter line gives a shorter view, not a throw, so lines such as "event: x" or ":"
  // just read on.
  if (text.substr(0, kData.size()) != kData) return StreamStatus::More;
  std::string_view rest = trim_white_space(text.substr(kData.size()));
  if (rest == "[DONE]") return StreamStatus::Done;

  // Text that is not JSON, or nests too deeply to be used, is skipped.
  std::optional<Json> parsed = read_json(rest);
  if (!parsed || !parsed->is_object()) return StreamStatus::More;
  const Json& value = *parsed;
  // An "error" key of any value, null included, fails the stream.
  if (value.contains("error")) return StreamStatus::Failed;

  auto choices = value.find("choices");
  if (choices == value.end() || !choices->is_array() || choices->empty()) {
    return StreamStatus::More;
  }
  const Json& first = (*choices)[0];
  if (!first.is_object()) return StreamStatus::More;
  if (auto delta = first.find("delta"); delta != first.end() && delta->is_object()) {
    if (auto content = delta->find("content"); content != delta->end() && content->is_string()) {
      const auto& piece = content->get_ref<const std::string&>();
      // Empty content emits nothing, which keeps a Delta's text non-empty.
      if (!piece.empty()) emit(ChatEvent::delta(piece));
    }
  }
  // One line can give both events, the Delta first.
  if (auto reason = first.find("finish_reason");
      reason != first.end() && reason->is_string() && *reason == "length") {
    emit(ChatEvent::cut());
  }
  return StreamStatus::More;
}

StreamStatus ChatStreamReader::finish(StreamStatus status) {
  status_ = status;
  buffer_.clear();
  // This frees the buffer's memory, and resetting both positions leaves pending() at 0.
  buffer_.shrink_to_fit();
  start_ = scanned_ = 0;
  return status;
}

StreamStatus ChatStreamReader::feed(std::string_view chunk, const ChatEventSink& emit) {
  if (status_ != StreamStatus::More) return status_;
  // With nothing held back, lines are handled straight from the chunk; only the last, partial
  // line is kept.
  if (pending() == 0) {
    buffer_.clear();
    start_ = scanned_ = 0;
    while (!chunk.empty()) {
      const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
      if (!lf) break;
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - chunk.data());
      // len excludes the line feed, so a line of exactly kMaxLine bytes is accepted.
      if (len > kMaxLine) return finish(StreamStatus::Failed);
      StreamStatus s = handle_chat_line(chunk.substr(0, len + 1), emit);
      if (s != StreamStatus::More) return finish(s);
      chunk.remove_prefix(len + 1);
    }
    if (chunk.size() > kMaxLine) return finish(StreamStatus::Failed);
    buffer_.assign(chunk);
    // The kept tail is known to hold no line feed, so the next search starts after it.
    scanned_ = chunk.size();
    return StreamStatus::More;
  }

  buffer_.append(chunk);
  for (;;) {
    // The search resumes after the bytes already scanned. With "data: a" held (7 bytes) and "bc\n"
    // appended, it starts at offset 7 and finds the line feed at 9.
    const char* from = buffer_.data() + start_ + scanned_;
    size_t left = buffer_.size() - start_ - scanned_;
    const void* lf = left ? std::memchr(from, '\n', left) : nullptr;
    if (!lf) {
      scanned_ = buffer_.size() - start_;
      if (scanned_ > kMaxLine) return finish(StreamStatus::Failed);
      break;
    }
    size_t end = static_cast<size_t>(static_cast<const char*>(lf) - buffer_.data());
    if (end - start_ > kMaxLine) return finish(StreamStatus::Failed);
    StreamStatus s =
        handle_chat_line(std::string_view(buffer_).substr(start_, end + 1 - start_), emit);
    if (s != StreamStatus::More) return finish(s);
    start_ = end + 1;
    scanned_ = 0;
  }
  if (start_ > 0) {
    // Consumed bytes are erased once per call rather than once per line.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return StreamStatus::More;
}

}  // namespace quillbox::api
