// The process's CPU share while the caret thread runs its passes with an unchanged caret: the
// real loop with its 150 ms sleeps, for 10 seconds (or the number of seconds given as the first
// argument), over the simulated 10,000-character paragraph. Prints the CPU time the whole process
// used, the wall time, their ratio and the number of passes. With "idle" as the second argument
// the same application runs for that time without the caret loop, which gives the share of the
// rest of the process (the headless shell) for comparison.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "bench_support.h"
#include "caret/caret_loop.h"
#include "caret/records.h"
#include "caret/timing.h"

namespace quillbox::caret::bench {
namespace {

// Real sleeps, until the deadline has passed.
class TimedRun final : public Timing {
 public:
  explicit TimedRun(Duration length) : deadline_(std::chrono::steady_clock::now() + length) {}
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(Duration d) override {
    system_timing().sleep_for(d);
    if (now() >= deadline_) return false;
    ++passes_;
    return true;
  }
  int passes() const { return passes_; }

 private:
  TimePoint deadline_;
  std::atomic<int> passes_{0};
};

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace
}  // namespace quillbox::caret::bench

int main(int argc, char** argv) {
  using namespace quillbox::caret;
  using namespace quillbox::caret::bench;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  Harness harness;
  Records records;
  TimedRun timing(std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds)));
  const double cpu_start = process_cpu_seconds();
  const auto wall_start = std::chrono::steady_clock::now();
  const bool idle = argc > 2 && std::string_view(argv[2]) == "idle";
  if (idle) {
    while (timing.sleep_for(kPassInterval)) {
    }
  } else {
    caret_watch_loop(harness.app(), records, timing);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = process_cpu_seconds() - cpu_start;
  std::printf("%s: %d in %.2f s wall, process CPU %.1f ms, CPU share %.3f %%\n",
              idle ? "idle 150 ms sleeps" : "caret passes", timing.passes(), wall, cpu * 1e3,
              100.0 * cpu / wall);
  return 0;
}
