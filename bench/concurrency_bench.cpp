// Cost of the concurrency layer on the engine's hot paths: an uncontended semaphore acquire and
// release (budget 100 ns), the interruption check that SQLite's progress handler makes every
// 1000 instructions (budget 50 ns, no allocation), and a job spawned on the blocking pool and
// joined (budget 20 µs). Each budgeted benchmark reports its fastest repetition (`fastest`) and
// that figure over its budget (`of_budget`; at most 100% is within budget); baselines of the
// bare primitives underneath run in the same process for comparison.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "core/control.h"
#include "core/lifecycle.h"
#include "core/worker.h"
#include "platform/runtime/race.h"
#include "platform/runtime/runtime.h"
#include "platform/runtime/semaphore.h"

// Counts every allocation of the program, so that a benchmark can show it allocates nothing.
// (The replacement pair is malloc/free based; GCC cannot see that and warns about the pairing.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace velkoro;
using platform::Clock;

constexpr benchmark::IterationCount kFastIterations = 2'000'000;
constexpr benchmark::IterationCount kSpawnIterations = 20'000;

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

template <int BudgetNs, benchmark::IterationCount Iterations>
double of_budget(const std::vector<double>& v) {
  return fastest(v) * 1e9 / static_cast<double>(Iterations) / BudgetNs;
}

template <int BudgetNs, benchmark::IterationCount Iterations>
void budgeted(benchmark::internal::Benchmark* b) {
  b->Iterations(Iterations)
      ->Repetitions(10)
      ->ComputeStatistics("fastest", fastest)
      ->ComputeStatistics("of_budget", of_budget<BudgetNs, Iterations>, benchmark::kPercentage)
      ->DisplayAggregatesOnly();
}

void report_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs_per_op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

// Baseline: the uncontended std::mutex pair underneath the semaphore.
void BM_BaselineMutexLockUnlock(benchmark::State& state) {
  std::mutex mutex;
  for (auto _ : state) {
    mutex.lock();
    mutex.unlock();
  }
}
BENCHMARK(BM_BaselineMutexLockUnlock);

// try_acquire and release of one permit, uncontended.
void BM_SemaphoreTryAcquireRelease(benchmark::State& state) {
  auto semaphore = platform::Semaphore::create(4);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto permit = semaphore->try_acquire();
    benchmark::DoNotOptimize(permit);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_SemaphoreTryAcquireRelease)->Apply(budgeted<100, kFastIterations>);

// The awaited acquire through the race primitive (ready at the first examination) and release.
void BM_SemaphoreAwaitedAcquireRelease(benchmark::State& state) {
  auto semaphore = platform::Semaphore::create(4);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    auto acquire = semaphore->acquire();
    auto permit = platform::block_on(acquire);
    benchmark::DoNotOptimize(permit);
  }
  report_allocations(state, before);
}
BENCHMARK(BM_SemaphoreAwaitedAcquireRelease)->Apply(budgeted<100, kFastIterations>);

// A worker permit taken the way operations take it: raced against the request's interruption.
void BM_RunControlledWorkerPermit(benchmark::State& state) {
  auto lifecycle = core::EngineLifecycle::create();
  const core::EngineConfig config = *core::new_engine_config(4, 4);
  auto shutdown = core::new_cancellation_token();
  auto context = core::begin_operation(core::AdmissionSources{lifecycle, config, shutdown},
                                       core::new_request_options());
  core::BlockingPool pool = core::new_blocking_pool(8);
  for (auto _ : state) {
    auto acquire = core::acquire_worker_permit(pool);
    auto permit = core::run_controlled(*context, acquire);
    benchmark::DoNotOptimize(permit);
  }
  context->cancel_guard.clear();
}
BENCHMARK(BM_RunControlledWorkerPermit);

// Baseline: one read of the monotonic clock.
void BM_BaselineSteadyClockNow(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Clock::now());
}
BENCHMARK(BM_BaselineSteadyClockNow);

// is_interrupted on a control with a deadline (the clock is read every time) that has not
// passed and nothing recorded: the progress handler's case.
void BM_IsInterruptedWithDeadline(benchmark::State& state) {
  auto control = core::RequestControl::create(Clock::now() + std::chrono::hours(1));
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(control->is_interrupted());
  report_allocations(state, before);
}
BENCHMARK(BM_IsInterruptedWithDeadline)->Apply(budgeted<50, kFastIterations>);

// is_interrupted without a deadline, and once a reason is recorded.
void BM_IsInterruptedNoDeadline(benchmark::State& state) {
  auto control = core::RequestControl::create(std::nullopt);
  if (state.range(0) != 0) control->fire_interrupt(core::InterruptReason::Cancelled);
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(control->is_interrupted());
  report_allocations(state, before);
}
BENCHMARK(BM_IsInterruptedNoDeadline)->Arg(0)->Arg(1);

// Baseline: starting and joining a plain thread.
void BM_BaselineThreadStartJoin(benchmark::State& state) {
  for (auto _ : state) {
    std::thread t([] {});
    t.join();
  }
}
BENCHMARK(BM_BaselineThreadStartJoin)->UseRealTime();

// A trivial job spawned on the blocking pool and joined (a warm pool: its thread is reused).
void BM_SpawnBlockingJoin(benchmark::State& state) {
  auto runtime = platform::Runtime::create();
  for (auto _ : state) {
    auto handle = runtime->spawn_blocking([] { return 1; });
    auto result = platform::block_on(handle);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SpawnBlockingJoin)->UseRealTime()->Apply(budgeted<20'000, kSpawnIterations>);

}  // namespace
