// Start-up time: from the program entry to the end of setup, on the headless shell over the
// simulated desktop (each iteration is one whole start: components, the compiled context on
// its own thread, the build, the event loop and every step of setup).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/hooks.h"
#include "main/entry.h"
#include "main/setup.h"
#include "platform/sim/desktop.h"
#include "shell/headless/headless.h"

namespace quillbox {
namespace {

namespace fs = std::filesystem;

void BM_EntryToEndOfSetup(benchmark::State& bench) {
  std::string pattern = (fs::temp_directory_path() / "qb-core-bench-XXXXXX").string();
  const fs::path home = mkdtemp(pattern.data());
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  fs::create_directories(home / "run");
  // An onboarded user with a device id: no welcome thread outlives an iteration.
  fs::create_directories(home / "config" / "com.quillbox.desktop");
  std::ofstream(home / "config" / "com.quillbox.desktop" / "settings.json")
      << R"({"onboarded": true, "device_id": "0123456789abcdef0123456789abcdef"})";

  platform::sim::Desktop sim;
  set_startup_platform(std::make_shared<platform::Platform>(sim.platform()));
  install_hooks({});

  for (auto _ : bench) {
    const std::shared_ptr<shell::headless::Desktop> previous = shell::headless::default_desktop();
    const auto start = std::chrono::steady_clock::now();
    int status = -1;
    std::thread program([&] { status = run_program({"quillbox"}); });
    std::shared_ptr<shell::headless::Desktop> desktop;
    while (!desktop || desktop == previous) {
      desktop = shell::headless::default_desktop();
      if (!desktop || desktop == previous) std::this_thread::yield();
    }
    if (!desktop->wait_until([&] { return desktop->setup_ran(); })) {
      bench.SkipWithError("setup did not finish");
    }
    const auto end = std::chrono::steady_clock::now();
    bench.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (desktop->setup_error()) bench.SkipWithError(desktop->setup_error()->c_str());
    (void)desktop->click_tray_item("main", "quit");
    program.join();
    if (status != 0) bench.SkipWithError("the program did not exit with status 0");
  }
  std::error_code ignored;
  fs::remove_all(home, ignored);
}
BENCHMARK(BM_EntryToEndOfSetup)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillbox

BENCHMARK_MAIN();
