/*
 * Tests the pool module against storage roots whose catalog sets only a shard count, which is
 * enough because admission opens no connection. Permit accounting is checked by reading each
 * semaphore's free count before and after. The tests cover the sizes build_shard_pools derives,
 * Busy refusal once connections plus queue are taken, and a queued waiter getting a freed permit.
 * They also check that cancellation, a failure part way through an all-shards admission, or
 * abandoning a step leaves the counts whole. The idle-list fixture fills lists by hand with
 * connections to a scratch file to test draining and poisoning.
 */
#include "storage/pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <sqlite3.h>

#include "core/worker.h"
#include "platform/runtime/race.h"
#include "platform/testing/scratch_database_test.h"

namespace velkoro::storage {
namespace {

using namespace std::chrono_literals;

// A storage root whose catalog has `shards` physical shards; enough for admission, which opens
// no connection.
StorageRoot root_with_shards(std::uint16_t shards) {
  auto snapshot = std::make_shared<core::CatalogSnapshot>();
  snapshot->routing.shard_count = shards;
  return StorageRoot{ShardLayout{}, std::filesystem::path("/nonexistent"), std::move(snapshot), nullptr};
}

// On failure the helper records it and returns an empty list, so the test fails on its own checks
// instead of crashing.
ShardPools pools_of(std::uint16_t shards, std::uint64_t connections, std::uint64_t queue) {
  Result<ShardPools> pools = build_shard_pools(root_with_shards(shards), connections, queue);
  EXPECT_TRUE(pools) << pools.error().diagnostic();
  return pools ? std::move(*pools) : ShardPools{};
}

// Admits at once or fails at once: a step that would wait is a test failure, not a hang.
Result<ShardAdmission> admit_now(const ShardPools& pools, ShardId shard, ConnectionAffinity affinity) {
  // One poll with a fresh waiter; unwatch runs before the step goes out of scope whether or not it
  // finished.
  AcquireShardConnection step = acquire_shard_connection(pools, shard, affinity);
  platform::Waiter waiter;
  std::optional<Result<ShardAdmission>> out = step.poll(waiter);
  step.unwatch();
  if (!out) return fail(ErrorKind::Internal, "the admission had to wait");
  return std::move(*out);
}

// The permits of `pool` that are free, as (admission, connections).
std::pair<std::uint64_t, std::uint64_t> free_permits(const ShardPool& pool) {
  return {pool.admission->available_permits(), pool.connections->available_permits()};
}

TEST(ConnectionAffinity, EqualWhenBothUnkeyedOrSameKey) {
  EXPECT_EQ(ConnectionAffinity::unkeyed(), ConnectionAffinity::unkeyed());
  EXPECT_EQ(ConnectionAffinity::keyed(7), ConnectionAffinity::keyed(7));
  EXPECT_NE(ConnectionAffinity::keyed(7), ConnectionAffinity::keyed(8));
  // unkeyed() reads as key 0, yet keyed(0) differs from it because the tags differ.
  EXPECT_NE(ConnectionAffinity::keyed(0), ConnectionAffinity::unkeyed());
}

TEST(BuildShardPools, OnePoolPerShardWithItsPermits) {
  // 2 connections and 3 queue slots per shard give 5 admission permits, 2 connection permits and
  // an idle list with room for 2.
  ShardPools pools = pools_of(4, 2, 3);
  ASSERT_EQ(pools.size(), 4u);
  for (ShardId shard = 0; shard < 4; ++shard) {
    EXPECT_EQ(pools[shard]->shard, shard);
    EXPECT_EQ(free_permits(*pools[shard]), std::make_pair(std::uint64_t{5}, std::uint64_t{2}));
    EXPECT_EQ(pools[shard]->idle.lock().value()->capacity(), 2u);
  }
}

// Traces the order of build_shard_pools' checks. {1, kLimit} exceeds the permit limit by one, and
// {1, kLimit - 1} sums exactly to it and builds. {kLimit - 1, 1} passes the semaphore check only
// to be refused by the pool bound of 16.
TEST(BuildShardPools, RefusesCapacitiesOutsideTheSemaphoreRangeOrThePoolsRoom) {
  constexpr std::uint64_t kLimit = platform::Semaphore::kMaxPermits;  // 2^61 - 1
  const struct {
    std::uint64_t connections;
    std::uint64_t queue;
    const char* message;  // nullptr: built
  } cases[] = {
      {0, 1, "connections per shard must be at least 1"},
      {1, kLimit, "connection and queue capacity exceeds the semaphore limit"},
      {UINT64_MAX, 1, "connection and queue capacity exceeds the semaphore limit"},
      {2, UINT64_MAX - 1, "connection and queue capacity exceeds the semaphore limit"},
      {1, kLimit - 1, nullptr},
      // Within the semaphore's range, but more connections than any configuration allows: the
      // idle list is preallocated for them, which must not turn into a failed allocation.
      {17, 1, "connections per shard must be between 1 and 16"},
      {std::uint64_t{1} << 40, 1, "connections per shard must be between 1 and 16"},
      {kLimit - 1, 1, "connections per shard must be between 1 and 16"},
      {16, 1, nullptr},
  };
  // Each case is built over two shards. A refused case must be InvalidArgument with the exact
  // message; an accepted one only needs to build.
  for (const auto& c : cases) {
    Result<ShardPools> pools = build_shard_pools(root_with_shards(2), c.connections, c.queue);
    if (c.message == nullptr) {
      EXPECT_TRUE(pools) << c.connections << " + " << c.queue;
      continue;
    }
    ASSERT_FALSE(pools) << c.connections << " + " << c.queue;
    EXPECT_EQ(pools.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(pools.error().diagnostic(), c.message);
  }
}

TEST(ShardPoolLookup, RefusesAShardBeyondThePools) {
  // With 4 pools the valid shards are 0 to 3, so 4 is the first out of range. The admission step
  // reports the same lookup error on its first poll.
  ShardPools pools = pools_of(4, 1, 1);
  Result<SharedShardPool> pool = shard_pool(pools, 4);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(pool.error().diagnostic(), "shard 4 is outside the configured pool range");
  Result<ShardAdmission> admitted = admit_now(pools, 4, ConnectionAffinity::unkeyed());
  ASSERT_FALSE(admitted);
  EXPECT_EQ(admitted.error().diagnostic(), "shard 4 is outside the configured pool range");
}

// Two connections and one queue slot: two requests hold connections, a third waits for one, and
// a fourth is refused at once; when a connection is given back, the waiter gets it.
TEST(AcquireShardConnection, AdmitsConnectionsPlusQueueAndRefusesTheRest) {
  // The admission total is 2 + 1 = 3 per shard.
  ShardPools pools = pools_of(2, 2, 1);
  const auto affinity = ConnectionAffinity::keyed(1);
  std::optional<Result<ShardAdmission>> first = admit_now(pools, 0, affinity);
  std::optional<Result<ShardAdmission>> second = admit_now(pools, 0, affinity);
  ASSERT_TRUE(*first && *second);

  std::atomic<bool> third_admitted{false};
  std::optional<Result<ShardAdmission>> third;
  std::thread waiter([&] {
    // block_on holds this thread until the step completes, here until a connection permit is given
    // back.
    third.emplace(platform::block_on(acquire_shard_connection(pools, 0, affinity)));
    third_admitted = true;
  });
  // The third request holds its admission permit once it queues for a connection.
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 seconds for the third request to take its admission permit. It takes that
  // permit on its first poll, before it queues.
  while (pools[0]->admission->available_permits() != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(pools[0]->admission->available_permits(), 0u) << "the third request never queued";
  EXPECT_FALSE(third_admitted);

  // All three admission permits are out, so the fourth request is refused without waiting.
  Result<ShardAdmission> fourth = admit_now(pools, 0, affinity);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(fourth.error().diagnostic(), "shard 0 connection queue is full");
  // Another shard is not affected.
  EXPECT_TRUE(admit_now(pools, 1, affinity));

  first.reset();  // both permits back; the waiter takes the connection permit
  waiter.join();
  ASSERT_TRUE(third.has_value() && third->has_value());
  // Second and third hold 2 of the 3 admission permits and both connection permits: (1, 0).
  EXPECT_EQ(free_permits(*pools[0]), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  second.reset();
  third.reset();
  EXPECT_EQ(free_permits(*pools[0]), std::make_pair(std::uint64_t{3}, std::uint64_t{2}));
}

// A request cancelled while it waits for a connection permit gives its admission permit back,
// also when the cancellation and the permit arrive together; whoever wins, the counts come back
// whole once everything is released.
TEST(AcquireShardConnection, AnInterruptedWaiterLeavesNoPermitBehind) {
  // One connection and one queue slot give an admission total of 2.
  ShardPools pools = pools_of(2, 1, 1);
  auto shutdown = core::new_cancellation_token();
  int step_wins = 0;
  // The rounds vary their delays to vary which arrives first, the freed permit or the
  // cancellation.
  for (int round = 0; round < 1000; ++round) {
    std::optional<ShardAdmission> holder;
    {
      // The holder takes the only connection permit, so the request below must queue.
      Result<ShardAdmission> held = admit_now(pools, 0, ConnectionAffinity::keyed(1));
      ASSERT_TRUE(held);
      holder.emplace(std::move(*held));
    }
    auto token = core::new_cancellation_token();
    std::atomic<bool> started{false};
    std::optional<Result<ShardAdmission>> won;
    std::thread request([&] {
      AcquireShardConnection step = acquire_shard_connection(pools, 0, ConnectionAffinity::keyed(2));
      // The step is raced against an interrupt built from this round's token and a shutdown token
      // that is never cancelled.
      core::WaitInterrupt interrupt = core::wait_interrupt(std::nullopt, token, shutdown);
      started = true;
      auto outcome = core::race_interrupt(step, interrupt);
      // Only a step that won leaves an output. A lost race drops the step at the end of the
      // lambda, which must give its admission permit back.
      if (outcome.step) won.emplace(std::move(*outcome.step));
    });
    while (!started) std::this_thread::yield();
    if (round % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    // Every third round frees the connection permit just before cancelling, so the step can win.
    if (round % 3 == 0) holder.reset();  // the permit and the cancellation race
    token->cancel();
    request.join();
    if (won) {
      ++step_wins;
      // A step that won must have been granted a permit, not failed.
      ASSERT_TRUE(won->has_value()) << won->error().diagnostic();
    }
    won.reset();
    holder.reset();
    // Whoever won, once everything is dropped both admission permits and the connection permit are
    // free.
    ASSERT_EQ(free_permits(*pools[0]), std::make_pair(std::uint64_t{2}, std::uint64_t{1})) << "round " << round;
  }
  // Later requests are admitted as usual.
  EXPECT_TRUE(admit_now(pools, 0, ConnectionAffinity::keyed(3)));
  // How often the step won depends on timing, so it is recorded rather than asserted.
  RecordProperty("step_wins", step_wins);
}

TEST(AcquireAllShards, AdmitsEveryShardInOrder) {
  // With a queue capacity of 0, each shard has one admission and one connection permit, so an
  // admitted shard shows (0, 0).
  ShardPools pools = pools_of(3, 1, 0);
  Result<std::vector<ShardAdmission>> all = platform::block_on(acquire_all_shards(pools, ConnectionAffinity::unkeyed()));
  ASSERT_TRUE(all) << all.error().diagnostic();
  ASSERT_EQ(all->size(), 3u);
  for (ShardId shard = 0; shard < 3; ++shard) {
    EXPECT_EQ((*all)[shard].pool->shard, shard);
    EXPECT_EQ(free_permits(*pools[shard]), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  }
  // Clearing the vector destroys each ShardAdmission, whose destructor releases both its permits.
  all->clear();
  for (ShardId shard = 0; shard < 3; ++shard) {
    EXPECT_EQ(free_permits(*pools[shard]), std::make_pair(std::uint64_t{1}, std::uint64_t{1}));
  }
}

TEST(AcquireAllShards, AFailureOnOneShardReleasesTheShardsBefore) {
  ShardPools pools = pools_of(4, 1, 1);
  // Shard 2 has no admission permit left.
  auto taken_a = pools[2]->admission->try_acquire();
  auto taken_b = pools[2]->admission->try_acquire();
  ASSERT_TRUE(taken_a && taken_b);
  Result<std::vector<ShardAdmission>> all = platform::block_on(acquire_all_shards(pools, ConnectionAffinity::unkeyed()));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind(), ErrorKind::Busy);
  EXPECT_EQ(all.error().diagnostic(), "shard 2 connection queue is full");
  // Shards 0 and 1 were admitted and then released, and shard 3 was never started. Shard 2 is left
  // out because the test still holds its permits.
  for (ShardId shard : {0, 1, 3}) {
    EXPECT_EQ(free_permits(*pools[shard]), std::make_pair(std::uint64_t{2}, std::uint64_t{1})) << "shard " << shard;
  }
}

TEST(AcquireAllShards, AnAbandonedAdmissionReleasesWhatItHolds) {
  ShardPools pools = pools_of(3, 1, 1);
  // The blocker holds shard 1's only connection permit, so the all-shards step queues there.
  std::optional<Result<ShardAdmission>> blocker = admit_now(pools, 1, ConnectionAffinity::keyed(9));
  ASSERT_TRUE(*blocker);
  {
    AcquireAllShards step = acquire_all_shards(pools, ConnectionAffinity::unkeyed());
    platform::Waiter waiter;
    EXPECT_FALSE(step.poll(waiter).has_value());  // shard 0 admitted, shard 1 waits
    step.unwatch();
    // The step holds shard 0's admission and connection permits.
    EXPECT_EQ(free_permits(*pools[0]), std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
  }
  // The step was destroyed with shard 0 admitted and shard 1 queued. Freeing the blocker then
  // brings every shard back to (2, 1).
  blocker.reset();
  for (ShardId shard = 0; shard < 3; ++shard) {
    EXPECT_EQ(free_permits(*pools[shard]), std::make_pair(std::uint64_t{2}, std::uint64_t{1})) << "shard " << shard;
  }
}

// Idle lists filled by hand with connections to a scratch file.
class IdleListTest : public ::testing::Test {
 protected:
  PooledConnection new_connection() {
    // Every connection opens the same scratch file and is marked with generation 0.
    auto opened = platform::Connection::open(dir_.file("idle.sqlite"), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(opened);
    return PooledConnection(ControlledConnection(std::move(*opened)), std::make_shared<AuthorizerFlags>(), 0);
  }
  void add_idle(ShardPool& pool, int count) {
    auto guard = lock_idle_connections(pool);
    ASSERT_TRUE(guard);
    for (int i = 0; i < count; ++i) (*guard)->push_back(new_connection());
  }
  static std::size_t idle_count(ShardPool& pool) { return pool.idle.lock().value()->size(); }

  platform::testing::ScratchDir dir_;
};

TEST_F(IdleListTest, DrainClosesEveryIdleConnection) {
  ShardPools pools = pools_of(3, 2, 1);
  // Draining empty lists closes nothing and still succeeds.
  Result<std::uint64_t> none = drain_idle_connections(pools);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  add_idle(*pools[0], 2);
  add_idle(*pools[2], 1);
  Result<std::uint64_t> drained = drain_idle_connections(pools);
  ASSERT_TRUE(drained);
  // Shards 0 and 2 hold 2 + 1 idle connections.
  EXPECT_EQ(*drained, 3u);
  for (const auto& pool : pools) EXPECT_EQ(idle_count(*pool), 0u);
}

TEST_F(IdleListTest, AFailureInsideTheIdleLockPoisonsIt) {
  ShardPools pools = pools_of(3, 2, 1);
  add_idle(*pools[0], 1);
  add_idle(*pools[2], 1);
  // The guard is destroyed while the exception unwinds, which poisons shard 1's list.
  try {
    auto guard = lock_idle_connections(*pools[1]);
    ASSERT_TRUE(guard);
    throw std::runtime_error("failure inside the idle lock");
  } catch (const std::runtime_error&) {
  }
  Result<IdleList::Guard> locked = lock_idle_connections(*pools[1]);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(locked.error().diagnostic(),
            "shard 1 idle connection pool is poisoned: poisoned lock: another task failed inside");

  // The drain stops at shard 1: shard 0's connection was taken (and closed), shard 2 untouched.
  Result<std::uint64_t> drained = drain_idle_connections(pools);
  ASSERT_FALSE(drained);
  // The drain fails with the same poisoned-lock error that a direct lock returns.
  EXPECT_EQ(drained.error().diagnostic(), locked.error().diagnostic());
  EXPECT_EQ(idle_count(*pools[0]), 0u);
  EXPECT_EQ(idle_count(*pools[2]), 1u);
}

}  // namespace
}  // namespace velkoro::storage
