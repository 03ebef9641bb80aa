// Round trips of settings commands through the page probe, as the chat page calls them: the
// time from the page's invoke to its reply, on the headless shell over the simulated desktop.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <string>

#include "commands/commands_settings.h"
#include "main/tests/command_harness.h"

namespace quillbox::testing {
namespace {

using Json = nlohmann::json;

// The probe keeps every message its page load receives; a reload now and then (outside the
// timing) lets them go.
void forget_old_messages(benchmark::State& bench, const shell::headless::PageProbe& page,
                         size_t iteration) {
  if (iteration % 512 != 511) return;
  bench.PauseTiming();
  (void)page.reload();
  bench.ResumeTiming();
}

Settings settings_with_hidden_apps(int count) {
  Settings settings;
  settings.onboarded = true;
  settings.device_id = "0123456789abcdef0123456789abcdef";
  if (count >= 0) {
    settings.hidden_apps.clear();
    for (int i = 0; i < count; ++i) {
      settings.hidden_apps.push_back(
          {"com.example.application" + std::to_string(i), "Application " + std::to_string(i)});
    }
  }
  return settings;
}

// range(0): the number of hidden applications; -1 keeps the default list.
void BM_GetSettingsRoundTrip(benchmark::State& bench) {
  CommandHarness::Options options;
  options.settings = settings_with_hidden_apps(static_cast<int>(bench.range(0)));
  auto harness = CommandHarness::start(std::move(options));
  if (!harness) {
    bench.SkipWithError(harness.error().message.c_str());
    return;
  }
  shell::headless::PageProbe page = harness.value()->chat_page();
  size_t hidden = 0;
  size_t i = 0;
  for (auto _ : bench) {
    forget_old_messages(bench, page, i++);
    std::optional<shell::headless::Reply> reply = page.invoke("get_settings").wait();
    if (!reply || !reply->ok) {
      bench.SkipWithError("get_settings failed");
      break;
    }
    hidden = reply->value["hiddenApps"].size();
    benchmark::DoNotOptimize(reply);
  }
  bench.counters["hiddenApps"] = static_cast<double>(hidden);
}
BENCHMARK(BM_GetSettingsRoundTrip)
    ->Arg(-1)
    ->Arg(1000)
    ->ArgName("hidden")
    ->Unit(benchmark::kMicrosecond);

// The body alone, as the dispatcher runs it on the main thread (no bridge, no page), to tell the
// command's own share of the round trip.
void BM_GetSettingsBody(benchmark::State& bench) {
  CommandHarness::Options options;
  options.settings = settings_with_hidden_apps(static_cast<int>(bench.range(0)));
  auto harness = CommandHarness::start(std::move(options));
  if (!harness) {
    bench.SkipWithError(harness.error().message.c_str());
    return;
  }
  AppState& state = harness.value()->state();
  for (auto _ : bench) {
    Json reply = commands::get_settings(state);
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_GetSettingsBody)->Arg(-1)->Arg(1000)->ArgName("hidden")->Unit(benchmark::kMicrosecond);

// A theme change: validation, the settings file written whole, "prefs-changed" to both windows.
void BM_SavePrefsThemeChange(benchmark::State& bench) {
  CommandHarness::Options options;
  options.settings = settings_with_hidden_apps(-1);
  auto harness = CommandHarness::start(std::move(options));
  if (!harness) {
    bench.SkipWithError(harness.error().message.c_str());
    return;
  }
  shell::headless::PageProbe page = harness.value()->chat_page();
  const Json prefs[] = {{{"prefs", {{"theme", "ocean"}}}}, {{"prefs", {{"theme", "violet"}}}}};
  size_t i = 0;
  for (auto _ : bench) {
    forget_old_messages(bench, page, i);
    std::optional<shell::headless::Reply> reply = page.invoke("save_prefs", prefs[i++ % 2]).wait();
    if (!reply || !reply->ok) {
      bench.SkipWithError("save_prefs failed");
      break;
    }
  }
}
BENCHMARK(BM_SavePrefsThemeChange)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillbox::testing

BENCHMARK_MAIN();
