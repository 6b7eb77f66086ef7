// The parking spot of one blocked thread: whatever the thread waits for signals it here.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/runtime/spin.h"

namespace velkoro::platform {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// A thread blocks in wait() until some event signals it or until the earliest wake-up time
// that the examined events asked for. A signal that arrives before wait() is kept, so an event
// that fires between "look" and "sleep" is never lost. Events signal it while holding their own
// lock, and take that lock again to stop watching; so once an event has stopped watching a
// waiter, it never touches it again and the waiter may go away.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Wakes the thread (or makes its next wait() return at once). Any thread.
  void signal() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_.store(true, std::memory_order_release);
    wake_.notify_one();
  }

  // Asks the next wait() to return at `instant` at the latest. Owner thread only.
  void wake_no_later_than(Instant instant) noexcept {
    if (!wake_at_ || instant < *wake_at_) wake_at_ = instant;
  }

  // Blocks until signalled or until the requested wake-up time; then forgets both. Owner only.
  // A signal that comes soon (a short job on another thread) is caught by a bounded spin before
  // the thread sleeps; how long the thread spins follows how long its recent waits took (see
  // hand_off_spin). The lock is still taken afterwards: the signalling thread may be inside
  // signal() until it releases it, and the waiter must not go away before that.
  void wait() {
    const Instant began = Clock::now();
    Clock::duration spin = hand_off_spin(typical_wait_);
    if (wake_at_) spin = std::clamp<Clock::duration>(*wake_at_ - began, Clock::duration::zero(), spin);
    spin_until([this] { return signalled_.load(std::memory_order_acquire); }, spin);
    std::unique_lock<std::mutex> lock(mutex_);
    const auto signalled = [this] { return signalled_.load(std::memory_order_relaxed); };
    if (wake_at_) {
      wake_.wait_until(lock, *wake_at_, signalled);
    } else {
      wake_.wait(lock, signalled);
    }
    if (signalled_.load(std::memory_order_relaxed)) {
      // Only waits that a signal ended say how long hand-offs take; a wake-up time says nothing.
      // One long wait (a lock held by another request) counts as just over the longest watch,
      // so the next few quick hand-offs bring the watch back.
      const Clock::duration took = std::min<Clock::duration>(Clock::now() - began, 2 * kMaxHandOffSpin);
      typical_wait_ = (3 * typical_wait_ + took) / 4;
    }
    signalled_.store(false, std::memory_order_relaxed);
    wake_at_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> signalled_{false};  // written under mutex_; read without it while spinning
  std::optional<Instant> wake_at_;  // touched by the owner thread only
  // A running average of this thread's recent signalled waits (per thread, since a Waiter often
  // lives for one wait only).
  static inline thread_local Clock::duration typical_wait_ = kHandOffSpin;
};

}  // namespace velkoro::platform
