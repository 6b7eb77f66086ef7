// Readers of the manifest's shard catalog: the shard count, the downgrade fence, the routing
// configuration, the physical shard list and the map of virtual buckets onto physical shards.
// They only read, inside whatever the caller has open, and check content only (the structural
// checks of the tables come first).
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/routing.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

// The stored shard count; it must be 2 to 64 and equal `requested`.
Result<std::uint16_t> read_manifest_config(platform::Connection& connection, std::uint16_t requested);

// The fence must hold exactly one row equal to `version`.
Result<void> read_downgrade_fence(platform::Connection& connection, std::uint32_t version);

// The routing row; a successful read is always {1, 1, 1, 1}.
Result<core::RoutingConfig> read_routing_config(platform::Connection& connection);

// Shards 0 to shard_count - 1, each 'active'.
Result<void> read_physical_shards(platform::Connection& connection, std::uint16_t shard_count);

// The 4096 bucket owners, which must equal the generation-1 map for `shard_count`.
Result<std::vector<ShardId>> read_virtual_bucket_map(platform::Connection& connection,
                                                     std::uint16_t shard_count);

// The durable shard catalog as one value.
struct ShardCatalog {
  std::uint16_t shard_count = 0;
  core::RoutingConfig routing_config;
  std::vector<ShardId> bucket_map;
};

// Checks the columns and SQL of the five shard-catalog tables (the fence against
// `fence_sql`), then runs the five readers in order.
Result<ShardCatalog> validate_shard_catalog(platform::Connection& connection, std::uint16_t requested,
                                            std::uint32_t version, std::string_view fence_sql);

// The routing catalog of a validated shard catalog.
core::RoutingCatalog to_routing_catalog(ShardCatalog catalog);

}  // namespace velkoro::storage
