/*
 * Runs the three journal steps on the manifest connection. The two transactional steps begin a
 * migration transaction, run their checks in one migration step, and commit only if the step
 * succeeded. On failure they return early, and the transaction object's release rolls back.
 * load_schema_digests reads in a single step and opens no transaction.
 */
#include "storage/migration/migration_journal_steps.h"

#include "storage/manifest/manifest_open.h"
#include "storage/migration/migration_step.h"

namespace velkoro::storage {

using platform::Connection;

Result<SchemaMigrationLookup> lookup_schema_migration(Connection& manifest, std::uint16_t shard_count,
                                                      const ShardLayout& layout, std::string_view sql,
                                                      const core::SharedControl& control) {
  // The transaction is begun first, so the layout check and the preflight read the manifest inside
  // the same transaction.
  auto transaction = VK_TRY(begin_migration_transaction(manifest, control));
  auto lookup = run_migration_step(manifest, control, [&](Connection& c) -> Result<SchemaMigrationLookup> {
    if (auto matches = check_layout_matches_storage_root(c, shard_count, layout); !matches) {
      return fail(std::move(matches.error()));
    }
    return preflight_schema_migration(c, shard_count, sql);
  });
  if (!lookup) return lookup;  // the transaction's release rolls back
  // A commit failure fails the whole lookup, even though the step itself succeeded.
  if (auto committed = commit_migration_transaction(std::move(transaction)); !committed) {
    return fail(std::move(committed.error()));
  }
  return lookup;
}

Result<std::optional<SchemaDigests>> load_schema_digests(Connection& manifest, std::uint16_t shard_count,
                                                         const core::SharedControl& control) {
  return run_migration_step(manifest, control, [&](Connection& c) -> Result<std::optional<SchemaDigests>> {
    auto loaded = VK_TRY(load_current_manifest(c, shard_count));
    // A manifest with no integrity record yields a successful result holding an empty optional,
    // not an error.
    if (!loaded.integrity) return std::optional<SchemaDigests>();
    const IntegrityMetadata& integrity = *loaded.integrity;
    return std::optional<SchemaDigests>(
        SchemaDigests{integrity.committed_schema_digest, integrity.target_schema_digest, integrity.database_state});
  });
}

Result<SchemaMigrationRow> journal_schema_migration(Connection& manifest, const JournalRequest& request,
                                                    SchemaMigrationHold& hold) {
  auto transaction = VK_TRY(begin_migration_transaction(manifest, request.control));
  auto row = run_migration_step(manifest, request.control, [&](Connection& c) -> Result<SchemaMigrationRow> {
    if (auto matches = check_layout_matches_storage_root(c, request.shard_count, request.root.layout); !matches) {
      return fail(std::move(matches.error()));
    }
    return begin_schema_migration(c, request.shard_count, request.source_generation, request.sql,
                                  request.source_digest, request.target_digest);
  });
  // Returning here drops the transaction, which rolls back the Active row and the Migrating state
  // before anything is committed.
  if (!row) return row;
  // If the transaction cannot begin or the step fails, the callback never runs, so the hold's
  // fallback stays as it was.
  auto committed = commit_migration_transaction(std::move(transaction),
                                                [&hold] { hold.guard.require_resume_on_failure(); });
  if (!committed) return fail(std::move(committed.error()));
  return row;
}

}  // namespace velkoro::storage
