// Streamed chat speed against the loopback test server:
//   - Stream_Chat: 100,000 "data:" lines through chat() to a page channel (headless shell);
//     lines per second.
//   - Stream_ChatReader: the same stream through the same client and the chat line handler,
//     without the channel.
//   - Stream_MemchrSplit: the same stream through the same client, split by a bare memchr
//     line splitter that only counts lines; the ratio shows what the chat handling costs.
//   - Reader_InMemory and Memchr_InMemory: the same comparison without the network.
//   - Latency: one line at a time; from the server's write of a line's last byte to the
//     moment the page probe holds its channel message (median and p99, microseconds).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/chat_stream.h"
#include "api/http_client.h"
#include "api/testing.h"
#include "api/tests/chat_page_app.h"
#include "test_server.h"

namespace {

using namespace quillbox;
using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr size_t kLines = 100000;

std::string line(size_t i) {
  return R"(data: {"choices":[{"delta":{"content":"word)" + std::to_string(i % 1000) +
         R"( "}}]})"
         "\n";
}

const std::string& body() {
  static const std::string text = [] {
    std::string b;
    for (size_t i = 0; i < kLines; ++i) b += line(i);
    b += "data: [DONE]\n";
    return b;
  }();
  return text;
}

// The chat page's application, pointed at a test server.
struct Harness {
  test::TestServer server;
  api::testing::ScopedBackend backend{server.origin()};
  api::testing::ChatPageApp chat;
  ~Harness() { server.stop(); }
};

Harness& harness() {
  static Harness h;
  return h;
}

void Stream_Chat(benchmark::State& bench) {
  Harness& h = harness();
  h.server.on("POST", "/v1/chat", test::Reply(200).body(body()));
  for (auto _ : bench) {
    auto page = h.chat.desktop->page("chat").value();
    auto channel = page.channel();
    auto reply =
        page.invoke("chat", Json{{"messages", Json::array()}, {"onEvent", channel.reference()}});
    auto answer = reply.wait(60s);
    if (!answer || !answer->ok) bench.SkipWithError("chat failed");
    if (!channel.wait_for(kLines + 1, 60s)) bench.SkipWithError("messages missing");
    page.reload();  // drop the page's records before the next round
  }
  bench.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines * bench.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(Stream_Chat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void Stream_MemchrSplit(benchmark::State& bench) {
  Harness& h = harness();
  h.server.on("POST", "/v1/chat", test::Reply(200).body(body()));
  for (auto _ : bench) {
    api::ApiRequest request = api::api_request(api::Method::Post, "/v1/chat",
                                               "00112233445566778899aabbccddeeff", std::nullopt);
    request.set_json_body(R"({"messages":[]})");
    size_t lines = 0;
    std::string partial;
    api::Exchange x = api::perform(request, nullptr, [&](std::string_view chunk) {
      // The bare splitter: whole lines counted, the rest kept for the next chunk.
      while (!chunk.empty()) {
        const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
        if (!lf) {
          partial.append(chunk);
          break;
        }
        size_t len = static_cast<size_t>(static_cast<const char*>(lf) - chunk.data());
        partial.clear();
        ++lines;
        chunk.remove_prefix(len + 1);
      }
      return true;
    });
    if (x.end != api::Exchange::End::Complete || lines != kLines + 1) {
      bench.SkipWithError("stream failed");
    }
  }
  bench.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines * bench.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(Stream_MemchrSplit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The same stream through the same client and the chat line handler, without the channel.
void Stream_ChatReader(benchmark::State& bench) {
  Harness& h = harness();
  h.server.on("POST", "/v1/chat", test::Reply(200).body(body()));
  for (auto _ : bench) {
    api::ApiRequest request = api::api_request(api::Method::Post, "/v1/chat",
                                               "00112233445566778899aabbccddeeff", std::nullopt);
    request.set_json_body(R"({"messages":[]})");
    size_t events = 0;
    api::ChatEventSink sink = [&](const api::ChatEvent&) { ++events; };
    api::ChatStreamReader reader;
    api::StreamStatus status = api::StreamStatus::More;
    api::perform(request, nullptr, [&](std::string_view chunk) {
      status = reader.feed(chunk, sink);
      return status == api::StreamStatus::More;
    });
    if (status != api::StreamStatus::Done || events != kLines) bench.SkipWithError("stream failed");
  }
  bench.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines * bench.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(Stream_ChatReader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void Reader_InMemory(benchmark::State& bench) {
  const std::string& b = body();
  size_t events = 0;
  api::ChatEventSink sink = [&](const api::ChatEvent&) { ++events; };
  for (auto _ : bench) {
    api::ChatStreamReader reader;
    for (size_t at = 0; at < b.size(); at += 16384)
      reader.feed(std::string_view(b).substr(at, 16384), sink);
  }
  benchmark::DoNotOptimize(events);
  bench.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines * bench.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(Reader_InMemory)->Unit(benchmark::kMillisecond);

void Memchr_InMemory(benchmark::State& bench) {
  const std::string& b = body();
  for (auto _ : bench) {
    size_t lines = 0;
    const char* p = b.data();
    const char* end = p + b.size();
    while (const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(lf) + 1;
    }
    benchmark::DoNotOptimize(lines);
  }
  bench.counters["lines/s"] = benchmark::Counter(static_cast<double>(kLines * bench.iterations()),
                                                 benchmark::Counter::kIsRate);
}
BENCHMARK(Memchr_InMemory)->Unit(benchmark::kMillisecond);

void Latency(benchmark::State& bench) {
  constexpr size_t kPaced = 2000;
  Harness& h = harness();
  for (auto _ : bench) {
    auto page = h.chat.desktop->page("chat").value();
    auto channel = page.channel();
    std::vector<double> micros;
    micros.reserve(kPaced);
    // The handler writes one line, then waits until the page holds its message.
    h.server.on("POST", "/v1/chat", [&](const test::RecordedRequest&, test::Responder& out) {
      out.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      for (size_t i = 0; i < kPaced; ++i) {
        std::string l = line(i);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", l.size());
        if (!out.write(size + l + "\r\n")) return;
        auto sent = std::chrono::steady_clock::now();
        if (!channel.wait_for(i + 1, 5s)) return;
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - sent)
                .count());
      }
      out.write("0\r\n\r\n");
    });
    auto reply =
        page.invoke("chat", Json{{"messages", Json::array()}, {"onEvent", channel.reference()}});
    if (!reply.wait(60s) || micros.size() != kPaced) {
      bench.SkipWithError("latency run failed");
      break;
    }
    std::sort(micros.begin(), micros.end());
    bench.counters["median_us"] = micros[micros.size() / 2];
    bench.counters["p99_us"] = micros[micros.size() * 99 / 100];
    page.reload();
  }
}
BENCHMARK(Latency)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
