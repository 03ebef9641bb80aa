// Reading and writing the settings file: the default record and one with 1,000 hidden apps.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "settings/settings.h"

namespace quillbox {
namespace {

namespace fs = std::filesystem;

// Builds a record that differs from the defaults only in its device id and in holding exactly
// `count` generated hidden apps, numbered from 0.
Settings record_with_apps(int count) {
  Settings s;
  s.device_id = "0123456789abcdef0123456789abcdef";
  // Drops the default hidden apps so the list holds only the generated ones.
  s.hidden_apps.clear();
  for (int i = 0; i < count; ++i) {
    s.hidden_apps.push_back(
        {"com.example.app" + std::to_string(i), "Example App " + std::to_string(i)});
  }
  return s;
}

class TempFolder {
 public:
  TempFolder() {
    std::string templ = (fs::temp_directory_path() / "qb-settings-bench-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the folder; on failure path_ stays empty
    // and the destructor removes nothing.
    if (::mkdtemp(templ.data()) != nullptr) path_ = templ;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_Load(benchmark::State& state, int apps) {
  TempFolder folder;
  fs::path file = folder.path() / "settings.json";
  Settings s = apps == 0 ? default_settings() : record_with_apps(apps);
  // The file is written once, before timing, so every iteration reads the same bytes.
  if (!write_settings_file(file, s).ok()) {
    state.SkipWithError("could not write the settings file");
    return;
  }
  for (auto _ : state) {
    LoadedSettings l = load_settings(file);
    benchmark::DoNotOptimize(l);
    // Any other origin means the defaults came back instead of a real read, so the timing would
    // not measure parsing the file.
    if (l.origin != SettingsOrigin::kFile) state.SkipWithError("file not read");
  }
  // Throughput is the iteration count times the size of the file on disk.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(fs::file_size(file)));
}

void BM_Write(benchmark::State& state, int apps) {
  TempFolder folder;
  fs::path file = folder.path() / "settings.json";
  Settings s = apps == 0 ? default_settings() : record_with_apps(apps);
  // Each iteration replaces the file written by the one before, so repeated saves go through the
  // rename path.
  for (auto _ : state) {
    if (!write_settings_file(file, s).ok()) state.SkipWithError("write failed");
  }
  // serialize_settings gives the exact bytes a write stores, so its size stands for the bytes
  // written per save.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(serialize_settings(s).size()));
}

void BM_Parse(benchmark::State& state, int apps) {
  // The text is built once, outside the loop, so only parsing is timed.
  std::string text = serialize_settings(apps == 0 ? default_settings() : record_with_apps(apps));
  for (auto _ : state) {
    Result<Settings> r = parse_settings(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}

void BM_Serialize(benchmark::State& state, int apps) {
  Settings s = apps == 0 ? default_settings() : record_with_apps(apps);
  for (auto _ : state) {
    std::string out = serialize_settings(s);
    benchmark::DoNotOptimize(out);
  }
}

// The last argument becomes `apps`: 0 selects default_settings(), 1000 a record of 1,000 generated
// apps.
BENCHMARK_CAPTURE(BM_Load, defaults, 0);
BENCHMARK_CAPTURE(BM_Load, apps_1000, 1000);
BENCHMARK_CAPTURE(BM_Write, defaults, 0);
BENCHMARK_CAPTURE(BM_Write, apps_1000, 1000);
BENCHMARK_CAPTURE(BM_Parse, defaults, 0);
BENCHMARK_CAPTURE(BM_Parse, apps_1000, 1000);
BENCHMARK_CAPTURE(BM_Serialize, defaults, 0);
BENCHMARK_CAPTURE(BM_Serialize, apps_1000, 1000);

}  // namespace
}  // namespace quillbox

BENCHMARK_MAIN();
