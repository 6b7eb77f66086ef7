// A short, bounded busy wait for hand-offs that usually complete within microseconds: a thread
// about to sleep on a condition variable first watches the condition for a few tens of
// microseconds, which spares both sides the kernel's sleep and wake when the other side is
// quick. The wait always ends by the bound. A watch is only worth its core while a core is free:
// threads that watch while every core already runs work or another watch take the cores from the
// threads they wait for, so a watch is admitted only while the threads running work and watching
// stay within the cores this process may use (CpuWatch).
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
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

// The process's count of threads that occupy a core for the runtime: pool threads running work
// (RunningWork) and threads watching a hand-off (CpuWatch). Hand-off watches are admitted only
// while it stays within the cores the process may use, so a machine with more waiting threads
// than cores parks the waiters instead of spinning them against the work they wait for.
class CoreOccupancy {
 public:
  // Cores this process may run on (its CPU affinity), at least 1; read once, when the library
  // loads (common/never_freed.h says why not on first use).
  static int cores() noexcept { return cores_; }

  // A pool thread running work, from construction to destruction. A job that waits for the disk
  // counts too: the count cannot tell, and a watch that stays parked costs one wake-up at most.
  class RunningWork {
   public:
    RunningWork() noexcept { occupied().fetch_add(1, std::memory_order_relaxed); }
    ~RunningWork() { occupied().fetch_sub(1, std::memory_order_relaxed); }
    RunningWork(const RunningWork&) = delete;
    RunningWork& operator=(const RunningWork&) = delete;
  };

  // A watch of a hand-off: admitted() when a core was free for it; it then occupies that core
  // until destruction.
  class CpuWatch {
   public:
    CpuWatch() noexcept : admitted_(admit()) {}
    ~CpuWatch() {
      if (admitted_) occupied().fetch_sub(1, std::memory_order_relaxed);
    }
    CpuWatch(const CpuWatch&) = delete;
    CpuWatch& operator=(const CpuWatch&) = delete;
    bool admitted() const noexcept { return admitted_; }

   private:
    // A look comes first: when every core is taken, which is when many threads wait at once, a
    // refusal leaves the shared count's cache line alone.
    static bool admit() noexcept {
      if (occupied().load(std::memory_order_relaxed) >= cores()) return false;
      if (occupied().fetch_add(1, std::memory_order_relaxed) < cores()) return true;
      occupied().fetch_sub(1, std::memory_order_relaxed);
      return false;
    }

    bool admitted_;
  };

  // Threads counted now (running work or watching).
  static int occupied_now() noexcept { return occupied().load(std::memory_order_relaxed); }

 private:
  static std::atomic<int>& occupied() noexcept {
    static constinit std::atomic<int> count{0};
    return count;
  }

  static int count_cores() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const unsigned online = std::thread::hardware_concurrency();
    return online > 0 ? static_cast<int>(online) : 1;
  }

  static inline const int cores_ = count_cores();
};

// Calls `done` until it returns true or `limit` has passed; returns its last answer. The clock
// is read only every few rounds, so a quick hand-off costs no clock calls at all.
template <class Done>
bool spin_until(Done&& done, std::chrono::steady_clock::duration limit = kHandOffSpin) {
  if (done()) return true;
  const CoreOccupancy::CpuWatch watch;
  if (!watch.admitted()) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int round = 0; round < 8; ++round) {
      spin_pause();
      if (done()) return true;
    }
    if (std::chrono::steady_clock::now() >= end) return done();
    // Work that started meanwhile needs the core more than this watch does.
    if (CoreOccupancy::occupied_now() > CoreOccupancy::cores()) return done();
    // The thread this one waits for may have been woken onto this very core (the scheduler
    // places a wakee near its waker); yielding lets it run instead of spinning it out.
    std::this_thread::yield();
  }
}

}  // namespace velkoro::platform
