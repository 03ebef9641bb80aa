// Bytes verified per second: a 50 MiB archive checked against its signature, in both minisign
// forms ("Ed" signs the data, "ED" its BLAKE2b-512 hash).
#include <benchmark/benchmark.h>

#include <string>

#include "shell/updater/minisign.h"
#include "shell/updater/tests/update_fixtures.h"

namespace {

using quillbox::shell::update::parse_public_key;
using quillbox::shell::update::verify_signature;
using quillbox::shell::update::testing::TestKey;

// 50 << 20 is 52,428,800 bytes, which is 50 MiB.
constexpr size_t kArchiveBytes = size_t{50} << 20;

// A function-local static, so the random archive is made once and shared by both benchmarks.
const std::string& archive() {
  static const std::string bytes = quillbox::shell::update::testing::random_bytes(kArchiveBytes);
  return bytes;
}

// The key, parsed public key and signature are made before the timed loop, so only
// verify_signature is measured. A failed verification skips the benchmark with its message, and
// the bytes processed are iterations times 50 MiB, which gives the throughput figure.
void verify(benchmark::State& state, TestKey::Form form) {
  const TestKey key;
  const auto public_key = parse_public_key(key.public_key_base64());
  const std::string signature = key.signature(archive(), form, "timestamp:1\tversion:2.0.0");
  for (auto _ : state) {
    auto verified = verify_signature(archive(), signature, public_key.value(), "2.0.0");
    if (!verified.ok()) state.SkipWithError(verified.error().message.c_str());
    benchmark::DoNotOptimize(verified);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(kArchiveBytes));
}

void BM_VerifyLegacy(benchmark::State& state) { verify(state, TestKey::Form::Legacy); }
void BM_VerifyPrehashed(benchmark::State& state) { verify(state, TestKey::Form::Prehashed); }

BENCHMARK(BM_VerifyLegacy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyPrehashed)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
