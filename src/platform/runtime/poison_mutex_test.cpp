/*
 * Tests that a PoisonMutex is poisoned only when an exception leaves a scope that holds its guard,
 * that lock() then returns an empty optional while lock_ignoring_poison() still reaches the value,
 * and that a moved guard releases the lock once.
 */
#include "platform/runtime/poison_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace velkoro::platform {
namespace {

TEST(PoisonMutex, AFailureInsideMarksTheLockAndLaterLocksRefuse) {
  PoisonMutex<int> mutex(1);
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 2;
  }
  EXPECT_FALSE(mutex.is_poisoned());
  try {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard.has_value());
    **guard = 3;
    // The guard is still alive here, so it is destroyed while this exception unwinds; the test
    // expects that to poison the mutex and keep 3.
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_FALSE(mutex.lock().has_value());
  // The value stays reachable for the holders that ignore the mark, as left by the failure.
  auto ignoring = mutex.lock_ignoring_poison();
  EXPECT_EQ(*ignoring, 3);
}

TEST(PoisonMutex, ALockTakenWhileAnotherExceptionUnwindsIsNotPoisonedByIt) {
  PoisonMutex<std::string> mutex;
  struct LocksInDestructor {
    PoisonMutex<std::string>& mutex;
    ~LocksInDestructor() {
      auto guard = mutex.lock();
      if (guard) **guard = "cleaned up";
    }
  };
  try {
    // The throw below starts unwinding before the destructor takes the lock, so a lock taken
    // during someone else's unwinding must not count as failing.
    LocksInDestructor cleanup{mutex};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(mutex.is_poisoned());
  auto guard = mutex.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ(**guard, "cleaned up");
}

TEST(PoisonMutex, MovedGuardUnlocksOnce) {
  PoisonMutex<int> mutex(0);
  auto first = mutex.lock();
  ASSERT_TRUE(first.has_value());
  auto moved = std::move(*first);
  EXPECT_FALSE(first->holds());
  EXPECT_TRUE(moved.holds());
  moved.unlock();
  EXPECT_FALSE(moved.holds());
  auto again = mutex.lock();  // would deadlock if the lock were still held
  EXPECT_TRUE(again.has_value());
}

}  // namespace
}  // namespace velkoro::platform
