// Readers of the physical shard layout, the allocation owners of native_range_v1 IDs, the
// activation of generated-ID policies and the durable hi/lo blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/catalog.h"
#include "core/generated_id.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_schema.h"

namespace velkoro::storage {

// The state of the shard layout as stored.
enum class ShardLayoutState : std::uint8_t { Creating = 1, Adopting = 2, Ready = 3 };

// Whether a table's generated-ID policy is active, as stored.
enum class GeneratedIdActivation : std::uint8_t { Inactive = 0, Active = 1 };

// The physical shard layout of the manifest (and of every shard's identity row).
struct ShardLayout {
  std::array<std::uint8_t, 16> layout_id{};
  std::uint32_t shard_application_id = static_cast<std::uint32_t>(kShardApplicationId);
  std::uint32_t shard_metadata_version = 1;
  ShardLayoutState layout_state = ShardLayoutState::Creating;
  bool operator==(const ShardLayout&) const = default;
};

// The layout singleton row.
Result<ShardLayout> read_shard_layout(platform::Connection& connection);

// 1, 2, 3 -> Creating, Adopting, Ready; anything else is DataCorruption.
Result<ShardLayoutState> decode_shard_layout_state(std::int64_t stored);

// The owner table (its shape chosen by the manifest's user_version) validated into a map.
Result<core::AllocationOwnerMap> read_allocation_owners(platform::Connection& connection, std::uint16_t shard_count);

// The ids of the tables whose policy is `policy_code` (1 native_range_v1, 2 hilo_v1) and whose
// activation state is 1, ascending. Every row is checked whatever its policy.
Result<std::vector<std::uint64_t>> read_generated_id_activation(platform::Connection& connection,
                                                                std::int64_t policy_code);

// Checks one lease row per active hilo_v1 table, each fresh or holding one coherent block.
Result<void> read_hilo_leases(platform::Connection& connection, const core::LogicalCatalog* catalog,
                              const std::vector<std::uint64_t>& active_hilo_tables);

}  // namespace velkoro::storage
