#include "platform/runtime/spin.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velkoro::platform
