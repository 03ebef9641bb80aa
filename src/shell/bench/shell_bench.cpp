// Latency of the page bridge and of main-thread dispatch through the headless backend.
// Each benchmark measures every iteration and reports the median and the 99th percentile
// (microseconds) as counters beside Google Benchmark's mean.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "shell/headless/headless.h"

namespace quillbox::shell {
namespace {

using Clock = std::chrono::steady_clock;

// Sorts the samples and picks index q·n, clamped to n−1. With 200 samples p50 is index 100 and p99
// is index 198; with one sample every counter is that sample. No samples leaves the counters
// unset.
void report(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) {
    return micros[std::min(micros.size() - 1,
                           static_cast<size_t>(q * static_cast<double>(micros.size())))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

std::unique_ptr<headless::TestApp> start_app(const std::shared_ptr<headless::Desktop>& desktop) {
  Builder b(desktop->backend());
  // Answers only "ping", echoing its arguments as the result; any other command makes the handler
  // return false without answering.
  b.command_handler([](Invoke call) {
     if (call.command() != "ping") return false;
     call.resolve(call.args());
     return true;
   }).setup([](App app) -> Result<void> {
    WindowConfig chat;
    chat.label = "chat";
    chat.url = "chat.html";
    // The window is hidden; the benchmarks reach its page through the headless desktop without
    // showing it.
    chat.visible = false;
    auto w = app.create_window(chat);
    if (!w) return w.error();
    return ok();
  });
  auto running = headless::TestApp::start(desktop, std::move(b), headless::test_context());
  // A failed start gives nullptr, which each benchmark turns into a skip.
  if (!running) return nullptr;
  return std::move(*running);
}

// Page probe → JSON message → main thread → command handler → reply → page probe.
void BM_InvokeRoundTrip(benchmark::State& state) {
  auto desktop = headless::Desktop::create();
  auto app = start_app(desktop);
  if (!app) {
    state.SkipWithError("app did not start");
    return;
  }
  auto page = *desktop->page("chat");
  const Json args = {{"text", "Fix grammar"}, {"n", 1}};
  std::vector<double> micros;
  // Reserving 65536 samples keeps reallocation out of most runs of the loop, which Google
  // Benchmark times as a whole for its mean.
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Only the invoke and its wait fall between t0 and t1, so the sample excludes the bookkeeping
    // below.
    auto reply = page.invoke("ping", args).wait();
    const auto t1 = Clock::now();
    // A missing reply or a rejected call stops the run, keeping the samples gathered so far.
    if (!reply || !reply->ok) {
      state.SkipWithError("no reply");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report(state, micros);
}
// Real time is measured because the work is done on the main thread, not on the benchmark's
// thread.
BENCHMARK(BM_InvokeRoundTrip)->UseRealTime();

// run_on_main_thread from a thread that is not the main thread.
void BM_MainThreadDispatch(benchmark::State& state) {
  auto desktop = headless::Desktop::create();
  auto app = start_app(desktop);
  if (!app) {
    state.SkipWithError("app did not start");
    return;
  }
  App a = app->app();
  int counter = 0;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // Times the call itself from the benchmark thread; the counter is changed only by the posted
    // work.
    Result<void> r = a.run_on_main_thread([&] { ++counter; });
    const auto t1 = Clock::now();
    if (!r) {
      state.SkipWithError("dispatch failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // Keeps the counter, and with it the posted lambda's work, from being optimised away.
  benchmark::DoNotOptimize(counter);
  report(state, micros);
}
BENCHMARK(BM_MainThreadDispatch)->UseRealTime();

// A channel message from a task until the page has it (in order).
void BM_ChannelMessage(benchmark::State& state) {
  auto desktop = headless::Desktop::create();
  Builder b(desktop->backend());
  std::optional<Channel> channel;
  // Handles every command: it keeps the channel named by "onEvent", replacing any earlier one, and
  // resolves with null.
  b.command_handler([&](Invoke call) {
     channel = call.channel(call.args()["onEvent"]);
     return call.resolve(nullptr);
   }).setup([](App app) -> Result<void> {
    WindowConfig chat;
    chat.label = "chat";
    auto w = app.create_window(chat);
    if (!w) return w.error();
    return ok();
  });
  auto running = headless::TestApp::start(desktop, std::move(b), headless::test_context());
  if (!running) {
    state.SkipWithError("app did not start");
    return;
  }
  auto page = *desktop->page("chat");
  auto ch = page.channel();
  // Either a failed invoke or an unusable channel reference skips the benchmark before timing
  // begins.
  if (!page.invoke("chat", {{"onEvent", ch.reference()}}).wait() || !channel) {
    state.SkipWithError("no channel");
    return;
  }
  size_t sent = 0;
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    channel->send({{"type", "delta"}, {"text", "word "}});
    // The count is cumulative, so each wait lasts until the page holds every message sent so far,
    // which also checks their order.
    ch.wait_for(++sent);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  report(state, micros);
}
BENCHMARK(BM_ChannelMessage)->UseRealTime();

}  // namespace
}  // namespace quillbox::shell

BENCHMARK_MAIN();
