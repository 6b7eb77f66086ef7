#include "platform/runtime/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/runtime/async_mutex.h"
#include "platform/runtime/deadline.h"
#include "platform/runtime/fault.h"
#include "platform/runtime/race.h"

namespace velkoro::platform {
namespace {

using namespace std::chrono_literals;

TEST(Semaphore, TryAcquireTakesFreePermitsAndReportsWhyNot) {
  auto sem = Semaphore::create(2);
  auto a = sem->try_acquire();
  auto b = sem->try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(sem->available_permits(), 0u);
  auto c = sem->try_acquire();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), TryAcquireError::NoPermits);
  a->release();
  a->release();  // a released permit does nothing more
  EXPECT_EQ(sem->available_permits(), 1u);
  sem->close();
  EXPECT_TRUE(sem->is_closed());
  auto d = sem->try_acquire();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), TryAcquireError::Closed);
  b = std::unexpected(TryAcquireError::NoPermits);  // held permits still come back after close
  EXPECT_EQ(sem->available_permits(), 2u);
}

TEST(Semaphore, PermitLimitIsEnforced) {
  EXPECT_NO_THROW(Semaphore::create(Semaphore::kMaxPermits));
  EXPECT_THROW(Semaphore::create(Semaphore::kMaxPermits + 1), InternalFault);
}

TEST(Semaphore, AwaitedAcquireIsServedInArrivalOrder) {
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  ASSERT_TRUE(held);
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  std::atomic<int> queued{0};
  for (int i = 0; i < 4; ++i) {
    // Start each waiter only after the previous one has queued.
    while (queued.load() < i) std::this_thread::yield();
    threads.emplace_back([&, i] {
      auto acquire = sem->acquire();
      Waiter waiter;
      auto first = acquire.poll(waiter);
      EXPECT_FALSE(first.has_value());
      queued.fetch_add(1);
      auto permit = block_on(acquire);
      ASSERT_TRUE(permit.has_value());
      std::lock_guard<std::mutex> lock(order_mutex);
      order.push_back(i);
    });
  }
  while (queued.load() < 4) std::this_thread::yield();
  // A newcomer cannot jump the queue.
  EXPECT_EQ(sem->try_acquire().error(), TryAcquireError::NoPermits);
  held->release();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(Semaphore, AbandonedAcquireNeverLeaksAPermit) {
  auto sem = Semaphore::create(1);
  {
    // Interrupted while queued: the permit count is as before.
    auto held = sem->try_acquire();
    auto acquire = sem->acquire();
    SleepUntil timeout(Clock::now() + 5ms);
    auto outcome = race(acquire, timeout);
    EXPECT_FALSE(outcome.step_won());
    EXPECT_EQ(sem->available_permits(), 0u);
  }
  EXPECT_EQ(sem->available_permits(), 1u);
  {
    // Handed a permit after it lost the race but before it went away: the permit is passed on.
    auto held = sem->try_acquire();
    auto acquire = sem->acquire();
    Waiter waiter;
    EXPECT_FALSE(acquire.poll(waiter).has_value());  // queued
    acquire.unwatch();
    held->release();  // granted to the queued acquire
    EXPECT_EQ(sem->available_permits(), 0u);
  }
  EXPECT_EQ(sem->available_permits(), 1u);
}

TEST(Semaphore, CloseFailsQueuedAndLaterAcquires) {
  auto sem = Semaphore::create(0);
  std::atomic<bool> queued{false};
  std::thread waiter_thread([&] {
    auto acquire = sem->acquire();
    Waiter waiter;
    // The first examination queues the acquire; close() must find it in the queue.
    EXPECT_FALSE(acquire.poll(waiter).has_value());
    queued.store(true);
    SleepUntil fallback(Clock::now() + 60s);  // a lost wake-up fails instead of hanging
    auto outcome = race(acquire, fallback);
    ASSERT_TRUE(outcome.step_won()) << "close() did not end the queued acquire";
    EXPECT_FALSE(outcome.step->has_value());
  });
  while (!queued.load()) std::this_thread::yield();
  sem->close();
  waiter_thread.join();
  auto later = sem->acquire();
  auto out = block_on(later);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "semaphore closed");
}

TEST(Semaphore, PermitReleasedOnAnotherThreadWakesAWaiter) {
  auto sem = Semaphore::create(1);
  auto permit = sem->try_acquire();
  ASSERT_TRUE(permit);
  // Queued before the permit goes to the other thread, so only the release can serve it. The
  // wait ends early only when something signals the waiter; the generous fallback turns a lost
  // wake-up into a failure instead of a hang.
  auto acquire = sem->acquire();
  Waiter waiter;
  ASSERT_FALSE(acquire.poll(waiter).has_value());
  std::thread releaser([p = std::move(*permit)]() mutable { p.release(); });
  const Instant fallback = Clock::now() + 60s;
  waiter.wake_no_later_than(fallback);
  waiter.wait();
  EXPECT_LT(Clock::now(), fallback) << "the release did not signal the queued waiter";
  releaser.join();
  auto out = acquire.poll(waiter);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->has_value());
}

TEST(AsyncMutex, OwnedGuardGivesAccessAndUnlocksOnAnyThread) {
  auto mutex = AsyncMutex<int>::create(7);
  auto guard = mutex->try_lock();
  ASSERT_TRUE(guard);
  EXPECT_TRUE(mutex->is_locked());
  EXPECT_FALSE(mutex->try_lock());
  **guard += 1;
  std::thread other([g = std::move(*guard)]() mutable { g.release(); });
  other.join();
  auto lock = mutex->lock();
  auto again = block_on(lock);
  EXPECT_EQ(*again, 8);
}

TEST(AsyncMutex, InterruptedLockWaitLeavesTheMutexAsItWas) {
  auto mutex = AsyncMutex<>::create();
  auto guard = mutex->try_lock();
  ASSERT_TRUE(guard);
  {
    auto lock = mutex->lock();
    SleepUntil timeout(Clock::now() + 5ms);
    EXPECT_FALSE(race(lock, timeout).step_won());
  }
  guard->release();
  EXPECT_FALSE(mutex->is_locked());
  EXPECT_TRUE(mutex->try_lock().has_value());
}

TEST(AsyncMutex, LockersAreServedInArrivalOrder) {
  auto mutex = AsyncMutex<std::vector<int>>::create();
  auto guard = mutex->try_lock();
  std::atomic<int> queued{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    while (queued.load() < i) std::this_thread::yield();
    threads.emplace_back([&, i] {
      auto lock = mutex->lock();
      Waiter waiter;
      EXPECT_FALSE(lock.poll(waiter).has_value());
      queued.fetch_add(1);
      auto g = block_on(lock);
      g->push_back(i);
    });
  }
  while (queued.load() < 3) std::this_thread::yield();
  guard->release();
  for (auto& t : threads) t.join();
  auto final_guard = mutex->try_lock();
  ASSERT_TRUE(final_guard);
  EXPECT_EQ(**final_guard, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace velkoro::platform
