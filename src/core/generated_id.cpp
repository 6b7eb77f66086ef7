/*
 * Maps generated-ID policies to names, splits an explicit key into its policy's fields, checks and
 * builds the allocation-owner map, writes the per-range probe statements and creates the hi/lo
 * incarnation identity. Decoding uses only the header's layout constants, and a value below a
 * policy's base always comes back as a PlainId. The map from validate_allocation_owner_map is
 * sorted by slot, which owner_for_slot's binary search relies on. The functions share no state.
 */
#include "core/generated_id.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "common/format.h"
#include "core/catalog.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::core {

// The names are string literals with static storage, so the returned view stays valid; an enum
// value outside the three cases falls through to "none".
std::string_view generated_id_policy_name(GeneratedIdPolicy policy) noexcept {
  switch (policy) {
    case GeneratedIdPolicy::None: return "none";
    case GeneratedIdPolicy::NativeRangeV1: return "native_range_v1";
    case GeneratedIdPolicy::HiloV1: return "hilo_v1";
  }
  return "none";
}

// ---- Decoding -------------------------------------------------------------------------------

Result<DecodedGeneratedId> decode_generated_id(GeneratedIdPolicy policy, std::int64_t value) {
  // Each policy has its own base, and values below it decode as PlainId, so negative and small
  // keys are always plain; the None policy treats every value as plain.
  switch (policy) {
    case GeneratedIdPolicy::None:
      return PlainId{value};
    case GeneratedIdPolicy::NativeRangeV1: {
      // Example: 2^62 + 5 * 2^52 + 7 is not below the base; the low 52 bits give local 7, and bits
      // 52-61 give slot 5.
      if (value < kNativeRangeBase) return PlainId{value};
      const auto bits = static_cast<std::uint64_t>(value);
      const std::uint64_t local = bits & kNativeRangeLocalMask;
      if (local == 0) {
        return fail(ErrorKind::InvalidArgument,
                    "native_range_v1 row ID contains the reserved local sequence zero");
      }
      // The mask keeps ten bits, so the cast to uint16 loses nothing; kMaxInt64 decodes to slot
      // 1023 and local 2^52 - 1.
      const auto slot = static_cast<std::uint16_t>((bits >> kNativeRangeLocalBits) & kMaxOwnerSlot);
      return NativeRangeId{slot, local};
    }
    case GeneratedIdPolicy::HiloV1: {
      if (value < kHiloBase) return PlainId{value};
      // Values of 2^62 and above lie in the native-range namespace and are refused rather than
      // read as hi/lo sequences.
      if (value >= kNativeRangeBase) {
        return fail(ErrorKind::InvalidArgument,
                    "hilo_v1 row ID uses an incompatible generated-ID namespace");
      }
      // For 2^61 + 1 the mask drops bit 61 and leaves sequence 1; 2^61 itself leaves 0 and is
      // refused below.
      const std::uint64_t sequence = static_cast<std::uint64_t>(value) & kHiloSequenceMask;
      if (sequence == 0) {
        return fail(ErrorKind::InvalidArgument, "hilo_v1 row ID contains the reserved sequence zero");
      }
      return HiloId{sequence};
    }
  }
  return fail(ErrorKind::Internal, "unknown generated-ID policy");
}

// ---- Allocation owners ----------------------------------------------------------------------

Result<AllocationOwnerMap> validate_allocation_owner_map(std::uint16_t shard_count,
                                                         std::vector<AllocationOwner> entries) {
  if (shard_count == 0) {
    return fail(ErrorKind::InvalidArgument,
                "an allocation-owner map requires at least one physical shard");
  }
  // This only ensures that enough entries exist; whether each shard really has an Active owner is
  // checked later.
  if (entries.size() < shard_count) {
    return fail(ErrorKind::InvalidArgument,
                "an allocation-owner map must contain an active entry for every physical shard");
  }
  // The slot range is checked in the caller's order, before sorting, so the first bad slot given
  // is reported, and this error wins over every later rule.
  for (const AllocationOwner& entry : entries) {
    if (entry.owner_slot > kMaxOwnerSlot) {
      return fail(ErrorKind::NumericOutOfRange,
                  strformat("allocation-owner slot {} exceeds the native-range limit 1023", entry.owner_slot));
    }
  }
  // After the sort, duplicate slots are adjacent, so one pass finds them before any shard is
  // examined.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const AllocationOwner& a, const AllocationOwner& b) { return a.owner_slot < b.owner_slot; });
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].owner_slot == entries[i - 1].owner_slot) {
      return fail(ErrorKind::InvalidArgument, "an allocation-owner slot cannot be assigned more than once");
    }
  }
  // Slots are at most 1023, so kNoSlot never collides with a real one.
  constexpr std::uint16_t kNoSlot = 0xFFFF;
  std::vector<std::uint16_t> active(shard_count, kNoSlot);
  // This runs in slot order, so of several bad shards, the one with the lowest slot is reported;
  // the bound check precedes indexing into active.
  for (const AllocationOwner& entry : entries) {
    if (entry.physical_shard_id >= shard_count) {
      return fail(ErrorKind::InvalidArgument,
                  strformat("allocation owner {} references physical shard {}, outside the current shard set",
                            entry.owner_slot, entry.physical_shard_id));
    }
    if (entry.owner_state == OwnerState::Active) {
      std::uint16_t& slot = active[entry.physical_shard_id];
      if (slot != kNoSlot) {
        return fail(ErrorKind::InvalidArgument,
                    strformat("physical shard {} cannot have more than one active allocation owner",
                              entry.physical_shard_id));
      }
      slot = entry.owner_slot;
    }
  }
  // Reports the lowest shard with no Active owner; Retired entries alone do not count.
  for (std::uint16_t shard = 0; shard < shard_count; ++shard) {
    if (active[shard] == kNoSlot) {
      return fail(ErrorKind::InvalidArgument,
                  strformat("physical shard {} is missing its allocation owner", shard));
    }
  }
  // Owners of one shard succeed each other with rising slots: a retired owner precedes the active one.
  for (const AllocationOwner& entry : entries) {
    if (entry.owner_state != OwnerState::Retired) continue;
    // Every shard has an Active slot by now and the shard was bounds-checked, so this lookup is
    // valid. Example: active slot 0 with retired slot 2 fails, since 0 <= 2.
    const std::uint16_t active_slot = active[entry.physical_shard_id];
    if (active_slot <= entry.owner_slot) {
      return fail(ErrorKind::InvalidArgument,
                  strformat("active allocation owner {} for physical shard {} must be greater than retired owner {}",
                            active_slot, entry.physical_shard_id, entry.owner_slot));
    }
  }
  return AllocationOwnerMap{std::move(entries), std::move(active)};
}

std::optional<ShardId> owner_for_slot(std::span<const AllocationOwner> owners, std::uint16_t slot) noexcept {
  // Finds the first entry whose slot is not below the key; it matches only if owners is sorted by
  // slot, and an empty span gives nothing.
  auto it = std::lower_bound(owners.begin(), owners.end(), slot,
                             [](const AllocationOwner& owner, std::uint16_t s) { return owner.owner_slot < s; });
  if (it == owners.end() || it->owner_slot != slot) return std::nullopt;
  return it->physical_shard_id;
}

EngineError native_range_owner_unassigned(std::uint16_t slot) {
  return EngineError(ErrorKind::FailedPrecondition,
                     strformat("native_range_v1 owner {} is not assigned to an active physical shard", slot));
}

// ---- Probe statements -----------------------------------------------------------------------

Result<std::vector<std::string>> native_range_probe_queries(std::span<const IdRange> ranges,
                                                            std::string_view column,
                                                            std::string_view table) {
  // The names come from the catalog; anything else is refused rather than spliced into SQL.
  VK_TRY(sql::validate_catalog_identifier(column));
  VK_TRY(sql::validate_catalog_identifier(table));
  // Quoting follows validation, so names that are SQL keywords still work in the statement.
  const std::string quoted_column = platform::quote_identifier(column);
  const std::string quoted_table = platform::quote_identifier(table);
  std::vector<std::string> queries;
  queries.reserve(ranges.size());
  // One statement per range, in the given order, and LIMIT 1 makes each an existence probe. Bounds
  // are not checked, so a range with low above high matches no row under BETWEEN.
  for (const IdRange& range : ranges) {
    queries.push_back(strformat("SELECT {} FROM {} WHERE {} BETWEEN {} AND {} LIMIT 1", quoted_column,
                                quoted_table, quoted_column, range.low, range.high));
  }
  return queries;
}

// ---- Hi/lo incarnation ----------------------------------------------------------------------

Result<std::unique_ptr<HiloIncarnation>> create_hilo_incarnation_identity() {
  // The mutex makes the type immovable, hence the heap object; identity starts zeroed and blocks
  // empty.
  auto incarnation = std::make_unique<HiloIncarnation>();
  // One request of 32 bytes: the kernel serves requests of up to 256 bytes whole once its pool is
  // initialised, so a short or failed read is a failure and nothing is retried.
  ssize_t got = ::getrandom(incarnation->identity.data(), incarnation->identity.size(), 0);
  if (got != static_cast<ssize_t>(incarnation->identity.size())) {
    // errno is read only after a -1 return; a short non-negative count sets no errno, so EIO is
    // reported for it.
    int error = got < 0 ? errno : EIO;
    return std::unexpected(EngineError(ErrorKind::StorageUnavailable,
                                       "failed to create the hilo_v1 process-incarnation identity",
                                       std::make_unique<IoFailure>(IoFailure::from_errno(error))));
  }
  return incarnation;
}

}  // namespace velkoro::core
