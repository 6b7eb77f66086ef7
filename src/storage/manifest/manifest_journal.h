// The schema-migration journal (SchemaMigrationJournal): one row per application schema
// migration, keyed by the schema generation it produces. This file holds the row, the migration SQL rule and identity, and the
// readers that validate the journal; the transitions that write it live elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"

namespace velkoro::storage {

inline constexpr std::size_t kMaxMigrationSqlBytes = 65536;

enum class SchemaMigrationState : std::uint8_t { Active = 1, Committed = 2 };

// One journal row (its digest_version, always 1, is checked on reading and not kept).
struct SchemaMigrationRow {
  std::uint64_t target_generation = 0;
  std::uint64_t source_generation = 0;
  std::array<std::uint8_t, 32> migration_id{};
  std::string sql_text;
  std::uint16_t shard_count = 0;
  SchemaMigrationState migration_state = SchemaMigrationState::Active;
  std::uint16_t next_shard = 0;
  bool operator==(const SchemaMigrationRow&) const = default;
};

// The length and NUL rule for migration SQL (InvalidArgument).
Result<void> check_migration_sql(std::string_view sql);

// check_migration_sql, then the BLAKE3 hash of the SQL bytes.
Result<std::array<std::uint8_t, 32>> migration_id_of(std::string_view sql);

// The row with `migration_id`, decoded against `shard_count`, or nullopt.
Result<std::optional<SchemaMigrationRow>> find_schema_migration_by_id(
    platform::Connection& connection, std::uint16_t shard_count, const std::array<std::uint8_t, 32>& migration_id);

// Walks the whole journal against the catalog generation `generation`; returns the Active row,
// if any.
Result<std::optional<SchemaMigrationRow>> validate_schema_migration_journal(
    platform::Connection& connection, std::uint16_t shard_count, std::uint64_t generation);

// Whether the journal holds any row. The failure is the SQLite failure itself.
platform::SqliteResult<bool> exists_schema_migrations(platform::Connection& connection);

// 1 -> Active, 2 -> Committed.
Result<SchemaMigrationState> decode_migration_state(std::int64_t stored);

}  // namespace velkoro::storage
