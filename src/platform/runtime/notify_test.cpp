/*
 * Checks the wake-up rules of Waiter and Notify and the deadline helpers. Most tests arm a short
 * timer on a waiter and then assert that the clock has reached it, which shows no signal ended the
 * wait early. One test repeats a flag-and-notify race from a second thread to show that the
 * register, look, sleep order never loses a wake-up.
 */
#include "platform/runtime/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "platform/runtime/deadline.h"
#include "platform/runtime/race.h"

namespace velkoro::platform {
namespace {

using namespace std::chrono_literals;

TEST(Waiter, SignalBeforeWaitIsKept) {
  Waiter waiter;
  waiter.signal();
  waiter.wait();  // returns at once
  const Instant wake_at = Clock::now() + 20ms;
  waiter.wake_no_later_than(wake_at);
  waiter.wait();  // the earlier signal was consumed: this one times out
  EXPECT_GE(Clock::now(), wake_at);
}

TEST(Notify, WakesOnlyWatchersRegisteredBeforeTheWakeUp) {
  Notify notify;
  Waiter early;
  Waiter late;
  Notify::Watch early_watch;
  early_watch.arm(notify, early);
  notify.notify_waiters();
  Notify::Watch late_watch;
  late_watch.arm(notify, late);
  early.wait();  // woken by the notification
  const Instant wake_at = Clock::now() + 10ms;
  late.wake_no_later_than(wake_at);
  late.wait();  // registered after it: only the timer ends the wait
  EXPECT_GE(Clock::now(), wake_at);
}

TEST(Notify, DisarmedWatchIsNotSignalledAndRearmingIsIdempotent) {
  Notify notify;
  Waiter waiter;
  Notify::Watch watch;
  watch.arm(notify, waiter);
  watch.arm(notify, waiter);  // no second node
  EXPECT_TRUE(watch.armed());
  watch.disarm();
  EXPECT_FALSE(watch.armed());
  notify.notify_waiters();
  const Instant wake_at = Clock::now() + 5ms;
  waiter.wake_no_later_than(wake_at);
  waiter.wait();
  EXPECT_GE(Clock::now(), wake_at);
}

// Register, look, sleep: a flag set together with a notification from another thread is never
// missed, whatever the interleaving.
TEST(Notify, NoLostWakeUpUnderRacingNotifiers) {
  // Each round gives the setter another chance to land between the flag check and the wait.
  for (int round = 0; round < 200; ++round) {
    Notify notify;
    std::atomic<bool> flag{false};
    std::thread setter([&] {
      flag.store(true);
      notify.notify_waiters();
    });
    Waiter waiter;
    Notify::Watch watch;
    for (;;) {
      watch.arm(notify, waiter);
      // The setter stores the flag before notifying. If its notify came before arm, the flag is
      // already seen here; if it came after, the waiter is signalled and the wait returns.
      if (flag.load()) break;
      waiter.wait();
    }
    // disarm takes the notify's lock, so it waits out a notify_waiters that is still walking the
    // list.
    watch.disarm();
    setter.join();
  }
}

TEST(Deadline, CheckedAdditionNeverOverflows) {
  const Instant now = Clock::now();
  struct Case {
    std::uint64_t milliseconds;
    bool representable;
  };
  // The largest count splits into 18446744073709551 seconds, above the 9223372036 that fit in
  // signed nanoseconds, so the seconds check refuses it. The last case gives 9223372036 seconds
  // and 854000000 nanoseconds, which fit, so it fails only when added to now.
  const Case cases[] = {
      {0, true},
      {1, true},
      {86'400'000, true},
      {std::numeric_limits<std::uint64_t>::max(), false},
      {std::numeric_limits<std::uint64_t>::max() - 1, false},
      {std::uint64_t{1} << 63, false},
      {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000), false},
  };
  for (const Case& c : cases) {
    const auto sum = checked_add_ms(now, c.milliseconds);
    EXPECT_EQ(sum.has_value(), c.representable) << c.milliseconds;
    if (sum) {
      EXPECT_EQ(*sum - now, std::chrono::milliseconds(c.milliseconds));
    }
  }
  EXPECT_FALSE(checked_add(now, 1, 1'000'000'000u).has_value());  // malformed nanoseconds
  EXPECT_FALSE(checked_add(now, std::chrono::nanoseconds(-1)).has_value());
  const Instant last(Clock::duration::max());
  EXPECT_FALSE(checked_add(last, std::chrono::nanoseconds(1)).has_value());
  // At the limit, adding zero passes because since_epoch is not above max minus 0.
  EXPECT_EQ(checked_add(last, std::chrono::nanoseconds(0)), last);
}

TEST(Deadline, SleepUntilAndDeadlinePassed) {
  EXPECT_FALSE(deadline_passed(std::nullopt));
  EXPECT_TRUE(deadline_passed(Clock::now()));
  EXPECT_FALSE(deadline_passed(Clock::now() + 1h));
  const Instant wake_at = Clock::now() + 20ms;
  SleepUntil sleep(wake_at);
  block_on(sleep);
  EXPECT_GE(Clock::now(), wake_at);
}

}  // namespace
}  // namespace velkoro::platform
