// Validation of the native_range_v1 allocators of one shard. Each physical shard hands out the
// IDs of a native_range_v1 table through AUTOINCREMENT from the range of the allocation owner
// active on it, and the router sends an explicit ID to the shard of the owner whose slot it
// carries. Both only hold while every sequence row lies inside its active owner's range and not
// behind a stored ID, and while no stored ID belongs to an owner routed to another shard; this
// unit checks exactly that, reading only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/catalog.h"
#include "core/generated_id.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

// The first and last ID of owner slot `slot`'s range: R0 = 2^62 + slot * 2^52 (local sequence 0,
// never handed out) and R1 = R0 + 2^52 - 1.
constexpr std::int64_t native_range_start(std::uint16_t slot) noexcept {
  return core::kNativeRangeBase | (static_cast<std::int64_t>(slot) << core::kNativeRangeLocalBits);
}
constexpr std::int64_t native_range_end(std::uint16_t slot) noexcept {
  return native_range_start(slot) | static_cast<std::int64_t>(core::kNativeRangeLocalMask);
}

// The foreign intervals of a shard to which the owner slots `routed_slots` (ascending, unique,
// each at most 1023) are routed: the parts of [2^62, 2^63 - 1] outside every [R0(u) + 1, R1(u)],
// in ascending order. Each owner's start R0(u) lies in one of them.
std::vector<core::IdRange> native_range_gaps(std::span<const std::uint16_t> routed_slots);

// DataCorruption "native_range_v1 allocator state for table {table} is invalid: {detail}".
EngineError invalid_native_range_state_error(std::string_view table, std::string detail);
// An SQLite failure while validating `table`: mapped as the system's own statement, kind by
// read_failure_kind, "failed to validate native_range_v1 allocator state for table {table}", the
// mapped error as source.
EngineError native_range_validation_error(std::string_view table, platform::SqliteFailure failure);

// Checks the native_range_v1 allocators of physical shard `shard` on `connection`: the shard has
// an active owner; for each checked table (catalog order; only ids in `active_table_ids` when
// given, an ascending list) the sequence row is exactly one integer inside the active owner's
// range, no stored ID lies in a foreign interval of the shard, and the sequence is not behind the
// highest stored ID of the owner's range. The first failure is returned; nothing is written.
Result<void> validate_native_range_allocators(platform::Connection& connection,
                                              const core::LogicalCatalog& catalog,
                                              const core::AllocationOwnerMap& owners, ShardId shard,
                                              std::optional<std::span<const std::uint64_t>> active_table_ids);

// validate_native_range_allocators inside one read snapshot: on an idle connection inside its own
// "BEGIN DEFERRED" ... "ROLLBACK" (the connection is idle again afterwards, also on failure); inside
// an open transaction without a statement of its own.
Result<void> validate_native_range_snapshot(platform::Connection& connection,
                                            const core::LogicalCatalog& catalog,
                                            const core::AllocationOwnerMap& owners, ShardId shard,
                                            std::optional<std::span<const std::uint64_t>> active_table_ids);

}  // namespace velkoro::storage
