// The idle lock of a pool is never held across an allocation: an allocation failure there would
// unwind through the lock and poison the pool for good. These tests make every allocation of the
// test's thread fail while a checkout, a drain or a return runs, and check that the pool still
// serves afterwards.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include <sqlite3.h>

#include "platform/testing/allocation_hooks_test.h"
#include "storage/pool/checkout.h"
#include "storage/pool/pool.h"

namespace velkoro::storage {
namespace {

using platform::testing::FailingAllocations;

// Runs `work`, which may fail with bad_alloc, under failing allocations.
template <class Work>
void run_without_memory(Work work) {
  try {
    FailingAllocations failing;
    work();
  } catch (const std::bad_alloc&) {
  }
}

// A storage root over a directory that holds no shard: a checkout that must open a connection
// fails, one that finds an idle connection does not open anything.
StorageRoot root_with_shards(std::uint16_t shards) {
  auto snapshot = std::make_shared<core::CatalogSnapshot>();
  snapshot->routing.shard_count = shards;
  return StorageRoot{ShardLayout{}, std::filesystem::path("/nonexistent"), std::move(snapshot), nullptr};
}

// An open in-memory connection standing for a pooled one, opened at `generation`.
PooledConnection memory_connection(std::uint64_t generation) {
  auto opened = platform::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) std::abort();
  return PooledConnection(ControlledConnection(std::move(*opened)), std::make_shared<AuthorizerFlags>(), generation);
}

ShardAdmission admit(const ShardPools& pools, ShardId shard) {
  AcquireShardConnection step = acquire_shard_connection(pools, shard, ConnectionAffinity::keyed(1));
  platform::Waiter waiter;
  std::optional<Result<ShardAdmission>> out = step.poll(waiter);
  step.unwatch();
  if (!out || !*out) std::abort();
  return std::move(**out);
}

std::size_t idle_count(ShardPool& pool) {
  auto guard = lock_idle_connections(pool);
  EXPECT_TRUE(guard) << guard.error().diagnostic();
  return guard ? (*guard)->size() : 0;
}

TEST(PoolAllocation, ACheckoutThatSetsConnectionsAsideAllocatesNothingUnderTheLock) {
  ShardPools pools = build_shard_pools(root_with_shards(2), 2, 1).value();
  ShardPool& pool = *pools[0];
  {
    auto guard = lock_idle_connections(pool);
    ASSERT_TRUE(guard);
    // Opened before the live generation moved past them: the checkout sets both aside.
    (*guard)->push_back(memory_connection(7));
    (*guard)->push_back(memory_connection(7));
  }
  auto control = core::RequestControl::create(std::nullopt);
  ShardAdmission admission = admit(pools, 0);
  // The stale connections are closed; the new one cannot be opened (no file, no memory).
  run_without_memory([&] { (void)checkout_connection(std::move(admission), control); });
  EXPECT_FALSE(pool.idle.is_poisoned());
  EXPECT_EQ(idle_count(pool), 0u);
}

TEST(PoolAllocation, ADrainAllocatesNothingUnderTheLocks) {
  ShardPools pools = build_shard_pools(root_with_shards(2), 2, 1).value();
  for (const SharedShardPool& pool : pools) {
    auto guard = lock_idle_connections(*pool);
    ASSERT_TRUE(guard);
    (*guard)->push_back(memory_connection(0));
  }
  run_without_memory([&] { (void)drain_idle_connections(pools); });
  for (const SharedShardPool& pool : pools) EXPECT_FALSE(pool->idle.is_poisoned());
  Result<std::uint64_t> drained = drain_idle_connections(pools);
  ASSERT_TRUE(drained) << drained.error().diagnostic();
  EXPECT_EQ(*drained + idle_count(*pools[0]) + idle_count(*pools[1]), 2u);
}

// The return never fails and never allocates: a connection that finds the idle list without room
// is closed instead of growing the list.
TEST(PoolAllocation, AReturnNeverGrowsTheIdleList) {
  ShardPools pools = build_shard_pools(root_with_shards(2), 1, 1).value();
  ShardPool& pool = *pools[0];
  {
    auto guard = lock_idle_connections(pool);
    ASSERT_TRUE(guard);
    (*guard)->push_back(memory_connection(0));
  }
  std::optional<CheckedOutConnection> checked_out;
  checked_out.emplace(admit(pools, 0), memory_connection(0), false);
  std::weak_ptr<AuthorizerFlags> returned = checked_out->connection->flags;
  {
    FailingAllocations failing;
    checked_out.reset();
  }
  EXPECT_TRUE(returned.expired()) << "the returned connection was kept";
  EXPECT_FALSE(pool.idle.is_poisoned());
  auto guard = lock_idle_connections(pool);
  ASSERT_TRUE(guard);
  EXPECT_EQ((*guard)->size(), 1u);
  EXPECT_EQ((*guard)->capacity(), 1u);
}

}  // namespace
}  // namespace velkoro::storage
