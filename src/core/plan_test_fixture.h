// Shared set-up of the planning tests: a four-shard catalog with tables of every placement and
// generated-ID policy, and the front end run the way the roads run it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/catalog_snapshot.h"
#include "core/planner.h"
#include "sql/front_test_util.h"

namespace velkoro::core::testing {

// Table ids of the fixture catalog.
inline constexpr std::uint64_t kIntTable = 1;     // t, sharded by Int64 k
inline constexpr std::uint64_t kTextTable = 2;    // s, sharded by Text k
inline constexpr std::uint64_t kGlobalTable = 3;  // g
inline constexpr std::uint64_t kCatalogTable = 4; // c
inline constexpr std::uint64_t kHiloTable = 5;    // h, sharded by Int64 id, hilo_v1
inline constexpr std::uint64_t kNativeTable = 6;  // n, sharded by Int64 id, native_range_v1

// A table of the default database.
inline CatalogTable catalog_table(std::uint64_t id, std::string name, TablePlacement placement,
                                  GeneratedPolicy policy = GeneratedPolicy::none()) {
  CatalogTable t;
  t.table_id = id;
  t.database_id = kDefaultDatabaseId;
  t.table_name = std::move(name);
  t.placement = std::move(placement);
  t.generated_policy = std::move(policy);
  return t;
}

// Owner slots 1-4 are the Active owners of shards 0-3; slot 0 is Retired on shard 3; slot 5 has
// no owner.
inline CatalogSnapshot fixture_snapshot(bool with_owners = true) {
  std::vector<CatalogTable> tables = {
      catalog_table(kCatalogTable, "c", TablePlacement::catalog()),
      catalog_table(kGlobalTable, "g", TablePlacement::global()),
      catalog_table(kHiloTable, "h", TablePlacement::sharded("id", ShardKeyType::Int64),
                    GeneratedPolicy::hilo_v1("id")),
      catalog_table(kNativeTable, "n", TablePlacement::sharded("id", ShardKeyType::Int64),
                    GeneratedPolicy::native_range_v1("id")),
      catalog_table(kTextTable, "s", TablePlacement::sharded("k", ShardKeyType::Text)),
      catalog_table(kIntTable, "t", TablePlacement::sharded("k", ShardKeyType::Int64)),
  };
  CatalogSnapshot snapshot;
  snapshot.routing.shard_count = 4;
  snapshot.routing.bucket_map = generation1_bucket_map(4);
  snapshot.catalog = LogicalCatalog({{"default", kDefaultDatabaseId}}, std::move(tables), 7);
  if (with_owners) {
    auto owners = validate_allocation_owner_map(
        4, {{0, 3, OwnerState::Retired}, {1, 0, OwnerState::Active}, {2, 1, OwnerState::Active},
            {3, 2, OwnerState::Active}, {4, 3, OwnerState::Active}});
    if (owners) snapshot.allocation_owners = std::move(*owners);
  }
  return snapshot;
}

// The shard that an Int64 key routes to by hash.
inline ShardId int_shard(const CatalogSnapshot& snapshot, std::int64_t key) {
  return *route_key(snapshot.routing, encode_routing_key(key));
}

// The first key from `from` upward whose hash shard satisfies `wanted`.
template <class F>
std::int64_t find_int_key(const CatalogSnapshot& snapshot, std::int64_t from, F wanted) {
  for (std::int64_t k = from;; ++k)
    if (wanted(int_shard(snapshot, k))) return k;
}

// A native_range_v1 ID of `slot` and local sequence `local`.
inline std::int64_t native_id(std::uint16_t slot, std::uint64_t local) {
  return kNativeRangeBase + static_cast<std::int64_t>((std::uint64_t{slot} << kNativeRangeLocalBits) + local);
}

// Plans `sql` as the roads do, with an optional explicit routing key.
inline Result<BoundStatementPlan> plan(const CatalogSnapshot& snapshot, const std::string& sql,
                                       std::vector<SqlValue> params = {},
                                       std::optional<std::string> explicit_key = std::nullopt) {
  auto translated = sql::testing::translate(sql);
  if (!translated) return fail(std::move(translated.error()));
  std::optional<std::span<const std::uint8_t>> key;
  if (explicit_key)
    key = std::span(reinterpret_cast<const std::uint8_t*>(explicit_key->data()), explicit_key->size());
  BoundStatementInput input{snapshot.catalog, *translated, params, kDefaultDatabaseId, 0, key,
                            snapshot.allocation_owners ? &*snapshot.allocation_owners : nullptr};
  return plan_bound_statement(input, snapshot.routing);
}

}  // namespace velkoro::core::testing
