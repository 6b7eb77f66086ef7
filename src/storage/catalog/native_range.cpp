/*
 * Checks, reading only, the native_range_v1 allocator state of one physical shard.
 * validate_native_range_snapshot optionally opens a deferred read transaction around
 * validate_native_range_allocators. That function resolves the shard's active slot and the set of
 * owner slots routed to it, then runs validate_table for each checked table. validate_table
 * queries main.sqlite_sequence and then the table itself through run_once, stopping at the first
 * failure. native_range_gaps turns the routed slots into the intervals that no stored ID may fall
 * in, and these feed the core probe-query builder.
 */
#include "storage/catalog/native_range.h"

#include <algorithm>
#include <limits>

#include <sqlite3.h>

#include "common/format.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/shard/schema_rows.h"

namespace velkoro::storage {

namespace {

using platform::Connection;
using platform::SqliteFailure;
using platform::SqliteResult;
using platform::Statement;

// Upper bound of the final gap, and the end of slot 1023's range.
constexpr std::int64_t kLastId = std::numeric_limits<std::int64_t>::max();

// Only native_range_v1 tables are examined; when a list is given, binary_search requires it to be
// in ascending order.
bool is_checked(const core::CatalogTable& table, std::optional<std::span<const std::uint64_t>> active) {
  if (table.generated_policy.policy != GeneratedIdPolicy::NativeRangeV1) return false;
  return !active || std::binary_search(active->begin(), active->end(), table.table_id);
}

// The slots of every owner (active or retired) routed to `shard`, ascending and unique.
std::vector<std::uint16_t> routed_slots(const core::AllocationOwnerMap& owners, ShardId shard) {
  std::vector<std::uint16_t> slots;
  for (const core::AllocationOwner& owner : owners.owners) {
    if (owner.physical_shard_id == shard) slots.push_back(owner.owner_slot);
  }
  // Sorting and deduplicating gives native_range_gaps the ascending, unique input it requires. It
  // also makes a slot routed twice count once.
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

// Prepares `sql`, binds `text` (when given) and then `ints` to ?1, ?2, ..., steps once and sets
// `has_row` to whether a row came; the statement stays on that row.
SqliteResult<Statement> run_once(Connection& connection, std::string_view sql, std::initializer_list<std::int64_t> ints,
                                 std::optional<std::string_view> text, bool& has_row) {
  // The text parameter, when given, takes ?1 ahead of the integers. Each bind and the step return
  // early with the SqliteFailure.
  Statement statement = VK_TRY(Statement::prepare(connection, sql));
  int index = 1;
  if (text) VK_TRY(statement.bind_text(index++, *text));
  for (std::int64_t value : ints) VK_TRY(statement.bind_int64(index++, value));
  has_row = VK_TRY(statement.step());
  return statement;
}

// The checks of one table T with generated column G against active range [r0, r1].
Result<void> validate_table(Connection& connection, const core::CatalogTable& table, std::uint16_t active_slot,
                            const std::vector<std::uint16_t>& slots, ShardId shard) {
  const std::string& t = table.table_name;
  const std::string& g = table.generated_policy.generated_column;
  // For slot 1 these are 4616189618054758400 and 4620693217682128895. r0 itself is local sequence
  // 0 and is never handed out.
  const std::int64_t r0 = native_range_start(active_slot);
  const std::int64_t r1 = native_range_end(active_slot);
  // Wraps every SQLite-level failure the same way, so the caller sees the table name and the
  // mapped error as source.
  auto sqlite_failed = [&](SqliteFailure failure) {
    return std::unexpected(native_range_validation_error(t, std::move(failure)));
  };

  // 1-2: exactly one integer sequence row.
  bool has_row = false;
  // COALESCE turns the NULL that SUM gives over zero rows into 0. COLLATE BINARY matches only the
  // exact-case name.
  auto counted = run_once(connection,
                          "SELECT COUNT(*), COALESCE(SUM(typeof(seq) = 'integer'), 0) "
                          "FROM main.sqlite_sequence WHERE name = ?1 COLLATE BINARY",
                          {}, t, has_row);
  if (!counted) return sqlite_failed(std::move(counted.error()));
  if (!has_row) return sqlite_failed(SqliteFailure::query_returned_no_rows());
  auto rows = read_integer_column(*counted, 0);
  if (!rows) return sqlite_failed(std::move(rows.error()));
  auto integer_rows = read_integer_column(*counted, 1);
  if (!integer_rows) return sqlite_failed(std::move(integer_rows.error()));
  // A missing row, a text value and a duplicated row all fail here with both counts in the
  // message.
  if (*rows != 1 || *integer_rows != 1) {
    return std::unexpected(invalid_native_range_state_error(
        t, strformat("sqlite_sequence must contain exactly one integer row, found {} rows and {} integer rows", *rows,
                     *integer_rows)));
  }

  // 3-4: the sequence lies in the active owner's range.
  auto seq_row = run_once(connection, "SELECT seq FROM main.sqlite_sequence WHERE name = ?1 COLLATE BINARY", {}, t,
                          has_row);
  // This second query has already been proven to match exactly one integer row, so it reads that
  // value.
  if (!seq_row) return sqlite_failed(std::move(seq_row.error()));
  if (!has_row) return sqlite_failed(SqliteFailure::query_returned_no_rows());
  auto seq = read_integer_column(*seq_row, 0);
  if (!seq) return sqlite_failed(std::move(seq.error()));
  // Both ends are inclusive, so a fresh registration whose sequence equals r0 passes.
  if (*seq < r0 || *seq > r1) {
    return std::unexpected(invalid_native_range_state_error(
        t, strformat("sqlite_sequence value {} is outside owner {} range {}..={}", *seq, active_slot, r0, r1)));
  }

  // 5-8: no stored ID in a foreign interval.
  const std::string quoted_t = platform::quote_identifier(t);
  const std::string quoted_g = platform::quote_identifier(g);
  // This check is reached only after a checked table's sequence checks pass. With no table
  // checked, an empty routing set goes unreported.
  if (slots.empty()) {
    return fail(ErrorKind::DataCorruption, strformat("physical shard {} has no routable native-range owner", shard));
  }
  // Each gap includes every routed owner's R0, so a stored row equal to an owner's local sequence
  // 0 is treated as foreign.
  std::vector<core::IdRange> gaps = native_range_gaps(slots);
  // The catalog's names always pass the identifier rule the probe builder applies.
  const std::vector<std::string> probes = VK_TRY(core::native_range_probe_queries(gaps, g, t));
  // Any row from a probe is a violation, and the first ID it returns is reported.
  for (const std::string& probe : probes) {
    auto found = run_once(connection, probe, {}, std::nullopt, has_row);
    if (!found) return sqlite_failed(std::move(found.error()));
    if (!has_row) continue;
    auto id = read_integer_column(*found, 0);
    if (!id) return sqlite_failed(std::move(id.error()));
    return std::unexpected(invalid_native_range_state_error(
        t, strformat("row ID {} does not belong to a native-range owner routed to physical shard {}", *id, shard)));
  }

  // 9: the sequence is not behind the highest stored ID of the owner's range.
  auto highest = run_once(connection,
                          strformat("SELECT MAX({}) FROM {} WHERE {} BETWEEN ?1 AND ?2", quoted_g, quoted_t, quoted_g),
                          {r0 + 1, r1}, std::nullopt, has_row);
  // MAX over no matching rows still yields one row holding NULL, so a missing row means the query
  // itself failed.
  if (!highest) return sqlite_failed(std::move(highest.error()));
  if (!has_row) return sqlite_failed(SqliteFailure::query_returned_no_rows());
  // NULL means the owner's range holds no rows, so there is nothing for the sequence to lag
  // behind.
  if (highest->column_storage(0) != platform::StorageClass::Null) {
    auto max_id = read_integer_column(*highest, 0);
    if (!max_id) return sqlite_failed(std::move(max_id.error()));
    // Equality is allowed, because the sequence records the last ID handed out.
    if (*seq < *max_id) {
      return std::unexpected(invalid_native_range_state_error(
          t, strformat("sqlite_sequence value {} is below committed native row ID {}", *seq, *max_id)));
    }
  }
  return {};
}

}  // namespace

// Example: routed {1, 3} gives [2^62, R0(1)], [R0(1)+2^52, R0(3)] and [R0(3)+2^52, max]. Slot 0
// gives the one-point gap [2^62, 2^62].
std::vector<core::IdRange> native_range_gaps(std::span<const std::uint16_t> routed) {
  std::vector<core::IdRange> gaps;
  std::int64_t cursor = core::kNativeRangeBase;
  for (std::uint16_t slot : routed) {
    const std::int64_t start = native_range_start(slot);
    // A routed range starting right at the cursor still leaves the single ID R0 as a gap.
    if (cursor < start + 1) gaps.push_back({cursor, start});
    const std::int64_t end = native_range_end(slot);
    // Slot 1023 ends at the largest ID; stepping past it would overflow.
    if (end == kLastId) return gaps;
    cursor = end + 1;
  }
  gaps.push_back({cursor, kLastId});
  return gaps;
}

EngineError invalid_native_range_state_error(std::string_view table, std::string detail) {
  return EngineError(ErrorKind::DataCorruption,
                     strformat("native_range_v1 allocator state for table {} is invalid: {}", table, detail));
}

EngineError native_range_validation_error(std::string_view table, platform::SqliteFailure failure) {
  EngineError mapped = platform::map_internal_sqlite_error(std::move(failure));
  ErrorKind kind = platform::read_failure_kind(mapped.kind());
  return storage_error(kind, strformat("failed to validate native_range_v1 allocator state for table {}", table),
                       std::move(mapped));
}

Result<void> validate_native_range_allocators(Connection& connection, const core::LogicalCatalog& catalog,
                                              const core::AllocationOwnerMap& owners, ShardId shard,
                                              std::optional<std::span<const std::uint64_t>> active_table_ids) {
  // This is checked before any table, so an unknown shard fails even when the catalog checks
  // nothing.
  if (shard >= owners.active_slot_by_shard.size()) {
    return fail(ErrorKind::DataCorruption,
                strformat("physical shard {} has no active native-range allocation owner", shard));
  }
  const std::uint16_t active_slot = owners.active_slot_by_shard[shard];
  const std::vector<std::uint16_t> slots = routed_slots(owners, shard);
  for (const core::CatalogTable& table : catalog.tables) {
    if (!is_checked(table, active_table_ids)) continue;
    VK_TRY(validate_table(connection, table, active_slot, slots, shard));
  }
  return {};
}

Result<void> validate_native_range_snapshot(Connection& connection, const core::LogicalCatalog& catalog,
                                            const core::AllocationOwnerMap& owners, ShardId shard,
                                            std::optional<std::span<const std::uint64_t>> active_table_ids) {
  // An open transaction already pins one snapshot, so the check runs inside it without issuing
  // BEGIN or ROLLBACK. This leaves the caller's pending writes intact.
  if (sqlite3_get_autocommit(connection.handle()) == 0) {
    return validate_native_range_allocators(connection, catalog, owners, shard, active_table_ids);
  }
  // DEFERRED takes the read snapshot at the first query. Every later query then sees the same
  // state.
  if (auto begun = connection.exec("BEGIN DEFERRED"); !begun) {
    return std::unexpected(platform::map_internal_sqlite_error(std::move(begun.error())));
  }
  Result<void> validated = validate_native_range_allocators(connection, catalog, owners, shard, active_table_ids);
  // The rollback runs before the result is inspected, so the connection returns to autocommit on
  // every path.
  auto rolled_back = connection.exec("ROLLBACK");
  if (!validated) return validated;  // a failed rollback behind it is dropped
  if (!rolled_back) {
    EngineError mapped = platform::map_internal_sqlite_error(std::move(rolled_back.error()));
    // Unlike native_range_validation_error, this keeps the mapped kind directly.
    ErrorKind kind = mapped.kind();
    return std::unexpected(
        storage_error(kind, "failed to release the native-range allocator validation snapshot", std::move(mapped)));
  }
  return {};
}

}  // namespace velkoro::storage
