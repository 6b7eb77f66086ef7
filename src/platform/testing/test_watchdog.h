// Test support: a watchdog that ends the test program with a message when something does not
// finish in time, so that a lost wake-up fails naming what hung instead of stalling the run.
// Every test program installs one per test (tests/support/test_watchdog.cpp); a test with a
// tighter bound of its own can hold a Watchdog itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace velkoro::platform::testing {

// Aborts the process with "watchdog: {what} did not finish within {limit} s" unless it is
// destroyed first.
class Watchdog {
 public:
  Watchdog(std::chrono::seconds limit, std::string what)
      : what_(std::move(what)), thread_([this, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish within %lld s (a lost wake-up?); aborting\n",
                         what_.c_str(), static_cast<long long>(limit.count()));
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::string what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;  // last: started once the members it uses exist
};

// The limit of one test: generous, since a test that takes seconds may take many minutes on one
// starved core of a loaded machine (and longer under a sanitizer), and below the ctest time limit
// of the whole program, so that the watchdog's message comes first.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr std::chrono::seconds kTestWatchdogLimit{1800};
#else
inline constexpr std::chrono::seconds kTestWatchdogLimit{900};
#endif

// Holds a Watchdog over each test while it runs.
class TestWatchdogListener final : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo& test) override {
    watchdog_ = std::make_unique<Watchdog>(kTestWatchdogLimit,
                                           std::string("test ") + test.test_suite_name() + "." + test.name());
  }
  void OnTestEnd(const ::testing::TestInfo&) override { watchdog_.reset(); }

 private:
  std::unique_ptr<Watchdog> watchdog_;
};

// Registers the per-test watchdog with GoogleTest; returns true (for a static initializer).
inline bool install_test_watchdog() {
  ::testing::UnitTest::GetInstance()->listeners().Append(new TestWatchdogListener);
  return true;
}

}  // namespace velkoro::platform::testing
