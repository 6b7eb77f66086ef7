/*
 * Reads the manifest rows that describe physical sharding and generated IDs, and validates them,
 * turning each stored integer into a typed value or a corruption error. read_shard_layout checks
 * the single layout row. read_allocation_owners picks the owner table's expected shape from the
 * manifest header's user_version, verifies that schema and passes the decoded owners to core
 * validation. read_generated_id_activation returns the ascending ids of active tables for one
 * policy, and read_hilo_leases uses that list as the expected lease rows, matched position by
 * position. Each query fetches more rows than it accepts, so an overfull table is reported rather
 * than silently truncated.
 */
#include "storage/manifest/manifest_layout.h"

#include <algorithm>
#include <memory>

#include "common/format.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_schema.h"
#include "storage/manifest/manifest_structure.h"

namespace velkoro::storage {

using core::AllocationOwner;
using core::AllocationOwnerMap;
using core::OwnerState;

namespace {

// Inclusive upper bound (2^61) that read_hilo_leases accepts for a lease row's next_sequence.
constexpr std::int64_t kMaxHiloNextSequence = std::int64_t{1} << 61;

}  // namespace

// Stored codes equal the enum's own values 1 to 3, so a damaged value such as 0 or 4 becomes
// manifest corruption rather than a default state.
Result<ShardLayoutState> decode_shard_layout_state(std::int64_t stored) {
  switch (stored) {
    case 1: return ShardLayoutState::Creating;
    case 2: return ShardLayoutState::Adopting;
    case 3: return ShardLayoutState::Ready;
    default:
      return std::unexpected(manifest_corruption(strformat("manifest has unsupported shard-layout state {}", stored)));
  }
}

Result<ShardLayout> read_shard_layout(platform::Connection& connection) {
  // LIMIT 3 lets the size check below see surplus rows, including rows with another singleton key,
  // instead of only the first.
  static constexpr std::string_view kSql =
      "SELECT singleton,\n"
      "    layout_id,\n"
      "    shard_application_id,\n"
      "    shard_metadata_version,\n"
      "    layout_state\n"
      "    FROM velkoro_shard_layout\n"
      "    ORDER BY singleton\n"
      "    LIMIT 3";
  // Fields follow the SELECT column order, and the type list given to decode_row below must match
  // them field for field.
  struct Row {
    std::int64_t singleton = 0;
    Bytes layout_id;
    std::int64_t application_id = 0;
    std::int64_t metadata_version = 0;
    std::int64_t layout_state = 0;
  };
  auto rows = VK_TRY(collect_manifest_rows<Row>(
      connection, kSql, "failed to read physical shard layout",
      decode_row<Row, std::int64_t, Bytes, std::int64_t, std::int64_t, std::int64_t>));
  // Rejects an empty table, more than one row, or a lone row whose singleton key is not 1.
  if (rows.size() != 1 || rows[0].singleton != 1) {
    return std::unexpected(manifest_corruption("physical shard layout must contain exactly its singleton row"));
  }
  const Row& row = rows[0];
  // layout_id is copied into a fixed 16-byte array below, so any other length must fail before the
  // copy.
  if (row.layout_id.size() != 16) {
    return std::unexpected(manifest_corruption("physical shard layout identifier must contain exactly 16 bytes"));
  }
  if (row.application_id != kShardApplicationId) {
    return std::unexpected(
        manifest_corruption(strformat("physical shard layout has unsupported application identifier {}",
                             hex_application_id(static_cast<std::uint64_t>(row.application_id)))));
  }
  // Values that cannot fit the uint32 field get a conversion error first, and only then is version
  // 1 required: -1 takes this branch, 2 takes the next one.
  if (row.metadata_version < 0 || row.metadata_version > 0xFFFFFFFFLL) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "physical shard metadata version is outside the supported numeric range"));
  }
  if (row.metadata_version != 1) {
    return std::unexpected(manifest_corruption(
        strformat("physical shard layout has unsupported metadata version {}", row.metadata_version)));
  }
  auto state = VK_TRY(decode_shard_layout_state(row.layout_state));
  ShardLayout layout;
  // The length check above guarantees that exactly 16 bytes fill layout_id.
  std::copy(row.layout_id.begin(), row.layout_id.end(), layout.layout_id.begin());
  // application_id was just compared with kShardApplicationId, so this narrowing keeps that
  // checked value, the same cast the struct default uses.
  layout.shard_application_id = static_cast<std::uint32_t>(row.application_id);
  layout.shard_metadata_version = 1;
  layout.layout_state = state;
  return layout;
}

// Cross-row rules (one active allocator per shard with monotonic succession, per the error text)
// are left to core::validate_allocation_owner_map; this function checks the schema and each row on
// its own.
Result<AllocationOwnerMap> read_allocation_owners(platform::Connection& connection, std::uint16_t shard_count) {
  auto header = VK_TRY(read_manifest_header(connection));
  // Manifests with user_version below 10 use the v9 owner table, which has no owner_state column
  // and a fixed slot-to-shard mapping.
  bool v9_shape = header.user_version < 10;

  // Both the column list and the stored CREATE statement must match the shape chosen above before
  // any row is read.
  if (auto ok = check_table_columns(connection, kAllocationOwnersTable,
                                    v9_shape ? allocation_owners_columns_v9() : allocation_owners_columns(),
                                    true);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  if (auto ok = check_table_sql(connection, kAllocationOwnersTable,
                                v9_shape ? kCreateAllocationOwnersTableV9 : kCreateAllocationOwnersTable);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }

  // Only the newer shape is checked for the velkoro_one_active_owner_per_shard index definition.
  if (!v9_shape) {
    static constexpr std::string_view kIndexSql =
        "SELECT sql FROM sqlite_schema WHERE type = 'index' "
        "AND name = 'velkoro_one_active_owner_per_shard'";
    auto statement = platform::Statement::prepare(connection, kIndexSql);
    if (!statement) {
      return std::unexpected(
          map_manifest_error_kind(std::move(statement.error()), "failed to inspect active-owner index"));
    }
    auto stored = platform::query_text_value(*statement);
    if (!stored) {
      return std::unexpected(
          map_manifest_error_kind(std::move(stored.error()), "failed to inspect active-owner index"));
    }
    // Whitespace is collapsed on both sides, so formatting differences pass but any other change
    // to the index SQL is corruption.
    if (collapse_sql_whitespace(*stored) != collapse_sql_whitespace(kExpectedActiveOwnerIndex)) {
      return std::unexpected(manifest_corruption("allocation-owner active index has an incompatible definition"));
    }
  }

  // Before owner states were stored, every owner was active.
  const std::string sql = v9_shape
                              ? strformat("SELECT owner_slot, physical_shard_id, {} AS owner_state "
                                          "FROM velkoro_allocation_owners ORDER BY owner_slot LIMIT 1025",
                                          stored_code(OwnerState::Active))
                              : "SELECT owner_slot, physical_shard_id, owner_state "
                                "FROM velkoro_allocation_owners ORDER BY owner_slot LIMIT 1025";
  using Row = std::array<std::int64_t, 3>;
  // For v9 the third column is the Active code written into the SELECT itself, so both shapes
  // decode into the same three integers.
  auto rows = VK_TRY(collect_manifest_rows<Row>(
      connection, sql, "failed to read allocation-owner metadata",
      column_integers<3>));
  // There must be at least one owner per shard and at most 1024 owners; LIMIT 1025 lets an
  // overflow show here. For example, shard_count 4 with 3 rows fails.
  if (rows.size() < shard_count || rows.size() > 1024) {
    return std::unexpected(manifest_corruption("allocation-owner metadata has an invalid number of historical owners"));
  }
  std::vector<AllocationOwner> owners;
  owners.reserve(rows.size());
  for (std::size_t j = 0; j < rows.size(); ++j) {
    auto [slot, shard, state] = rows[j];
    // Range checks keep the uint16 casts below exact: slots 0 to 1023, shards 0 to 65535.
    if (slot < 0 || slot > 1023) {
      return std::unexpected(manifest_corruption("allocation-owner slot is outside the supported range"));
    }
    if (shard < 0 || shard > 65535) {
      return std::unexpected(conversion_error(
          ErrorKind::DataCorruption, "allocation owner references an invalid physical shard"));
    }
    // Rows are ordered by slot, so in v9 they must run 0, 1, 2, … with each shard equal to its
    // slot; the row at j = 2 must be slot 2, shard 2.
    if (v9_shape && (slot != static_cast<std::int64_t>(j) || shard != slot)) {
      return std::unexpected(manifest_corruption("allocation-owner metadata does not match the immutable v9 owner mapping"));
    }
    // Only stored codes 1 (Active) and 2 (Retired) are accepted, as mapped in the push_back below.
    if (state != 1 && state != 2) {
      return std::unexpected(manifest_corruption("allocation-owner metadata has an unsupported lifecycle state"));
    }
    owners.push_back(AllocationOwner{static_cast<std::uint16_t>(slot), static_cast<std::uint16_t>(shard),
                                     state == 1 ? OwnerState::Active : OwnerState::Retired});
  }
  // A failure from the core check is wrapped as DataCorruption, keeping the core error as its
  // cause.
  auto map = core::validate_allocation_owner_map(shard_count, std::move(owners));
  if (!map) {
    return std::unexpected(storage_error(
        ErrorKind::DataCorruption,
        "allocation-owner metadata does not define one active allocator with monotonic succession per shard",
        std::move(map.error())));
  }
  return std::move(*map);
}

// Checks policy and state consistency on every row, then collects the ids whose policy equals
// policy_code and whose state is Active; ORDER BY table_id makes the result ascending, and
// read_hilo_leases pairs its lease rows with this list by position.
Result<std::vector<std::uint64_t>> read_generated_id_activation(platform::Connection& connection,
                                                                std::int64_t policy_code) {
  using Row = std::array<std::int64_t, 3>;
  auto rows = VK_TRY(collect_manifest_rows<Row>(
      connection,
      "SELECT table_id, policy, activation_state FROM velkoro_generated_ids "
      "ORDER BY table_id LIMIT 4097",
      "failed to read generated-ID activation metadata",
      column_integers<3>));
  if (rows.size() > 4096) {
    return std::unexpected(manifest_corruption("generated-ID activation metadata exceeds the table limit"));
  }
  std::vector<std::uint64_t> active;
  for (const auto& [table_id, policy, state] : rows) {
    constexpr std::int64_t kInactive = stored_code(GeneratedIdActivation::Inactive);
    constexpr std::int64_t kActive = stored_code(GeneratedIdActivation::Active);
    // A row is consistent when policy None is Inactive, or when a known policy (NativeRangeV1 or
    // HiloV1) is Inactive or Active.
    const bool known_policy =
        policy == stored_code(GeneratedIdPolicy::NativeRangeV1) || policy == stored_code(GeneratedIdPolicy::HiloV1);
    bool consistent = (policy == stored_code(GeneratedIdPolicy::None) && state == kInactive) ||
                      (known_policy && (state == kInactive || state == kActive));
    if (!consistent) {
      // An Active row with a policy code above HiloV1 is FailedPrecondition (a newer policy);
      // every other inconsistent row, such as None with Active, is corruption.
      if (policy > stored_code(GeneratedIdPolicy::HiloV1) && state == kActive) {
        return fail(ErrorKind::FailedPrecondition,
                    strformat("table {} activates a newer generated-ID policy", table_id));
      }
      return std::unexpected(
          manifest_corruption(strformat("table {} has inconsistent generated-ID activation metadata", table_id)));
    }
    if (policy == policy_code && state == kActive) {
      // Only collected rows have their table_id sign-checked: a negative id gets a conversion
      // error, zero a corruption error.
      if (table_id < 0) {
        return std::unexpected(conversion_error(ErrorKind::DataCorruption,
                                                        "table ID is outside the supported numeric range"));
      }
      if (table_id == 0) return std::unexpected(manifest_corruption("table IDs must be positive"));
      active.push_back(static_cast<std::uint64_t>(table_id));
    }
  }
  return active;
}

// Returns no data, only success or the first failure: the lease schema is checked, then each row
// against the active table at the same position and the catalog's HiloV1 tables.
Result<void> read_hilo_leases(platform::Connection& connection, const core::LogicalCatalog* catalog,
                              const std::vector<std::uint64_t>& active_hilo_tables) {
  VK_TRY(check_table_columns(connection, kHiloLeasesTable, hilo_leases_columns(), true));
  VK_TRY(check_table_sql(connection, kHiloLeasesTable, kCreateHiloLeasesTable));
  struct Row {
    std::int64_t table_id = 0;
    std::int64_t block_size = 0;
    std::int64_t next_sequence = 0;
    std::int64_t fence_token = 0;
    std::optional<Bytes> last_owner_id;
    std::optional<std::int64_t> last_first_sequence;
    std::optional<std::int64_t> last_last_sequence;
  };
  auto rows = collect_manifest_rows<Row>(
      connection,
      "SELECT table_id, block_size, next_sequence, fence_token, last_owner_id, "
      "last_first_sequence, last_last_sequence FROM velkoro_hilo_leases "
      "ORDER BY table_id LIMIT 4097",
      "failed to read hi/lo lease metadata",
      decode_row<Row, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::optional<Bytes>,
                 std::optional<std::int64_t>, std::optional<std::int64_t>>);
  // The read error is forwarded unchanged, as VK_TRY would do.
  if (!rows) return std::unexpected(std::move(rows.error()));
  // The counts must be equal; since both lists ascend by table_id, row i pairs with
  // active_hilo_tables[i].
  if (rows->size() > 4096 || rows->size() != active_hilo_tables.size()) {
    return std::unexpected(
        manifest_corruption("hi/lo lease metadata must contain exactly one row per active hilo_v1 table"));
  }
  if (catalog == nullptr) {
    return fail(ErrorKind::Internal, "hi/lo lease validation omitted the logical catalog");
  }
  // The catalog is ordered by database and name; index its hilo_v1 tables by id once.
  std::vector<std::uint64_t> hilo_tables;
  for (const core::CatalogTable& table : catalog->tables) {
    if (table.generated_policy.policy == GeneratedIdPolicy::HiloV1) hilo_tables.push_back(table.table_id);
  }
  // Sorting lets each row confirm its catalog policy with one binary_search.
  std::sort(hilo_tables.begin(), hilo_tables.end());
  for (std::size_t i = 0; i < rows->size(); ++i) {
    const Row& row = (*rows)[i];
    if (row.table_id < 0) {
      return std::unexpected(conversion_error(ErrorKind::DataCorruption,
                                                      "table ID is outside the supported numeric range"));
    }
    if (row.table_id == 0) return std::unexpected(manifest_corruption("table IDs must be positive"));
    auto table_id = static_cast<std::uint64_t>(row.table_id);
    // Each row must name the active table at its position, use block size 4096, keep next_sequence
    // within 1 to 2^61 with a non-negative fence token, and refer to a table the catalog declares
    // HiloV1.
    bool matches_policy = table_id == active_hilo_tables[i] && row.block_size == 4096 &&
                          row.next_sequence >= 1 && row.next_sequence <= kMaxHiloNextSequence &&
                          row.fence_token >= 0 &&
                          std::binary_search(hilo_tables.begin(), hilo_tables.end(), table_id);
    if (!matches_policy) {
      return std::unexpected(manifest_corruption("hi/lo lease metadata conflicts with its active table policy"));
    }
    // Fresh: nothing issued yet, so next_sequence is 1, the fence token is 0 and every last_*
    // column is null.
    bool fresh = !row.last_first_sequence && row.next_sequence == 1 && row.fence_token == 0 &&
                 !row.last_owner_id && !row.last_last_sequence;
    // Used: a 32-byte owner id, a positive fence token, and a last block of at most 4096 sequences
    // ending just before next_sequence. For example, 4097 to 8192 needs next_sequence 8193 and
    // passes, since 8192 - 4097 = 4095.
    bool used = row.fence_token > 0 && row.last_owner_id && row.last_owner_id->size() == 32 &&
                row.last_first_sequence && row.last_last_sequence && *row.last_first_sequence > 0 &&
                *row.last_last_sequence >= *row.last_first_sequence &&
                row.next_sequence - 1 == *row.last_last_sequence &&
                *row.last_last_sequence - *row.last_first_sequence <= 4095;
    // A row that mixes the two cases, such as fence token 0 with an owner id set, fails both
    // tests.
    if (!fresh && !used) {
      return std::unexpected(manifest_corruption("hi/lo lease metadata has an incoherent durable block"));
    }
  }
  return {};
}

}  // namespace velkoro::storage
