/*
 * Reads and validates the schema migration journal. Each stored row is read into RawMigrationRow
 * by decode_row and then passed through decode_schema_migration_row. That function checks ranges,
 * consecutive generations, the identifier as the BLAKE3 hash of the exact SQL bytes, the shard
 * count against the manifest, and progress against state. find_schema_migration_by_id returns one
 * decoded row by identifier, while validate_schema_migration_journal walks all rows in target
 * order to check contiguity against the catalog generation. check_migration_sql and
 * migration_id_of apply the same SQL limits and hash when a migration is first created.
 */
#include "storage/manifest/manifest_journal.h"

#include <algorithm>

#include "common/format.h"
#include "platform/os/blake3.h"
#include "storage/manifest/manifest_read.h"

namespace velkoro::storage {

namespace {

// Every SQLite-level failure in this file is mapped through map_manifest_error_kind with this
// message; decode failures carry their own messages.
constexpr std::string_view kReadMessage = "failed to read schema migration journal";

// The column order here must match both the field order of RawMigrationRow and the type list
// passed to decode_row.
constexpr std::string_view kJournalColumns =
    "SELECT target_generation, source_generation, migration_id, digest_version, sql_text, "
    "shard_count, migration_state, next_shard FROM velkoro_schema_migrations";

// The eight columns of one row as stored.
struct RawMigrationRow {
  // Integer columns stay signed 64-bit, so that negative or oversized stored values can be
  // reported before they are narrowed into SchemaMigrationRow.
  std::int64_t target_generation = 0;
  std::int64_t source_generation = 0;
  Bytes migration_id;
  std::int64_t digest_version = 0;
  std::string sql_text;
  std::int64_t shard_count = 0;
  std::int64_t migration_state = 0;
  std::int64_t next_shard = 0;
};

// The template arguments list the struct first, then one type per selected column in SELECT order.
platform::SqliteResult<RawMigrationRow> read_schema_migration_journal_row(const platform::Statement& statement) {
  return
  decode_row<RawMigrationRow, std::int64_t, std::int64_t, Bytes, std::int64_t, std::string, std::int64_t,
                    std::int64_t, std::int64_t>(statement);
}

Result<SchemaMigrationRow> decode_schema_migration_row(RawMigrationRow raw, std::uint16_t shard_count) {
  // The negative checks come first so that a negative generation gets a range error rather than
  // the consecutiveness message below.
  if (raw.target_generation < 0) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "schema migration target generation is outside the supported range"));
  }
  if (raw.source_generation < 0) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "schema migration source generation is outside the supported range"));
  }
  // The target must lie in 1..2147483647 and be exactly one past the source, for example source 4
  // with target 5; a target of 0 is always refused.
  if (raw.target_generation < 1 || raw.target_generation > 2147483647 ||
      raw.target_generation != raw.source_generation + 1) {
    return std::unexpected(manifest_corruption("schema migration generations are not consecutive"));
  }
  // The size is checked before std::equal below, which reads 32 bytes from migration_id.
  if (raw.migration_id.size() != 32) {
    return std::unexpected(manifest_corruption("schema migration identifier must contain exactly 32 bytes"));
  }
  if (raw.digest_version != 1) {
    return std::unexpected(
        manifest_corruption(strformat("schema migration has unsupported digest version {}", raw.digest_version)));
  }
  // These are the limits of check_migration_sql, but a stored row that breaks them counts as
  // corruption rather than an invalid argument.
  if (raw.sql_text.empty() || raw.sql_text.size() > kMaxMigrationSqlBytes ||
      raw.sql_text.find('\0') != std::string::npos) {
    return std::unexpected(manifest_corruption("schema migration SQL violates its storage limits"));
  }
  // The identifier is recomputed from the SQL text, and that recomputed digest is what is copied
  // into the row once it matches the stored bytes.
  platform::Blake3Digest digest = platform::blake3(raw.sql_text);
  if (!std::equal(digest.begin(), digest.end(), raw.migration_id.begin())) {
    return std::unexpected(manifest_corruption("schema migration identifier does not match its exact SQL bytes"));
  }
  if (raw.shard_count < 0 || raw.shard_count > 65535) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "schema migration shard count is outside the supported range"));
  }
  // shard_count is the manifest's own count, for example 4 for the fixtures; a row recorded for
  // another count is refused.
  if (raw.shard_count != shard_count) {
    return std::unexpected(manifest_corruption(strformat("schema migration targets {} shards but the manifest has {}",
                                                raw.shard_count, shard_count)));
  }
  // The state is decoded before the progress check because Committed requires next_shard to equal
  // shard_count. With 4 shards, Committed at next_shard 3 fails, while Active at any of 0 to 4
  // passes.
  auto state = VK_TRY(decode_migration_state(raw.migration_state));
  if (raw.next_shard < 0 || raw.next_shard > 65535) {
    return std::unexpected(conversion_error(
        ErrorKind::DataCorruption, "schema migration progress is outside the supported range"));
  }
  if (raw.next_shard > raw.shard_count ||
      (state == SchemaMigrationState::Committed && raw.next_shard != raw.shard_count)) {
    return std::unexpected(manifest_corruption("schema migration progress is inconsistent with its state"));
  }
  SchemaMigrationRow row;
  // Each cast follows a range check above, so the narrowed values equal the stored ones.
  row.target_generation = static_cast<std::uint64_t>(raw.target_generation);
  row.source_generation = static_cast<std::uint64_t>(raw.source_generation);
  std::copy(digest.begin(), digest.end(), row.migration_id.begin());
  row.sql_text = std::move(raw.sql_text);
  row.shard_count = static_cast<std::uint16_t>(raw.shard_count);
  row.migration_state = state;
  row.next_shard = static_cast<std::uint16_t>(raw.next_shard);
  return row;
}

}  // namespace

// Rejects SQL that is empty, longer than kMaxMigrationSqlBytes or contains a NUL byte, reporting
// each as an invalid argument.
Result<void> check_migration_sql(std::string_view sql) {
  if (sql.empty()) return fail(ErrorKind::InvalidArgument, "schema migration SQL cannot be empty");
  if (sql.size() > kMaxMigrationSqlBytes) {
    return fail(ErrorKind::InvalidArgument,
                strformat("schema migration SQL exceeds the {}-byte limit", kMaxMigrationSqlBytes));
  }
  if (sql.find('\0') != std::string_view::npos) {
    return fail(ErrorKind::InvalidArgument, "schema migration SQL cannot contain a NUL byte");
  }
  return {};
}

// The SQL is checked before hashing, so every identifier produced here belongs to SQL that
// decode_schema_migration_row would accept.
Result<std::array<std::uint8_t, 32>> migration_id_of(std::string_view sql) {
  VK_TRY(check_migration_sql(sql));
  return platform::blake3(sql);
}

// Only the Active and Committed codes decode; any other stored value is corruption.
Result<SchemaMigrationState> decode_migration_state(std::int64_t stored) {
  if (stored == stored_code(SchemaMigrationState::Active)) return SchemaMigrationState::Active;
  if (stored == stored_code(SchemaMigrationState::Committed)) return SchemaMigrationState::Committed;
  return std::unexpected(manifest_corruption(strformat("manifest has unsupported schema-migration state {}", stored)));
}

// Only the first matching row is read. A found row is fully decoded, so a corrupt journal row
// yields an error instead of being returned.
Result<std::optional<SchemaMigrationRow>> find_schema_migration_by_id(
    platform::Connection& connection, std::uint16_t shard_count, const std::array<std::uint8_t, 32>& migration_id) {
  std::string sql = strformat("{} WHERE migration_id = ?1", kJournalColumns);
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(map_manifest_error_kind(std::move(statement.error()), kReadMessage));
  if (auto bound = statement->bind_blob(1, migration_id); !bound) {
    return std::unexpected(map_manifest_error_kind(std::move(bound.error()), kReadMessage));
  }
  auto more = statement->step();
  if (!more) return std::unexpected(map_manifest_error_kind(std::move(more.error()), kReadMessage));
  // A missing row is an empty result, not an error.
  if (!*more) return std::optional<SchemaMigrationRow>();
  auto raw = read_schema_migration_journal_row(*statement);
  if (!raw) return std::unexpected(map_manifest_error_kind(std::move(raw.error()), kReadMessage));
  auto row = VK_TRY(decode_schema_migration_row(std::move(*raw), shard_count));
  return std::optional<SchemaMigrationRow>(std::move(row));
}

Result<std::optional<SchemaMigrationRow>> validate_schema_migration_journal(
    platform::Connection& connection, std::uint16_t shard_count, std::uint64_t generation) {
  std::string sql = strformat("{} ORDER BY target_generation", kJournalColumns);
  auto statement = platform::Statement::prepare(connection, sql);
  if (!statement) return std::unexpected(map_manifest_error_kind(std::move(statement.error()), kReadMessage));
  // Rows must run 1, 2, 3 and so on. With generation 3, targets 1 to 3 must be Committed, target 4
  // may be a single Active row, and nothing may follow.
  std::uint64_t expected = 1;
  std::optional<SchemaMigrationRow> active;
  for (;;) {
    auto more = statement->step();
    if (!more) return std::unexpected(map_manifest_error_kind(std::move(more.error()), kReadMessage));
    if (!*more) break;
    auto raw = read_schema_migration_journal_row(*statement);
    if (!raw) return std::unexpected(map_manifest_error_kind(std::move(raw.error()), kReadMessage));
    auto row = VK_TRY(decode_schema_migration_row(std::move(*raw), shard_count));
    std::uint64_t target = row.target_generation;
    if (target != expected) {
      return std::unexpected(
          manifest_corruption(strformat("schema migration journal is not contiguous at generation {}", expected)));
    }
    // Rows at or below the catalog generation belong to committed schema generations and must all
    // be Committed.
    if (target <= generation) {
      if (row.migration_state != SchemaMigrationState::Committed) {
        return std::unexpected(
            manifest_corruption(strformat("committed schema generation {} has an incomplete journal row", target)));
      }
      expected = target + 1;
      continue;
    }
    // A target past generation + 1 is refused here, for example target 5 at generation 3.
    if (target != generation + 1) {
      return std::unexpected(manifest_corruption("schema migration journal extends beyond the next catalog generation"));
    }
    if (row.migration_state != SchemaMigrationState::Active || active) {
      return std::unexpected(manifest_corruption("schema migration journal has an invalid active row"));
    }
    active = std::move(row);
    // After the active row, a further row with target generation + 2 passes the contiguity check
    // and is then refused by the check above.
    expected = generation + 2;
  }
  // This catches a journal that ends before the catalog generation: with generation 3 and only
  // rows 1 and 2, expected is 3 and is reported missing. An empty journal at generation 0 leaves
  // expected at 1 and passes.
  if (expected <= generation) {
    return std::unexpected(
        manifest_corruption(strformat("schema migration journal is missing committed generation {}", expected)));
  }
  return active;
}

// True when the journal holds at least one row of any state.
platform::SqliteResult<bool> exists_schema_migrations(platform::Connection& connection) {
  auto statement =
      VK_TRY(platform::Statement::prepare(connection, "SELECT EXISTS(SELECT 1 FROM velkoro_schema_migrations)"));
  return platform::query_exists(statement);
}

}  // namespace velkoro::storage
