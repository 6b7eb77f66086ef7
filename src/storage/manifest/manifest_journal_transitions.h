// The schema-migration journal transitions that shard storage's migration driver calls around
// its shard work: the preflight lookup, the begin that writes the Active row and moves the
// database to Migrating, one advance per durable shard, and the finalize that raises the catalog
// generation and moves the database back to Ready. The transitions run inside the write
// transaction the caller holds (BEGIN IMMEDIATE before, COMMIT after success, ROLLBACK after a
// failure) and never begin, commit or roll back themselves. Each is idempotent against the
// state it leaves behind, so the driver may repeat a call whose outcome it did not see.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_layout.h"

namespace velkoro::storage {

// The answer of the preflight lookup.
struct SchemaMigrationLookup {
  enum class Kind : std::uint8_t {
    New,        // no journal row has this migration id
    Active,     // this very statement is in flight; `row` holds it
    Committed,  // this very statement was applied earlier; `row` holds it
  };
  Kind kind = Kind::New;
  std::optional<SchemaMigrationRow> row;
};

// New without a row; Active or Committed with a row of the same SQL bytes; a row with other
// bytes is FailedPrecondition.
Result<SchemaMigrationLookup> check_migration_id_collision(const std::optional<SchemaMigrationRow>& found,
                                                           std::string_view sql);

// The two rows must agree on generations, migration id, SQL and shard count (state and
// progress aside); otherwise FailedPrecondition.
Result<void> check_migration_unchanged(const SchemaMigrationRow& current, const SchemaMigrationRow& expected);

// The generation a migration from `generation` produces; FailedPrecondition once the largest
// schema generation is reached.
Result<std::uint64_t> next_schema_generation(std::uint64_t generation);

// Read-only lookups.
Result<SchemaMigrationLookup> preflight_schema_migration(platform::Connection& connection, std::uint16_t requested,
                                                         std::string_view sql);
Result<std::optional<SchemaMigrationRow>> active_schema_migration(platform::Connection& connection, std::uint16_t requested);
// The manifest's layout must have the identity of the storage root's and both must be Ready.
Result<void> check_layout_matches_storage_root(platform::Connection& connection, std::uint16_t requested,
                                               const ShardLayout& root_layout);

// Writes the Active row for `sql` (next_shard 0) at the catalog generation `preflight_generation`
// and, with integrity metadata, moves the database to Migrating with `target_digest`; or returns
// the existing row of the same statement unchanged. Refused while a table-provisioning journal
// or an unfinished generated-table DDL bridge exists.
Result<SchemaMigrationRow> begin_schema_migration(platform::Connection& connection, std::uint16_t requested,
                                                  std::uint64_t preflight_generation, std::string_view sql,
                                                  const std::array<std::uint8_t, 32>& source_digest,
                                                  const std::array<std::uint8_t, 32>& target_digest);

// Records that shards 0 to next_shard - 1 are durable; `next_shard` is the stored value + 1. A
// value already reached returns the row unchanged; a committed migration returns its row.
Result<SchemaMigrationRow> advance_schema_migration(platform::Connection& connection, std::uint16_t requested,
                                                    const SchemaMigrationRow& expected, std::uint16_t next_shard);

// Raises the catalog generation to the target, commits the row and, with integrity metadata,
// moves the target digest into the committed digest (Migrating -> Ready). Returns the Committed
// row (also when it was committed already).
Result<SchemaMigrationRow> finalize_schema_migration(platform::Connection& connection, std::uint16_t requested,
                                                     const SchemaMigrationRow& expected);

}  // namespace velkoro::storage
