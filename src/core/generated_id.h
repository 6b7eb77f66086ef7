// Generated-ID policies: the bit layouts of native_range_v1 and hilo_v1 IDs, the decoding of an
// explicit key against a table's policy, the allocation-owner map that ties native-range owner
// slots to physical shards, the probe statements that look for stray native-range IDs on a
// shard, and the process-incarnation identity of the hi/lo allocator.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/types.h"

namespace velkoro::core {

// native_range_v1: bit 63 clear, bit 62 set, owner slot in bits 52-61, local sequence in bits
// 0-51. The ID of slot s and local sequence l is 2^62 + s * 2^52 + l; local sequence 0 is
// reserved, so slot s owns 2^62 + s * 2^52 + 1 .. 2^62 + s * 2^52 + 2^52 - 1. Every value below
// 2^62 (negatives included) is an ordinary value.
inline constexpr std::int64_t kNativeRangeBase = std::int64_t{1} << 62;
inline constexpr int kNativeRangeLocalBits = 52;
inline constexpr std::uint64_t kNativeRangeLocalMask = (std::uint64_t{1} << kNativeRangeLocalBits) - 1;
inline constexpr std::uint16_t kMaxOwnerSlot = 1023;

// hilo_v1: IDs in [2^61, 2^62), the sequence in bits 0-60, sequence 0 reserved. Values below
// 2^61 are ordinary; 2^62 and above belong to another namespace. Sequences are leased in blocks.
inline constexpr std::int64_t kHiloBase = std::int64_t{1} << 61;
inline constexpr std::uint64_t kHiloSequenceMask = (std::uint64_t{1} << 61) - 1;
inline constexpr std::uint64_t kHiloBlockSize = 4096;

// The policy's name as messages and SQL show it: "none", "native_range_v1", "hilo_v1".
std::string_view generated_id_policy_name(GeneratedIdPolicy policy) noexcept;

// ---- Decoding -------------------------------------------------------------------------------

// An explicit value that is not an allocator ID of the table's policy.
struct PlainId {
  std::int64_t value = 0;
  bool operator==(const PlainId&) const = default;
};
// A native_range_v1 ID: owner slot (10 bits) and local sequence (52 bits, never 0).
struct NativeRangeId {
  std::uint16_t owner_slot = 0;
  std::uint64_t local_sequence = 0;
  bool operator==(const NativeRangeId&) const = default;
};
// A hilo_v1 ID: its sequence (61 bits, never 0).
struct HiloId {
  std::uint64_t sequence = 0;
  bool operator==(const HiloId&) const = default;
};
using DecodedGeneratedId = std::variant<PlainId, NativeRangeId, HiloId>;

// Decodes an explicit key value under `policy`. Fails with InvalidArgument for a native-range ID
// with local sequence 0, a hi/lo ID with sequence 0, or a value of 2^62 or more under hilo_v1.
Result<DecodedGeneratedId> decode_generated_id(GeneratedIdPolicy policy, std::int64_t value);

// ---- Allocation owners ----------------------------------------------------------------------

enum class OwnerState : std::uint8_t { Active = 1, Retired = 2 };

// One entry of the manifest's owner table.
struct AllocationOwner {
  std::uint16_t owner_slot = 0;
  std::uint16_t physical_shard_id = 0;
  OwnerState owner_state = OwnerState::Active;

  bool operator==(const AllocationOwner&) const = default;
};

// A validated owner map; only validate_allocation_owner_map builds one.
struct AllocationOwnerMap {
  // Sorted by owner_slot, slots unique, every slot at most kMaxOwnerSlot.
  std::vector<AllocationOwner> owners;
  // Index = physical shard: the slot of that shard's single Active owner.
  std::vector<std::uint16_t> active_slot_by_shard;

  bool operator==(const AllocationOwnerMap&) const = default;
};

// Checks the stored entries of an owner map and builds it; the first broken rule is returned:
// at least one shard, at least one entry per shard, slots at most 1023 (NumericOutOfRange),
// unique slots, shards inside the shard set, one Active owner per shard, and every Retired
// owner's slot below the Active slot of its shard.
Result<AllocationOwnerMap> validate_allocation_owner_map(std::uint16_t shard_count,
                                                         std::vector<AllocationOwner> entries);

// The physical shard of the owner in `slot`, Active or Retired; nothing when no entry has it.
// `owners` must be sorted by slot (as an AllocationOwnerMap's are).
std::optional<ShardId> owner_for_slot(std::span<const AllocationOwner> owners,
                                      std::uint16_t slot) noexcept;

// FailedPrecondition "native_range_v1 owner {slot} is not assigned to an active physical shard".
EngineError native_range_owner_unassigned(std::uint16_t slot);

// ---- Probe statements -----------------------------------------------------------------------

// An inclusive interval of IDs.
struct IdRange {
  std::int64_t low = 0;
  std::int64_t high = 0;
  bool operator==(const IdRange&) const = default;
};

// For each range, in order: "SELECT "c" FROM "t" WHERE "c" BETWEEN {low} AND {high} LIMIT 1".
// `column` and `table` are plain catalog names (not quoted): each must satisfy the catalog
// identifier rule (else the identifier error, InvalidArgument) and is quoted here, so no caller
// text ever reaches the SQL unchecked. No ranges give no statements.
Result<std::vector<std::string>> native_range_probe_queries(std::span<const IdRange> ranges,
                                                            std::string_view column,
                                                            std::string_view table);

// ---- Hi/lo incarnation ----------------------------------------------------------------------

inline constexpr std::size_t kHiloIncarnationIdentitySize = 32;

// The block of hi/lo sequences that this incarnation holds for one table: the next sequence to
// hand out and the last sequence of the block.
struct HiloLeasedBlock {
  std::uint64_t next_sequence = 0;
  std::uint64_t last_sequence = 0;
};

// The identity of one process's hi/lo allocator for a data directory, with the allocation table
// that shard storage fills (by table id) under `mutex`. Neither copyable nor movable: it is shared
// by pointer.
struct HiloIncarnation {
  std::array<std::uint8_t, kHiloIncarnationIdentitySize> identity{};
  std::mutex mutex;
  std::map<std::uint64_t, HiloLeasedBlock> blocks;  // guarded by mutex; empty when created

  HiloIncarnation() = default;
  HiloIncarnation(const HiloIncarnation&) = delete;
  HiloIncarnation& operator=(const HiloIncarnation&) = delete;
};

// A new incarnation with 32 bytes from the operating system's secure entropy source; fails with
// StorageUnavailable "failed to create the hilo_v1 process-incarnation identity" (the system
// error as source). Nothing is retried.
Result<std::unique_ptr<HiloIncarnation>> create_hilo_incarnation_identity();

}  // namespace velkoro::core
