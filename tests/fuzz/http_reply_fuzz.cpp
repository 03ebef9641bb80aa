// Fuzzes the backend client with raw HTTP replies: a loopback server answers every request with
// the input's bytes, exactly, and closes the connection. The first byte picks the reader:
// send_json (the account and sign-in calls), the streamed chat reader on a perform, or the
// sign-out's stop at the reply head. Properties: nothing crashes or leaks; send_json answers a
// 2xx response or an error with a code and a message; a reply without a status line is offline.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "api/chat_stream.h"
#include "api/http_client.h"
#include "api/testing.h"
#include "test_server.h"

namespace {

using namespace std::chrono_literals;
namespace api = quillbox::api;

struct Backend {
  std::mutex mu;
  std::string reply;
  quillbox::test::TestServer server;
  api::testing::ScopedBackend scoped{server.origin(), {.json = 2000ms, .sign_out = 2000ms}};

  Backend() {
    server.set_default(
        [this](const quillbox::test::RecordedRequest&, quillbox::test::Responder& out) {
          std::string bytes;
          {
            std::lock_guard lock(mu);
            bytes = reply;
          }
          out.close();
          out.write(bytes);
        });
  }
};

Backend& backend() {
  static Backend* b = new Backend;  // lives as long as the process
  return *b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Backend& b = backend();
  const uint8_t mode = data[0] % 3;
  {
    std::lock_guard lock(b.mu);
    b.reply.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  const bool has_status_line = b.reply.find("HTTP/") != std::string::npos;
  if (mode == 0) {
    api::ApiResult<api::ApiResponse> r =
        api::send_json(api::api_request(api::Method::Get, "/v1/me", "d", std::string("t")));
    if (r) {
      if (r->status < 200 || r->status > 299) std::abort();
    } else if (r.error().code.empty() || r.error().message.empty()) {
      std::abort();
    }
    if (!has_status_line && (r.ok() || r.error().code != api::OFFLINE_CODE)) std::abort();
  } else if (mode == 1) {
    api::ApiRequest request = api::api_request(api::Method::Post, "/v1/chat", "d", std::nullopt);
    request.set_json_body(R"({"messages":[]})");
    request.time_limit = 2000ms;
    api::ChatStreamReader reader;
    const api::ChatEventSink sink = [](const api::ChatEvent& e) {
      if (e.type == api::ChatEvent::Type::Delta && e.text.empty()) std::abort();
    };
    (void)api::perform(
        request, [](uint16_t) { return true; },
        [&](std::string_view chunk) {
          return reader.feed(chunk, sink) == api::StreamStatus::More;
        });
    if (reader.pending() > api::ChatStreamReader::kMaxLine) std::abort();
  } else {
    api::ApiRequest request = api::api_request(api::Method::Post, "/v1/signout", "d", "t");
    request.time_limit = 2000ms;
    api::Exchange e = api::perform(
        request, [](uint16_t) { return false; }, nullptr);
    if (e.head_received && e.status < 200 && e.status != 0) std::abort();
  }
  return 0;
}
