// BLAKE3 cost on the sizes the engine hashes: a routing key (16 bytes, budget 150 ns per
// digest), a 1 KiB input (one chunk) and a 64 KiB input (a 64-chunk tree).
#include "platform/os/blake3.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

using velkoro::platform::Blake3Hasher;
using velkoro::platform::blake3;

constexpr double kKeyBudgetNs = 150.0;

std::vector<std::uint8_t> input_of(std::size_t len) {
  std::vector<std::uint8_t> input(len);
  for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return input;
}

// On a shared machine the mean wanders with the neighbours' load; the fastest repetition is
// the figure to hold against the budget. Statistics receive each repetition's total time in
// seconds, so the budgeted benchmark runs a fixed number of iterations per repetition.
constexpr benchmark::IterationCount kKeyIterations = 2'000'000;
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double fastest_over_budget(const std::vector<double>& v) {
  const double ns_per_hash = fastest(v) * 1e9 / static_cast<double>(kKeyIterations);
  return ns_per_hash / kKeyBudgetNs;
}

// One-shot digest of a 16-byte routing key. Besides mean and median, reports `fastest` (ns)
// and `of_budget` (fastest over the 150 ns budget; at most 100% is within budget).
void BM_Blake3OneShotKey16(benchmark::State& state) {
  std::vector<std::uint8_t> key = input_of(16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.data());
    auto digest = blake3(std::span<const std::uint8_t>(key));
    benchmark::DoNotOptimize(digest);
    // A different key every time, so that no digest can be reused.
    ++key[0];
  }
}
BENCHMARK(BM_Blake3OneShotKey16)
    ->Unit(benchmark::kNanosecond)
    ->Iterations(kKeyIterations)
    ->Repetitions(10)
    ->ComputeStatistics("fastest", fastest)
    ->ComputeStatistics("of_budget", fastest_over_budget, benchmark::kPercentage)
    ->DisplayAggregatesOnly();

// The same key through the incremental hasher, for callers that assemble their input.
void BM_Blake3IncrementalKey16(benchmark::State& state) {
  std::vector<std::uint8_t> key = input_of(16);
  for (auto _ : state) {
    benchmark::DoNotOptimize(key.data());
    Blake3Hasher hasher;
    hasher.update(key);
    auto digest = hasher.finalize();
    benchmark::DoNotOptimize(digest);
    ++key[0];
  }
}
BENCHMARK(BM_Blake3IncrementalKey16);

// One-shot throughput on 1 KiB and 64 KiB.
void BM_Blake3OneShot(benchmark::State& state) {
  const std::vector<std::uint8_t> input = input_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto digest = blake3(std::span<const std::uint8_t>(input));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3OneShot)->Arg(1024)->Arg(64 * 1024);

}  // namespace
