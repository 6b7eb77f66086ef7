#include "platform/runtime/spin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace velkoro::platform {
namespace {

using std::chrono::microseconds;

// Quick hand-offs are watched for twice their usual length within the bounds; hand-offs that
// usually take longer than the longest watch get only the short one.
TEST(HandOffSpin, FollowsRecentWaitsWithinItsBounds) {
  const struct {
    microseconds typical;
    microseconds spin;
  } cases[] = {
      {microseconds(0), kHandOffSpin},          {microseconds(5), kHandOffSpin},
      {microseconds(100), microseconds(200)},   {microseconds(240), microseconds(480)},
      {microseconds(400), kMaxHandOffSpin},     {kMaxHandOffSpin, kMaxHandOffSpin},
      {kMaxHandOffSpin + microseconds(1), kHandOffSpin}, {microseconds(50000), kHandOffSpin},
  };
  for (const auto& c : cases) EXPECT_EQ(hand_off_spin(c.typical), c.spin) << c.typical.count();
}

TEST(HandOffSpin, SpinUntilEndsByItsLimitOrItsCondition) {
  EXPECT_TRUE(spin_until([] { return true; }, microseconds(0)));
  const auto began = std::chrono::steady_clock::now();
  EXPECT_FALSE(spin_until([] { return false; }, microseconds(200)));
  EXPECT_GE(std::chrono::steady_clock::now() - began, microseconds(200));
  int calls = 0;
  EXPECT_TRUE(spin_until([&] { return ++calls == 20; }, std::chrono::seconds(60)));
}

// Watches are admitted while running work and watches fit in the process's cores; a refused
// watch gives up at once, whatever its limit, and leaving gives the core back.
TEST(HandOffSpin, WatchesOnlyWhileACoreIsFree) {
  const int cores = CoreOccupancy::cores();
  ASSERT_GE(cores, 1);
  ASSERT_EQ(CoreOccupancy::occupied_now(), 0);
  {
    std::vector<std::unique_ptr<CoreOccupancy::RunningWork>> running;
    for (int i = 0; i < cores - 1; ++i) running.push_back(std::make_unique<CoreOccupancy::RunningWork>());
    {
      const CoreOccupancy::CpuWatch last_free_core;
      EXPECT_TRUE(last_free_core.admitted());
      const CoreOccupancy::CpuWatch over;
      EXPECT_FALSE(over.admitted());
      EXPECT_EQ(CoreOccupancy::occupied_now(), cores);
      const auto began = std::chrono::steady_clock::now();
      EXPECT_FALSE(spin_until([] { return false; }, std::chrono::seconds(60)));
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
      EXPECT_TRUE(spin_until([] { return true; }, std::chrono::seconds(60)));
    }
    const CoreOccupancy::CpuWatch freed;
    EXPECT_TRUE(freed.admitted());
  }
  EXPECT_EQ(CoreOccupancy::occupied_now(), 0);
}

// A watch that was admitted stops early once work that started after it needs its core.
TEST(HandOffSpin, AWatchGivesWayToWorkThatStartsMeanwhile) {
  const int cores = CoreOccupancy::cores();
  std::atomic<bool> watching{false};
  std::atomic<bool> gave_way{false};
  std::thread watcher([&] {
    watching = true;
    gave_way = !spin_until([] { return false; }, std::chrono::seconds(600));
  });
  while (!watching) std::this_thread::yield();
  {
    // Work on every core: the watch, once it notices, returns without waiting out its limit.
    std::vector<std::unique_ptr<CoreOccupancy::RunningWork>> running;
    for (int i = 0; i < cores; ++i) running.push_back(std::make_unique<CoreOccupancy::RunningWork>());
    watcher.join();
  }
  EXPECT_TRUE(gave_way);
  EXPECT_EQ(CoreOccupancy::occupied_now(), 0);
}

}  // namespace
}  // namespace velkoro::platform
