// A short, bounded busy wait for hand-offs that usually complete within microseconds: a thread
// about to sleep on a condition variable first watches the condition for a few tens of
// microseconds, which spares both sides the kernel's sleep and wake when the other side is
// quick. The wait always ends by the bound, so on a machine with fewer cores than busy threads
// it costs at most that long before the caller parks as it would have anyway.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace velkoro::platform {

// How long a thread watches a hand-off before it parks, at least.
inline constexpr std::chrono::microseconds kHandOffSpin{40};
// The longest watch: waits that usually take longer than this (a slow disk's sync) park at once
// after the short watch, since waking a parked thread then costs little next to the wait.
inline constexpr std::chrono::microseconds kMaxHandOffSpin{500};

// The watch for a thread whose recent hand-offs took `typical`: twice that, within the two
// bounds, while hand-offs are quick enough to be worth watching; the short watch otherwise. A
// parked thread's wake-up costs tens of microseconds on some machines (more than a short
// statement), so a caller whose statements end within a few hundred microseconds (a commit's
// sync on a fast disk) keeps watching until they do.
inline std::chrono::steady_clock::duration hand_off_spin(std::chrono::steady_clock::duration typical) noexcept {
  if (typical > kMaxHandOffSpin) return kHandOffSpin;
  return std::clamp<std::chrono::steady_clock::duration>(2 * typical, kHandOffSpin, kMaxHandOffSpin);
}

// Tells the core that this is a spin loop (lets the sibling hyperthread run, saves power).
inline void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

// Calls `done` until it returns true or `limit` has passed; returns its last answer. The clock
// is read only every few rounds, so a quick hand-off costs no clock calls at all.
template <class Done>
bool spin_until(Done&& done, std::chrono::steady_clock::duration limit = kHandOffSpin) {
  if (done()) return true;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int round = 0; round < 8; ++round) {
      spin_pause();
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return done();
    // The thread this one waits for may have been woken onto this very core (the scheduler
    // places a wakee near its waker); yielding lets it run instead of spinning it out.
    std::this_thread::yield();
  }
}

}  // namespace velkoro::platform
