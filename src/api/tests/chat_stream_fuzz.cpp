// Fuzzes the chat line handler with arbitrary bytes split at arbitrary points. Properties: the
// events and the end state do not depend on where the body was split into chunks; every Delta
// carries non-empty, well-formed UTF-8; nothing follows Done or a failure.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/chat_stream.h"
#include "api/text.h"

namespace {

using quillbox::api::ChatEvent;
using quillbox::api::ChatStreamReader;
using quillbox::api::StreamStatus;

struct Outcome {
  std::vector<ChatEvent> events;
  StreamStatus status = StreamStatus::More;
};

Outcome run(const std::string& body, const std::vector<size_t>& cuts) {
  Outcome out;
  ChatStreamReader reader;
  quillbox::api::ChatEventSink sink = [&](const ChatEvent& e) {
    if (out.status != StreamStatus::More) std::abort();  // an event after the end
    out.events.push_back(e);
  };
  size_t at = 0;
  for (size_t cut : cuts) {
    size_t len = std::min(cut, body.size() - at);
    StreamStatus s = reader.feed(std::string_view(body).substr(at, len), sink);
    if (out.status != StreamStatus::More && s != out.status) std::abort();  // not sticky
    out.status = s;
    at += len;
  }
  StreamStatus s = reader.feed(std::string_view(body).substr(at), sink);
  if (out.status != StreamStatus::More && s != out.status) std::abort();
  out.status = s;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<size_t> cuts(provider.ConsumeIntegralInRange<size_t>(0, 16));
  for (size_t& cut : cuts) cut = provider.ConsumeIntegralInRange<size_t>(0, 64);
  const std::string body = provider.ConsumeRemainingBytesAsString();

  const Outcome whole = run(body, {});
  const Outcome split = run(body, cuts);
  if (whole.status != split.status || !(whole.events == split.events)) std::abort();
  for (const ChatEvent& e : whole.events) {
    if (e.type == ChatEvent::Type::Done) std::abort();  // Done is the caller's
    if (e.type == ChatEvent::Type::Delta &&
        (e.text.empty() || !quillbox::api::is_valid_utf8(e.text))) {
      std::abort();
    }
    if (e.type == ChatEvent::Type::Cut && !e.text.empty()) std::abort();
  }
  return 0;
}
