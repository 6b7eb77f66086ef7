// Many threads acquiring and releasing semaphores and the mutex under random cancellations and
// deadlines: every permit comes back, nothing hangs, and no pool thread outlives its runtime.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/worker.h"
#include "platform/runtime/async_mutex.h"
#include "platform/runtime/runtime.h"
#include "platform/testing/test_threads.h"
#include "platform/testing/test_watchdog.h"

namespace velkoro::core {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr auto kStressDuration = 2s;
#else
constexpr auto kStressDuration = 10s;
#endif
constexpr int kThreads = 64;

struct Counter {
  std::uint64_t value = 0;  // plain: only the lock holder touches it
};

TEST(ConcurrencyStress, PermitsComeBackAndNothingHangs) {
  platform::testing::Watchdog watchdog(std::chrono::duration_cast<std::chrono::seconds>(kStressDuration) + 120s,
                                       "the concurrency stress test");

  const std::array<std::uint64_t, 3> capacities{1, 3, 8};
  std::array<std::shared_ptr<platform::Semaphore>, 3> semaphores;
  for (std::size_t i = 0; i < semaphores.size(); ++i) semaphores[i] = platform::Semaphore::create(capacities[i]);
  auto mutex = platform::AsyncMutex<Counter>::create();
  std::atomic<std::uint64_t> increments{0};
  std::atomic<std::uint64_t> interrupted{0};
  std::atomic<std::uint64_t> acquired{0};

  SharedLifecycle lifecycle = EngineLifecycle::create();
  const EngineConfig config = *set_request_timeout(*new_engine_config(1, 1), std::nullopt);
  SharedToken shutdown = new_cancellation_token();

  // Request tokens that a canceller thread cancels and replaces at random.
  std::mutex slots_mutex;
  std::array<SharedToken, 16> slots;
  for (auto& slot : slots) slot = new_cancellation_token();

  auto runtime = platform::Runtime::create();
  const Instant end = Clock::now() + kStressDuration;
  std::atomic<bool> stop{false};

  std::thread canceller([&] {
    std::mt19937 rng(12345);
    while (!stop.load()) {
      SharedToken victim;
      {
        std::lock_guard<std::mutex> lock(slots_mutex);
        auto& slot = slots[rng() % slots.size()];
        victim = std::exchange(slot, new_cancellation_token());
      }
      victim->cancel();
      std::this_thread::sleep_for(std::chrono::microseconds(50 + rng() % 200));
    }
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      auto enter = runtime->enter();
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      while (Clock::now() < end) {
        RequestOptions options = new_request_options();
        const unsigned pick = rng() % 4;
        if (pick == 0) options.deadline = Clock::now() + std::chrono::microseconds(rng() % 3000);
        if (pick == 1) {
          std::lock_guard<std::mutex> lock(slots_mutex);
          options.cancellation = slots[rng() % slots.size()];
        }
        auto context = begin_operation(AdmissionSources{lifecycle, config, shutdown}, std::move(options));
        if (!context) {
          interrupted.fetch_add(1);
          continue;
        }
        const unsigned action = rng() % 5;
        if (action < 3) {
          auto& semaphore = semaphores[rng() % semaphores.size()];
          std::optional<platform::SemaphorePermit> permit;
          if (action == 0) {
            auto taken = semaphore->try_acquire();
            if (taken) permit.emplace(std::move(*taken));
          } else {
            auto acquire = semaphore->acquire();
            auto result = run_controlled(*context, acquire);
            if (result && result->has_value()) {
              permit.emplace(std::move(**result));
            } else if (!result) {
              interrupted.fetch_add(1);
            }
          }
          if (permit) {
            acquired.fetch_add(1);
            if (rng() % 2 == 0) {
              // Released on a pool thread a little later; nobody awaits the job.
              const auto hold = std::chrono::microseconds(rng() % 300);
              (void)platform::spawn_blocking([p = std::move(*permit), hold]() mutable {
                std::this_thread::sleep_for(hold);
                p.release();
              });
            } else {
              std::this_thread::sleep_for(std::chrono::microseconds(rng() % 100));
            }
          }
        } else {
          auto lock = mutex->lock();
          auto guard = run_controlled(*context, lock);
          if (!guard) {
            interrupted.fetch_add(1);
          } else {
            ++(*guard)->value;
            increments.fetch_add(1);
            if (action == 4) {
              (void)platform::spawn_blocking([g = std::move(*guard)]() mutable { g.release(); });
            }
          }
        }
        context->control->complete_control(Result<void>());
        context->cancel_guard.clear();
      }
    });
  }
  for (auto& w : workers) w.join();
  stop.store(true);
  canceller.join();

  // Jobs still holding permits finish (or, never started, are cancelled and drop what they hold)
  // when the runtime goes.
  runtime.reset();
  EXPECT_TRUE(platform::no_thread_named_within("velkoro-python", 60s));

  for (std::size_t i = 0; i < semaphores.size(); ++i) {
    EXPECT_EQ(semaphores[i]->available_permits(), capacities[i]) << "semaphore " << i;
  }
  auto final_guard = mutex->try_lock();
  ASSERT_TRUE(final_guard) << "the mutex stayed locked";
  EXPECT_EQ((*final_guard)->value, increments.load());
  EXPECT_EQ(lifecycle->active_operations(), 0u);
  EXPECT_GT(acquired.load(), 0u);
  EXPECT_GT(interrupted.load(), 0u);
}

}  // namespace
}  // namespace velkoro::core
