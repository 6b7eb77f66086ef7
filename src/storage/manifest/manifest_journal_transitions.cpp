/*
 * Moves a schema migration through its journal row. Begin inserts an Active row and, when
 * integrity metadata exists, switches the integrity singleton from Ready to Migrating. Advance
 * raises next_shard one step at a time, and finalize raises the catalog generation, marks the row
 * Committed and moves the target digest into the committed one. Each transition first loads and
 * validates the current manifest, writes with compare-and-set UPDATEs, then rereads the manifest
 * to confirm the write landed. A repeated call is answered from the stored row instead of writing
 * again.
 */
#include "storage/manifest/manifest_journal_transitions.h"

#include <span>

#include "common/format.h"
#include "core/catalog.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_transaction.h"

namespace velkoro::storage {

namespace {

// Used when a stored row has the requested migration id but holds different SQL bytes.
EngineError collision_error() {
  return EngineError(ErrorKind::FailedPrecondition, "schema migration identifier collides with different SQL bytes");
}

EngineError other_active_error() {
  return EngineError(ErrorKind::FailedPrecondition, "a different schema migration is already active");
}

EngineError no_longer_active_error() {
  return EngineError(ErrorKind::FailedPrecondition, "schema migration is no longer active");
}

// For advance and finalize when no migration is active: only the committed row of the same
// migration is an answer (the call already happened); anything else is "no longer active".
Result<SchemaMigrationRow> committed_or_inactive(platform::Connection& connection, const ValidatedManifest& manifest,
                                                 const SchemaMigrationRow& expected) {
  // The dereference of shard_count is safe here only because both callers obtained `manifest` from
  // load_with_shard_count.
  auto found = VK_TRY(find_schema_migration_by_id(connection, *manifest.shard_count, expected.migration_id));
  if (!found || found->migration_state != SchemaMigrationState::Committed) {
    return std::unexpected(no_longer_active_error());
  }
  // Even a committed row must match the caller's identity, so a stale row with other generations
  // or shard count is refused instead of being reported as done.
  VK_TRY(check_migration_unchanged(*found, expected));
  return std::move(*found);
}

// Moves the database state with one compare-and-set UPDATE of the integrity row, then refreshes
// the digest. An update that changed no row fails with `kind` and `missed`.
Result<void> move_integrity_state(platform::Connection& connection, std::string_view sql,
                                  std::initializer_list<ManifestParam> params, ErrorKind kind, const char* missed) {
  // Each WHERE clause passed here pins singleton = 1 and the expected prior database_state, so
  // zero changed rows means the state moved after the manifest was loaded; any count other than 1
  // fails.
  auto changed = VK_TRY(execute_manifest_write(connection, sql, params));
  if (changed != 1) return fail(kind, missed);
  return refresh_manifest_digest(connection);
}

// Wraps load_current_manifest so callers can dereference shard_count without checking it again. A
// load failure is returned unchanged.
Result<ValidatedManifest> load_with_shard_count(platform::Connection& connection, std::uint16_t requested) {
  auto manifest = load_current_manifest(connection, requested);
  if (!manifest) return manifest;
  if (!manifest->shard_count) return fail(ErrorKind::Internal, "current manifest validation omitted its shard count");
  return manifest;
}

}  // namespace

Result<SchemaMigrationLookup> check_migration_id_collision(const std::optional<SchemaMigrationRow>& found,
                                                           std::string_view sql) {
  // No row means the id was never used: the result is New with an empty `row`.
  if (!found) return SchemaMigrationLookup{};
  // The same id with other SQL bytes is refused before the state is looked at.
  if (found->sql_text != sql) return std::unexpected(collision_error());
  auto kind = found->migration_state == SchemaMigrationState::Active ? SchemaMigrationLookup::Kind::Active
                                                                      : SchemaMigrationLookup::Kind::Committed;
  return SchemaMigrationLookup{kind, found};
}

// Compares identity fields only, not migration_state or next_shard. A caller's copy with
// next_shard 2 therefore still matches a stored row at 3, or one that is already Committed.
Result<void> check_migration_unchanged(const SchemaMigrationRow& current, const SchemaMigrationRow& expected) {
  if (current.source_generation == expected.source_generation &&
      current.target_generation == expected.target_generation && current.migration_id == expected.migration_id &&
      current.sql_text == expected.sql_text && current.shard_count == expected.shard_count) {
    return {};
  }
  return fail(ErrorKind::FailedPrecondition, "schema migration identity changed while it was being applied");
}

Result<std::uint64_t> next_schema_generation(std::uint64_t generation) {
  // The boundary is exact. The tests show that 2147483646 yields 2147483647, and that 2147483647
  // is refused.
  if (generation >= core::kMaxSchemaGeneration) {
    return fail(ErrorKind::FailedPrecondition, "schema migration generation is exhausted");
  }
  return generation + 1;
}

Result<SchemaMigrationLookup> preflight_schema_migration(platform::Connection& connection, std::uint16_t requested,
                                                         std::string_view sql) {
  // migration_id_of runs the SQL length and NUL check first, so malformed SQL fails before any
  // manifest read.
  auto id = VK_TRY(migration_id_of(sql));
  auto manifest = VK_TRY(load_with_shard_count(connection, requested));
  // While a migration is active, only that same statement is answered (as Active). Any other id is
  // refused without searching the journal.
  if (manifest.active_schema_migration) {
    if (manifest.active_schema_migration->migration_id != id) return std::unexpected(other_active_error());
    return check_migration_id_collision(manifest.active_schema_migration, sql);
  }
  // With nothing active, a committed row of this id gives Committed, and no row gives New.
  auto found = VK_TRY(find_schema_migration_by_id(connection, *manifest.shard_count, id));
  return check_migration_id_collision(found, sql);
}

Result<std::optional<SchemaMigrationRow>> active_schema_migration(platform::Connection& connection, std::uint16_t requested) {
  // Uses load_current_manifest directly because this read needs no shard count.
  auto manifest = VK_TRY(load_current_manifest(connection, requested));
  return std::move(manifest.active_schema_migration);
}

Result<void> check_layout_matches_storage_root(platform::Connection& connection, std::uint16_t requested,
                                               const ShardLayout& root_layout) {
  auto manifest = VK_TRY(load_current_manifest(connection, requested));
  if (!manifest.shard_layout) {
    return fail(ErrorKind::Internal, "current manifest validation omitted its physical shard layout");
  }
  const ShardLayout& layout = *manifest.shard_layout;
  // Only identity fields and both Ready states are compared. Any difference, including a root
  // still in Creating, is reported as corruption.
  if (layout.layout_id == root_layout.layout_id && layout.shard_application_id == root_layout.shard_application_id &&
      layout.shard_metadata_version == root_layout.shard_metadata_version &&
      layout.layout_state == ShardLayoutState::Ready && root_layout.layout_state == ShardLayoutState::Ready) {
    return {};
  }
  return fail(ErrorKind::DataCorruption, "manifest physical layout does not match the opened storage root");
}

Result<SchemaMigrationRow> begin_schema_migration(platform::Connection& connection, std::uint16_t requested,
                                                  std::uint64_t preflight_generation, std::string_view sql,
                                                  const std::array<std::uint8_t, 32>& source_digest,
                                                  const std::array<std::uint8_t, 32>& target_digest) {
  auto id = VK_TRY(migration_id_of(sql));
  auto manifest = VK_TRY(load_with_shard_count(connection, requested));
  std::uint16_t shard_count = *manifest.shard_count;

  // Repeats are detected before any precondition check. After the first begin the database is
  // Migrating, which would fail the Ready check below, so a repeated begin must return the stored
  // row here. preflight_generation is not compared for a repeat.
  if (const auto& active = manifest.active_schema_migration) {
    if (active->migration_id != id) return std::unexpected(other_active_error());
    if (active->sql_text != sql) return std::unexpected(collision_error());
    return *active;
  }
  auto found = VK_TRY(find_schema_migration_by_id(connection, shard_count, id));
  if (found) {
    if (found->sql_text != sql) return std::unexpected(collision_error());
    // A committed row of the same SQL is returned as is: a statement once applied is never
    // inserted a second time.
    return std::move(*found);
  }

  // A new migration changes the committed schema that a table-provisioning journal or an
  // unfinished DDL bridge is bound to; such work must finish first. Writing anyway would leave a
  // manifest that fails validation (reported as corruption) or a bridge that can never finish.
  if (manifest.table_provisioning) {
    return fail(ErrorKind::FailedPrecondition, "schema migration cannot begin while table provisioning is unfinished");
  }
  if (manifest.ddl_bridge && manifest.ddl_bridge->lifecycle != DdlBridgeLifecycle::Completed) {
    return fail(ErrorKind::FailedPrecondition,
                "schema migration cannot begin while a generated-table DDL bridge is unfinished");
  }

  if (!manifest.shard_layout) {
    return fail(ErrorKind::Internal, "current manifest validation omitted its physical shard layout");
  }
  if (manifest.shard_layout->layout_state != ShardLayoutState::Ready) {
    return fail(ErrorKind::FailedPrecondition, "schema migration requires a ready physical shard layout");
  }
  if (!manifest.logical_catalog) {
    return fail(ErrorKind::Internal, "current manifest validation omitted its logical catalog");
  }
  // The catalog must still be at the generation the preflight saw. For example, a preflight at 3
  // against a catalog at 0 fails with both numbers in the message.
  std::uint64_t generation = core::current_schema_generation(*manifest.logical_catalog);
  if (generation != preflight_generation) {
    return fail(ErrorKind::FailedPrecondition,
                strformat("schema migration preflight used generation {}, but the catalog is at generation {}",
                          preflight_generation, generation));
  }
  // For example, catalog generation 0 gives target_generation 1.
  auto target = VK_TRY(next_schema_generation(generation));

  // A manifest without integrity metadata, such as version 6 in the tests, skips every digest
  // check and the state change below.
  if (const auto& integrity = manifest.integrity) {
    if (integrity->database_state != DatabaseState::Ready) {
      return fail(ErrorKind::FailedPrecondition, "schema migration requires a checksum-verified ready database");
    }
    if (!integrity->committed_schema_digest) {
      return fail(ErrorKind::DataCorruption, "ready manifest is missing its committed application-schema checksum");
    }
    if (*integrity->committed_schema_digest != source_digest) {
      return fail(ErrorKind::DataCorruption, "schema migration source checksum does not match the manifest");
    }
  }

  // The row starts with digest_version 1 and next_shard 0. If the insert fails, the integrity row
  // has not been touched, and the caller's rollback discards everything.
  auto inserted = execute_manifest_write(
      connection,
      "INSERT INTO velkoro_schema_migrations (target_generation, source_generation, migration_id, digest_version, "
      "sql_text, shard_count, migration_state, next_shard) VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6, 0)",
      {static_cast<std::int64_t>(target), static_cast<std::int64_t>(generation),
       std::span<const std::uint8_t>(id), sql, static_cast<std::int64_t>(shard_count),
       stored_code(SchemaMigrationState::Active)});
  if (!inserted) return std::unexpected(std::move(inserted.error()));

  if (manifest.integrity) {
    // Compare-and-set from Ready to Migrating that stores target_digest. move_integrity_state then
    // refreshes the manifest digest.
    auto moved = move_integrity_state(connection,
                                      "UPDATE velkoro_integrity SET database_state = ?2, target_schema_digest = ?1 "
                                      "WHERE singleton = 1 AND database_state = ?3",
                                      {std::span<const std::uint8_t>(target_digest), stored_code(DatabaseState::Migrating),
                                       stored_code(DatabaseState::Ready)},
                                      ErrorKind::FailedPrecondition,
                                      "database integrity state changed before migration publication");
    if (!moved) return std::unexpected(std::move(moved.error()));
  }

  // The reread validates the whole manifest with the new row and confirms that it came back Active
  // with the same id and SQL.
  auto reread = VK_TRY(load_current_manifest(connection, requested));
  if (!reread.active_schema_migration) {
    return fail(ErrorKind::Internal, "new schema migration did not produce an active journal row");
  }
  if (reread.active_schema_migration->migration_id != id || reread.active_schema_migration->sql_text != sql) {
    return fail(ErrorKind::Internal, "new schema migration did not preserve its identity");
  }
  return std::move(*reread.active_schema_migration);
}

Result<SchemaMigrationRow> advance_schema_migration(platform::Connection& connection, std::uint16_t requested,
                                                    const SchemaMigrationRow& expected, std::uint16_t next_shard) {
  auto manifest = VK_TRY(load_with_shard_count(connection, requested));
  if (!manifest.active_schema_migration) return committed_or_inactive(connection, manifest, expected);
  const SchemaMigrationRow& active = *manifest.active_schema_migration;
  VK_TRY(check_migration_unchanged(active, expected));
  // The range check runs before the repeat check, so a value above shard_count is InvalidArgument
  // even when the row is already further along.
  if (next_shard > active.shard_count) {
    return fail(ErrorKind::InvalidArgument, "schema migration progress exceeds its shard count");
  }
  // For example, with stored next_shard 2: a request of 1 or 2 returns the row unchanged, 3
  // writes, and 4 is refused as a skip.
  if (next_shard <= active.next_shard) return active;  // a repeated or late advance
  if (next_shard != active.next_shard + 1) {
    return fail(ErrorKind::FailedPrecondition, "schema migration progress cannot skip a shard");
  }
  // The WHERE clause pins the prior next_shard as a compare-and-set. The changed-row count is not
  // checked here, but the reread below fails if the new value did not persist.
  auto updated = execute_manifest_write(connection,
                                        "UPDATE velkoro_schema_migrations SET next_shard = ?1 "
                                        "WHERE target_generation = ?2 AND migration_state = ?3 AND next_shard = ?4",
                                        {static_cast<std::int64_t>(next_shard),
                                         static_cast<std::int64_t>(active.target_generation),
                                         stored_code(SchemaMigrationState::Active),
                                         static_cast<std::int64_t>(active.next_shard)});
  if (!updated) return std::unexpected(std::move(updated.error()));
  VK_TRY(refresh_manifest_digest_if_versioned(connection));
  auto reread = VK_TRY(load_current_manifest(connection, requested));
  if (!reread.active_schema_migration) {
    return fail(ErrorKind::Internal, "schema migration progress update lost its active row");
  }
  VK_TRY(check_migration_unchanged(*reread.active_schema_migration, expected));
  if (reread.active_schema_migration->next_shard != next_shard) {
    return fail(ErrorKind::Internal, "schema migration progress update did not persist");
  }
  return std::move(*reread.active_schema_migration);
}

Result<SchemaMigrationRow> finalize_schema_migration(platform::Connection& connection, std::uint16_t requested,
                                                     const SchemaMigrationRow& expected) {
  auto manifest = VK_TRY(load_with_shard_count(connection, requested));
  if (!manifest.active_schema_migration) return committed_or_inactive(connection, manifest, expected);
  const SchemaMigrationRow active = *manifest.active_schema_migration;
  VK_TRY(check_migration_unchanged(active, expected));
  // Every shard must be recorded. next_shard equal to shard_count means shards 0 to shard_count -
  // 1 are durable.
  if (active.next_shard != active.shard_count) {
    return fail(ErrorKind::FailedPrecondition, "schema migration cannot finish before every shard is durable");
  }
  // Compare-and-set of the catalog from the source to the target generation. Whether a row changed
  // is confirmed by the generation check after the reread.
  VK_TRY(execute_manifest_write(connection,
                                "UPDATE velkoro_schema_catalog SET schema_generation = ?1 "
                                "WHERE singleton = 1 AND schema_generation = ?2",
                                {static_cast<std::int64_t>(active.target_generation),
                                 static_cast<std::int64_t>(active.source_generation)}));
  // The SQL repeats the next_shard = shard_count condition, so the row is committed only if the
  // stored progress is complete.
  auto committed = execute_manifest_write(connection,
                                          "UPDATE velkoro_schema_migrations SET migration_state = ?1 "
                                          "WHERE target_generation = ?2 AND migration_state = ?3 "
                                          "AND next_shard = shard_count",
                                          {stored_code(SchemaMigrationState::Committed),
                                           static_cast<std::int64_t>(active.target_generation),
                                           stored_code(SchemaMigrationState::Active)});
  if (!committed) return std::unexpected(std::move(committed.error()));
  if (manifest.integrity) {
    // Copies the target digest into the committed digest and clears it, only from Migrating. A
    // database degraded during the migration matches no row, and finalize fails as corruption.
    auto moved = move_integrity_state(connection,
                                      "UPDATE velkoro_integrity SET committed_schema_digest = target_schema_digest, "
                                      "target_schema_digest = NULL, database_state = ?1 "
                                      "WHERE singleton = 1 AND database_state = ?2 "
                                      "AND target_schema_digest IS NOT NULL",
                                      {stored_code(DatabaseState::Ready), stored_code(DatabaseState::Migrating)},
                                      ErrorKind::DataCorruption,
                                      "schema migration finalization found inconsistent integrity metadata");
    if (!moved) return std::unexpected(std::move(moved.error()));
  }
  // After finalize nothing may be active, and the catalog must report the target generation.
  auto reread = VK_TRY(load_with_shard_count(connection, requested));
  if (reread.active_schema_migration || !reread.logical_catalog ||
      core::current_schema_generation(*reread.logical_catalog) != active.target_generation) {
    return fail(ErrorKind::Internal, "schema migration finalization did not publish its target generation");
  }
  // The row is fetched by id because it is no longer the active migration.
  auto found = VK_TRY(find_schema_migration_by_id(connection, *reread.shard_count, active.migration_id));
  if (!found) return fail(ErrorKind::Internal, "schema migration finalization lost its journal row");
  if (found->migration_state != SchemaMigrationState::Committed) {
    return fail(ErrorKind::Internal, "schema migration finalization did not complete its journal row");
  }
  return std::move(*found);
}

}  // namespace velkoro::storage
