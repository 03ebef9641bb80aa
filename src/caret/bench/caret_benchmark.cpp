// CPU time of one caret pass and the time from a trigger to "assistant-open".
//
// The pass: the simulated editor shows a 10,000-character paragraph wrapped over 100 lines with
// the caret in its middle and no text markers, so every pass finds the line end by bisecting the
// characters. The caret does not move, so after the first pass the bubble is left alone. Each
// pass is timed on the thread's CPU clock without the 150 ms sleep; the counters give the median
// and the 99th percentile in microseconds. The time includes the simulated desktop's answers.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/app_state.h"
#include "bench_support.h"
#include "caret/caret_loop.h"
#include "caret/hooks.h"
#include "caret/records.h"
#include "caret/timing.h"

namespace quillbox::caret::bench {
namespace {

double thread_cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const auto index = static_cast<size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[index];
}

void BM_CaretPass(benchmark::State& state) {
  Harness harness;
  Records records;
  CaretLoop loop(harness.app(), harness.app().state<AppState>(),
                 *harness.app().get_window("bubble"), records, system_timing());
  loop.pass();  // places the bubble; later passes find the same caret
  std::vector<double> samples;
  for (auto _ : state) {
    const double start = thread_cpu_us();
    loop.pass();
    samples.push_back(thread_cpu_us() - start);
  }
  const CaretRect caret = *harness.app().state<AppState>()->caret.get();
  state.counters["median_us"] = percentile(samples, 0.5);
  state.counters["p99_us"] = percentile(samples, 0.99);
  state.counters["caret_x"] = caret.x;  // 104 + 100 × 8 = 904: the line end was found
}
BENCHMARK(BM_CaretPass)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// From spawn_open_assistant to the moment "assistant-open" is emitted, with a tracked selection
// taken through the Accessibility route (no clipboard, no sleeps).
void BM_OpenAssistantAccessibilityRoute(benchmark::State& state) {
  Harness harness({5000, 40});
  install_caret_hooks();
  const shell::App app = harness.app();
  CaretLoop loop(app, app.state<AppState>(), *app.get_window("bubble"), process_records(),
                 system_timing());
  loop.pass();

  std::mutex mutex;
  std::condition_variable opened;
  int count = 0;
  app.listen("assistant-open", [&](const shell::Event&) {
    std::lock_guard lock(mutex);
    ++count;
    opened.notify_all();
  });
  for (auto _ : state) {
    std::unique_lock lock(mutex);
    const int before = count;
    lock.unlock();
    spawn_open_assistant(app);
    lock.lock();
    opened.wait(lock, [&] { return count > before; });
  }
}
BENCHMARK(BM_OpenAssistantAccessibilityRoute)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace quillbox::caret::bench

BENCHMARK_MAIN();
