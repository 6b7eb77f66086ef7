/*
 * Moves the generated-table DDL bridge through its two writes: Retained to Provisioning, then
 * Provisioning to Completed together with finishing the table-provisioning journal. Each public
 * entry point opens a manifest write transaction and passes it to a helper. The helper reloads and
 * validates the whole manifest and checks the caller's request against the stored bridge. If the
 * bridge is already past the step, it commits without writing and returns; otherwise it issues one
 * guarded UPDATE whose WHERE clause repeats the expected prior state. The result is re-read
 * through full validation before the transaction is committed.
 */
#include "storage/manifest/manifest_bridge_transitions.h"

#include <span>

#include "platform/os/blake3.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_open.h"
#include "storage/manifest/manifest_provisioning_transitions.h"
#include "storage/manifest/manifest_transaction.h"

namespace velkoro::storage {

namespace {

// Also returned when no bridge row exists at all.
EngineError not_retained() {
  return EngineError(ErrorKind::FailedPrecondition, "generated-table DDL bridge is not retained");
}

// Returned when a guarded UPDATE changes no row, meaning the prior state named in its WHERE clause
// no longer holds.
EngineError lifecycle_changed() {
  return EngineError(ErrorKind::FailedPrecondition, "generated-table DDL lifecycle changed concurrently");
}

// Forwards every identifying field of the request, so a request that differs from the stored
// bridge in any of them fails.
Result<void> check_request(const GeneratedTableDdlBridge& bridge, const GeneratedTableDdlBridge& request) {
  return check_ddl_bridge_request(bridge, request.source_dialect, request.source_sql, request.physical_sql,
                                  request.declaration);
}

// After a bridge write: refreshes the digest, validates the whole manifest again and returns its
// bridge; a bridge gone missing is Internal with `lost`.
Result<GeneratedTableDdlBridge> reread_bridge(platform::Connection& connection, std::uint16_t requested, const char* lost) {
  VK_TRY(refresh_manifest_digest(connection));
  auto reread = VK_TRY(load_current_manifest(connection, requested));
  if (!reread.ddl_bridge) return fail(ErrorKind::Internal, lost);
  return std::move(*reread.ddl_bridge);
}

Result<GeneratedTableDdlBridge> begin_in_transaction(platform::Connection& connection, std::uint16_t requested,
                                                     const GeneratedTableDdlBridge& request,
                                                     platform::Transaction& transaction) {
  auto manifest = VK_TRY(load_current_manifest(connection, requested));
  if (!manifest.ddl_bridge) return std::unexpected(not_retained());
  const GeneratedTableDdlBridge& bridge = *manifest.ddl_bridge;
  VK_TRY(check_request(bridge, request));
  // A bridge already in Provisioning or Completed is returned as stored. Committing the unwritten
  // transaction lets a repeated call succeed without changing anything.
  if (bridge.lifecycle != DdlBridgeLifecycle::Retained) {
    VK_TRY(commit_manifest(transaction));
    return bridge;
  }

  // These repeat the reader's Provisioning rules on the migration, so a bad state fails with a
  // clear error before anything is written rather than in the post-write validation.
  auto migration = VK_TRY(find_schema_migration_by_id(connection, requested, bridge.physical_migration_id));
  if (!migration || migration->migration_state != SchemaMigrationState::Committed) {
    return fail(ErrorKind::FailedPrecondition, "generated-table DDL physical migration is not complete");
  }
  if (migration->sql_text != bridge.physical_sql) {
    return fail(ErrorKind::DataCorruption, "generated-table DDL physical migration changed before provisioning");
  }
  // The digest fixed here is the committed schema checksum at this moment. While the bridge is
  // Provisioning, the reader requires the manifest's committed digest to still equal it.
  if (!manifest.integrity || !manifest.integrity->committed_schema_digest) {
    return fail(ErrorKind::FailedPrecondition, "generated-table DDL provisioning requires a committed schema checksum");
  }
  const std::array<std::uint8_t, 32>& digest = *manifest.integrity->committed_schema_digest;
  // Derived from the same inputs as the reader's recomputation: the single declaration, the shard
  // count (here `requested`) and the digest.
  auto provisioning_id = provisioning_id_of({bridge.declaration}, requested, digest);
  // The WHERE clause requires Retained with all three provisioning columns NULL. Because of the
  // singleton key, at most one row can change.
  auto changed = execute_manifest_write(
      connection,
      "UPDATE velkoro_generated_table_ddl SET lifecycle_state = ?1, provisioning_id = ?2, "
      "provisioning_schema_digest = ?3 WHERE singleton = 1 AND logical_id = ?4 AND lifecycle_state = ?5 "
      "AND provisioning_id IS NULL AND provisioning_schema_digest IS NULL AND table_id IS NULL",
      {stored_code(DdlBridgeLifecycle::Provisioning), std::span<const std::uint8_t>(provisioning_id),
       std::span<const std::uint8_t>(digest), std::span<const std::uint8_t>(bridge.logical_id),
       stored_code(DdlBridgeLifecycle::Retained)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  // Zero changed rows means the bridge moved after it was loaded.
  if (*changed != 1) return std::unexpected(lifecycle_changed());
  auto reread =
      VK_TRY(reread_bridge(connection, requested, "generated-table DDL provisioning transition lost its bridge"));
  // A write that the re-read does not show is never reported as done.
  if (reread.lifecycle != DdlBridgeLifecycle::Provisioning || reread.provisioning_id != provisioning_id ||
      reread.provisioning_schema_digest != digest) {
    return fail(ErrorKind::Internal, "generated-table DDL provisioning transition did not persist");
  }
  VK_TRY(commit_manifest(transaction));
  return reread;
}

// True only for a Provisioning bridge whose identity, schema digest and single declaration are
// exactly the journal's. Any other journal is refused before anything is finalized.
bool bridge_matches_journal(const GeneratedTableDdlBridge& bridge, const TableProvisioning& journal) {
  return bridge.lifecycle == DdlBridgeLifecycle::Provisioning && bridge.provisioning_id &&
         *bridge.provisioning_id == journal.provisioning_id && bridge.provisioning_schema_digest &&
         *bridge.provisioning_schema_digest == journal.committed_schema_digest &&
         journal.declarations.size() == 1 && journal.declarations.front() == bridge.declaration;
}

Result<DdlBridgeCompletion> finalize_in_transaction(platform::Connection& connection, std::uint16_t requested,
                                                    const GeneratedTableDdlBridge& request,
                                                    const TableProvisioning& journal,
                                                    platform::Transaction& transaction) {
  auto manifest = VK_TRY(load_current_manifest(connection, requested));
  if (!manifest.ddl_bridge) return std::unexpected(not_retained());
  GeneratedTableDdlBridge bridge = *manifest.ddl_bridge;
  VK_TRY(check_request(bridge, request));
  // Already Completed: returns a snapshot built from the loaded manifest together with the stored
  // bridge, and commits without writing.
  if (bridge.lifecycle == DdlBridgeLifecycle::Completed) {
    auto snapshot = VK_TRY(into_catalog_snapshot(std::move(manifest)));
    VK_TRY(commit_manifest(transaction));
    return DdlBridgeCompletion{std::move(snapshot), std::move(bridge)};
  }
  if (!bridge_matches_journal(bridge, journal)) {
    return fail(ErrorKind::FailedPrecondition,
                "generated-table DDL bridge does not match the table provisioning being finalized");
  }

  // The reader refuses a Completed bridge while a table-provisioning journal is present. The
  // journal is therefore finalized first, inside this same transaction, before the bridge update
  // and its re-read.
  auto snapshot = VK_TRY(finalize_table_provisioning(connection, requested, journal));
  const core::CatalogTable* table = nullptr;
  // The declaration carries no table ID, so the published table is found by database ID and name.
  for (const core::CatalogTable& candidate : snapshot.catalog.tables) {
    if (candidate.database_id == bridge.declaration.database_id &&
        candidate.table_name == bridge.declaration.table_name) {
      table = &candidate;
      break;
    }
  }
  if (table == nullptr) return fail(ErrorKind::Internal, "generated-table DDL finalization did not publish its table");
  std::uint64_t table_id = table->table_id;

  // The update is guarded on Provisioning with the journal's identity and digest and a NULL table
  // ID, so it can advance only the state checked above.
  auto changed = execute_manifest_write(
      connection,
      "UPDATE velkoro_generated_table_ddl SET lifecycle_state = ?1, table_id = ?2 WHERE singleton = 1 "
      "AND logical_id = ?3 AND lifecycle_state = ?4 AND provisioning_id = ?5 AND provisioning_schema_digest = ?6 "
      "AND table_id IS NULL",
      {stored_code(DdlBridgeLifecycle::Completed), static_cast<std::int64_t>(table_id),
       std::span<const std::uint8_t>(bridge.logical_id), stored_code(DdlBridgeLifecycle::Provisioning),
       std::span<const std::uint8_t>(journal.provisioning_id),
       std::span<const std::uint8_t>(journal.committed_schema_digest)});
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed != 1) return std::unexpected(lifecycle_changed());
  auto reread = VK_TRY(reread_bridge(connection, requested, "generated-table DDL completion lost its bridge"));
  // The re-read row must show Completed with the table ID found above before the transaction
  // commits.
  if (reread.lifecycle != DdlBridgeLifecycle::Completed || reread.table_id != table_id) {
    return fail(ErrorKind::Internal, "generated-table DDL completion did not persist");
  }
  VK_TRY(commit_manifest(transaction));
  return DdlBridgeCompletion{std::move(snapshot), std::move(reread)};
}

}  // namespace

// Recomputing the logical identity also applies the source SQL limits. The physical SQL passes the
// migration SQL check before its BLAKE3 digest is compared with the stored migration identity. The
// lifecycle is not compared, so a matching request passes in any state.
Result<void> check_ddl_bridge_request(const GeneratedTableDdlBridge& bridge, DdlSourceDialect dialect,
                                      std::string_view source_sql, std::string_view physical_sql,
                                      const core::TableDeclaration& declaration) {
  auto logical_id = VK_TRY(ddl_logical_id(dialect, source_sql));
  if (auto ok = check_migration_sql(physical_sql); !ok) return ok;
  platform::Blake3Digest physical_id = platform::blake3(physical_sql);
  // The stored versions are all 1: the reader refuses any other, so every validated bridge has them.
  bool matches = logical_id == bridge.logical_id && dialect == bridge.source_dialect &&
                 source_sql == bridge.source_sql && physical_id == bridge.physical_migration_id &&
                 physical_sql == bridge.physical_sql && declaration == bridge.declaration;
  if (matches) return {};
  return fail(ErrorKind::FailedPrecondition, "a different generated-table DDL bridge request is already retained");
}

Result<GeneratedTableDdlBridge> begin_ddl_bridge_provisioning(platform::Connection& connection, std::uint16_t requested,
                                                              const GeneratedTableDdlBridge& request) {
  // The transaction is opened here and passed down, so the load, the checks, the write and the
  // re-read all happen in one write transaction.
  auto transaction = VK_TRY(begin_manifest_write(connection));
  return begin_in_transaction(connection, requested, request, transaction);
}

Result<DdlBridgeCompletion> finalize_ddl_bridge(platform::Connection& connection, std::uint16_t requested,
                                                const GeneratedTableDdlBridge& request,
                                                const TableProvisioning& journal) {
  auto transaction = VK_TRY(begin_manifest_write(connection));
  return finalize_in_transaction(connection, requested, request, journal, transaction);
}

}  // namespace velkoro::storage
