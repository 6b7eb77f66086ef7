// The fork generation across real forks: a child and a grandchild each see a generation their
// ancestors never had, and the parent's stays as it was.
#include "platform/os/fork_generation.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/testing/forked_child_test.h"

namespace velkoro::platform {
namespace {

TEST(ForkGeneration, EachForkGivesTheChildANewGeneration) {
  const std::uint64_t parent = fork_generation();
  const int status = platform::testing::run_in_forked_child([parent] {
    if (fork_generation() != parent + 1) return 1;
    const int grandchild =
        platform::testing::run_in_forked_child([parent] { return fork_generation() == parent + 2 ? 0 : 1; });
    if (grandchild != 0) return 2;
    // The grandchild's fork left the child's generation alone.
    return fork_generation() == parent + 1 ? 0 : 3;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(fork_generation(), parent);
}

}  // namespace
}  // namespace velkoro::platform
