/*
 * Builds the manifest schema version by version: each migrate_vN_to_vM function changes the tables
 * for one step and mostly rewrites the downgrade fence, and the creation functions chain the same
 * steps to build a new manifest. The step list pairs each function with its validator and
 * versions, and two descriptors built on that list target versions 12 and 6.
 * apply_manifest_migration runs one step in a caller's write transaction, sets the header,
 * refreshes the digest from version 7 on, re-inspects the result, and commits only when inspection
 * finds the declared version; any failure rolls back.
 */
#include "storage/manifest/manifest_upgrade.h"

#include <string>

#include "common/format.h"
#include "common/never_freed.h"
#include "core/routing.h"
#include "platform/sqlite/sqlite_error.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_schema.h"
#include "storage/manifest/manifest_transaction.h"
#include "storage/manifest/manifest_validate.h"

namespace velkoro::storage {

namespace {

// The downgrade fence of `version`: the old fence table is replaced by one whose CHECK names
// the new version, so that an older build refuses the file.
Result<void> write_fence(platform::Connection& connection, std::uint32_t version) {
  // The fence is always named velkoro_metadata, so the old one is dropped before the new CREATE
  // can reuse the name.
  VK_TRY(exec_manifest(connection, "DROP TABLE velkoro_metadata"));
  VK_TRY(exec_manifest(connection, downgrade_fence_sql(version)));
  // The fence holds a single row naming the version it requires.
  VK_TRY(execute_manifest_write(connection, "INSERT INTO velkoro_metadata (requires_manifest_version) VALUES (?1)",
                                {static_cast<std::int64_t>(version)}));
  return {};
}

Result<void> set_digest_version(platform::Connection& connection, std::uint32_t digest_version) {
  // Only the singleton row exists in velkoro_integrity, and the digest version is raised at
  // several later steps (2, 3, 4, 5).
  VK_TRY(execute_manifest_write(connection, "UPDATE velkoro_integrity SET manifest_digest_version = ?1 "
                                            "WHERE singleton = 1",
                                {static_cast<std::int64_t>(digest_version)}));
  return {};
}

// Rebuilds `table` in a new form: renames it to `old_name`, creates it with `create_sql`, copies
// the rows with `copy_sql` (one INSERT ... SELECT from `old_name`) and drops the old table.
Result<void> rebuild_table(platform::Connection& connection, std::string_view table, std::string_view old_name,
                           std::string_view create_sql, std::string_view copy_sql) {
  // Renaming first keeps the rows reachable under `old_name` for `copy_sql`; the old table is
  // dropped only after the copy has succeeded.
  VK_TRY(exec_manifest(connection, strformat("ALTER TABLE {} RENAME TO {}", table, old_name)));
  VK_TRY(exec_manifest(connection, create_sql));
  VK_TRY(exec_manifest(connection, copy_sql));
  return exec_manifest(connection, strformat("DROP TABLE {}", old_name));
}

ManifestMigrationStep make_step(std::string name, ManifestApply apply, ManifestValidator validate,
                                std::uint32_t from, std::uint32_t to) {
  return ManifestMigrationStep{std::move(name), std::move(apply), std::move(validate), from, to};
}

}  // namespace

// Produces the version-2 objects: the typed manifest table holding the shard count in its single
// row, and a fence that requires version 2.
Result<void> create_typed_manifest(platform::Connection& connection, std::uint16_t shard_count) {
  VK_TRY(exec_manifest(connection, kCreateManifestTable));
  VK_TRY(exec_manifest(connection, downgrade_fence_sql(2)));
  VK_TRY(execute_manifest_write(connection, "INSERT INTO velkoro_manifest (singleton, shard_count) VALUES (1, ?1)",
                                {static_cast<std::int64_t>(shard_count)}));
  VK_TRY(execute_manifest_write(connection, "INSERT INTO velkoro_metadata (requires_manifest_version) VALUES (?1)",
                                {std::int64_t{2}}));
  return {};
}

Result<void> create_shard_layout(platform::Connection& connection, ShardLayoutState state) {
  // The layout is a version-5 object, so the fence is raised to 5 before its table is created.
  VK_TRY(write_fence(connection, 5));
  VK_TRY(exec_manifest(connection, kCreateShardLayoutTable));
  // randomblob(16) gives each call a new random layout identifier; `state` tells whether the shard
  // files are to be created or adopted.
  VK_TRY(execute_manifest_write(connection,
                                "INSERT INTO velkoro_shard_layout (singleton, layout_id, shard_application_id, "
                                "shard_metadata_version, layout_state) VALUES (1, randomblob(16), ?1, 1, ?2)",
                                {kShardApplicationId, static_cast<std::int64_t>(state)}));
  return {};
}

Result<void> migrate_v1_to_v2(platform::Connection& connection, std::uint16_t shard_count) {
  // The legacy velkoro_metadata table is dropped because create_typed_manifest creates a fence
  // table under that same name.
  VK_TRY(exec_manifest(connection, "DROP TABLE velkoro_metadata"));
  return create_typed_manifest(connection, shard_count);
}

Result<void> migrate_v2_to_v3(platform::Connection& connection, std::uint16_t shard_count) {
  // Sets up routing with 4096 virtual buckets and generation 1, one active physical shard per id
  // from 0 to shard_count - 1, and one bucket row per entry of the generation-1 map.
  VK_TRY(write_fence(connection, 3));
  VK_TRY(exec_manifest(connection, kCreateRoutingTable));
  VK_TRY(exec_manifest(connection, kCreatePhysicalShardsTable));
  VK_TRY(exec_manifest(connection, kCreateVirtualBucketsTable));
  VK_TRY(execute_manifest_write(connection,
                                "INSERT INTO velkoro_routing (singleton, hash_version, key_encoding_version, "
                                "bucket_algorithm_version, virtual_bucket_count, map_generation) "
                                "VALUES (1, 1, 1, 1, 4096, 1)",
                                {}));
  // One prepared statement per table, re-bound for every row.
  auto shards = platform::Statement::prepare(
      connection, "INSERT INTO velkoro_physical_shards (shard_id, lifecycle_state) VALUES (?1, 'active')");
  if (!shards) return std::unexpected(platform::map_internal_sqlite_error(std::move(shards.error())));
  // With shard_count 4 this inserts shard ids 0, 1, 2 and 3.
  for (std::uint16_t shard = 0; shard < shard_count; ++shard) {
    VK_TRY(execute_prepared_write(*shards, {static_cast<std::int64_t>(shard)}));
  }
  auto buckets = platform::Statement::prepare(
      connection, "INSERT INTO velkoro_virtual_buckets (bucket_id, physical_shard_id) VALUES (?1, ?2)");
  if (!buckets) return std::unexpected(platform::map_internal_sqlite_error(std::move(buckets.error())));
  // The map's index is the bucket id and its value the physical shard that bucket routes to.
  std::vector<ShardId> map = core::generation1_bucket_map(shard_count);
  for (std::size_t bucket = 0; bucket < map.size(); ++bucket) {
    VK_TRY(execute_prepared_write(*buckets, {static_cast<std::int64_t>(bucket), static_cast<std::int64_t>(map[bucket])}));
  }
  return {};
}

// This step writes nothing that depends on the shard count, so the parameter is left unnamed; it
// stays so the function fits ManifestApply.
Result<void> migrate_v3_to_v4(platform::Connection& connection, std::uint16_t) {
  VK_TRY(write_fence(connection, 4));
  VK_TRY(exec_manifest(connection, kCreateLogicalDatabasesTable));
  VK_TRY(execute_manifest_write(connection,
                                "INSERT INTO velkoro_logical_databases (database_id, database_name) "
                                "VALUES (1, 'default')",
                                {}));
  // This is the version-4 catalog form; migrate_v5_to_v6 rebuilds it into
  // kCreateSchemaCatalogTable.
  VK_TRY(exec_manifest(connection, kCreateSchemaCatalogTableV4));
  VK_TRY(execute_manifest_write(connection,
                                "INSERT INTO velkoro_schema_catalog (singleton, identifier_encoding_version, "
                                "schema_generation, default_database_id) VALUES (1, 1, 0, 1)",
                                {}));
  VK_TRY(exec_manifest(connection, kCreateTablesTable));
  return {};
}

Result<void> migrate_v4_to_v5(platform::Connection& connection, std::uint16_t) {
  // An upgraded database already has shard files; they are adopted, not created.
  return create_shard_layout(connection, ShardLayoutState::Adopting);
}

// The schema catalog is rebuilt into its current form by copying its four columns from the renamed
// version-5 table, and the migrations journal is added.
Result<void> migrate_v5_to_v6(platform::Connection& connection, std::uint16_t) {
  VK_TRY(write_fence(connection, 6));
  VK_TRY(rebuild_table(connection, "velkoro_schema_catalog", "velkoro_schema_catalog_v5", kCreateSchemaCatalogTable,
                       "INSERT INTO velkoro_schema_catalog (singleton, identifier_encoding_version, "
                       "schema_generation, default_database_id) "
                       "SELECT singleton, identifier_encoding_version, schema_generation, default_database_id "
                       "FROM velkoro_schema_catalog_v5 ORDER BY singleton"));
  VK_TRY(exec_manifest(connection, kCreateSchemaMigrationsTable));
  return {};
}

Result<void> migrate_v6_to_v7(platform::Connection& connection, std::uint16_t) {
  VK_TRY(write_fence(connection, 7));
  VK_TRY(exec_manifest(connection, kCreateIntegrityTable));
  // The placeholder digest is replaced before the step commits.
  VK_TRY(execute_manifest_write(connection,
                                "INSERT INTO velkoro_integrity (singleton, manifest_digest_version, manifest_digest, "
                                "schema_digest_version, database_state, committed_schema_digest, "
                                "target_schema_digest) VALUES (1, 1, zeroblob(32), 1, 1, NULL, NULL)",
                                {}));
  return {};
}

// Zero registered tables passes; a count of 3, for example, fails with "cannot upgrade a manifest
// with registered tables (3): ...".
Result<void> check_upgrade_keeps_tables(std::uint64_t table_count) {
  if (table_count == 0) return {};
  return fail(ErrorKind::FailedPrecondition,
              strformat("cannot upgrade a manifest with registered tables ({}): the upgrade would discard them",
                        table_count));
}

Result<void> migrate_v7_to_v8(platform::Connection& connection, std::uint16_t) {
  // From version 8 on the table catalog is authoritative and starts empty. Rows found here
  // would be registered tables that the step deletes; refuse instead of losing them.
  auto statement = platform::Statement::prepare(connection, "SELECT count(*) FROM velkoro_tables");
  if (!statement) return std::unexpected(platform::map_internal_sqlite_error(std::move(statement.error())));
  // count(*) always yields one row, read as a single integer value.
  auto count = platform::query_integer_value(*statement);
  if (!count) return std::unexpected(platform::map_internal_sqlite_error(std::move(count.error())));
  VK_TRY(check_upgrade_keeps_tables(static_cast<std::uint64_t>(*count)));
  VK_TRY(exec_manifest(connection, "DELETE FROM velkoro_tables"));
  return write_fence(connection, 8);
}

Result<void> migrate_v8_to_v9(platform::Connection& connection, std::uint16_t) {
  // Adds the generated-id table with one policy-0 row per existing table, and one allocation owner
  // per physical shard in which owner_slot equals the shard id.
  VK_TRY(write_fence(connection, 9));
  VK_TRY(exec_manifest(connection, kCreateGeneratedIdsTableV9));
  VK_TRY(exec_manifest(connection,
                       "INSERT INTO velkoro_generated_ids (table_id, policy, generated_column, encoding_version) "
                       "SELECT table_id, 0, NULL, NULL FROM velkoro_tables ORDER BY table_id"));
  VK_TRY(exec_manifest(connection, kCreateAllocationOwnersTableV9));
  VK_TRY(exec_manifest(connection,
                       "INSERT INTO velkoro_allocation_owners (owner_slot, physical_shard_id) "
                       "SELECT shard_id, shard_id FROM velkoro_physical_shards ORDER BY shard_id"));
  return set_digest_version(connection, 2);
}

Result<void> migrate_v9_to_v10(platform::Connection& connection, std::uint16_t) {
  // Both tables gain a state column during the rebuild: every existing owner gets owner_state 1
  // and every generated-id row activation_state 0.
  VK_TRY(rebuild_table(connection, "velkoro_allocation_owners", "velkoro_allocation_owners_v9",
                       kCreateAllocationOwnersTable,
                       "INSERT INTO velkoro_allocation_owners (owner_slot, physical_shard_id, owner_state) "
                       "SELECT owner_slot, physical_shard_id, 1 FROM velkoro_allocation_owners_v9 "
                       "ORDER BY owner_slot"));
  // The active-owner index is created after the rebuild, on the new allocation owners table.
  VK_TRY(exec_manifest(connection, kCreateActiveOwnerIndex));
  VK_TRY(rebuild_table(connection, "velkoro_generated_ids", "velkoro_generated_ids_v9", kCreateGeneratedIdsTable,
                       "INSERT INTO velkoro_generated_ids (table_id, policy, generated_column, encoding_version, "
                       "activation_state) SELECT table_id, policy, generated_column, encoding_version, 0 "
                       "FROM velkoro_generated_ids_v9 ORDER BY table_id"));
  VK_TRY(exec_manifest(connection, kCreateTableProvisioningTable));
  VK_TRY(exec_manifest(connection, kCreateProvisioningDeclarationsTable));
  VK_TRY(write_fence(connection, 10));
  return set_digest_version(connection, 3);
}

Result<void> migrate_v10_to_v11(platform::Connection& connection, std::uint16_t) {
  // Adds the hilo leases table and raises the fence to 11 and the digest version to 4.
  VK_TRY(exec_manifest(connection, kCreateHiloLeasesTable));
  VK_TRY(write_fence(connection, 11));
  return set_digest_version(connection, 4);
}

Result<void> migrate_v11_to_v12(platform::Connection& connection, std::uint16_t) {
  // Adds the generated-table DDL table and raises the fence to 12 and the digest version to 5.
  VK_TRY(exec_manifest(connection, kCreateGeneratedTableDdlTable));
  VK_TRY(write_fence(connection, 12));
  return set_digest_version(connection, 5);
}

// A new manifest skips the v1 -> v2 step, since it has no legacy table to drop, and builds the
// layout in the Creating state instead of through migrate_v4_to_v5.
Result<void> create_manifest_v6(platform::Connection& connection, std::uint16_t shard_count) {
  VK_TRY(create_typed_manifest(connection, shard_count));
  VK_TRY(migrate_v2_to_v3(connection, shard_count));
  VK_TRY(migrate_v3_to_v4(connection, shard_count));
  // A new manifest's shard files do not exist yet; the layout is created, not adopted.
  VK_TRY(create_shard_layout(connection, ShardLayoutState::Creating));
  return migrate_v5_to_v6(connection, shard_count);
}

Result<void> create_manifest_v12(platform::Connection& connection, std::uint16_t shard_count) {
  // From version 6 on, a new manifest runs the same step functions as an upgraded one, so both
  // reach the same version-12 objects.
  VK_TRY(create_manifest_v6(connection, shard_count));
  VK_TRY(migrate_v6_to_v7(connection, shard_count));
  VK_TRY(migrate_v7_to_v8(connection, shard_count));
  VK_TRY(migrate_v8_to_v9(connection, shard_count));
  VK_TRY(migrate_v9_to_v10(connection, shard_count));
  VK_TRY(migrate_v10_to_v11(connection, shard_count));
  return migrate_v11_to_v12(connection, shard_count);
}

Result<void> reset_legacy_manifest_v6(platform::Connection& connection, std::uint16_t shard_count) {
  // The legacy table is dropped first; its shard count is not carried over, and the new manifest
  // uses the `shard_count` argument instead.
  VK_TRY(exec_manifest(connection, "DROP TABLE velkoro_metadata"));
  return create_manifest_v6(connection, shard_count);
}

Result<void> reset_legacy_manifest(platform::Connection& connection, std::uint16_t shard_count) {
  // Same as reset_legacy_manifest_v6, but the fresh build continues up to version 12.
  VK_TRY(exec_manifest(connection, "DROP TABLE velkoro_metadata"));
  return create_manifest_v12(connection, shard_count);
}

namespace {

// Built when the library loads and never freed: the steps hold std::function, and the runtime's
// threads open and upgrade manifests until the process ends (common/never_freed.h).
const std::vector<ManifestMigrationStep>& g_manifest_migration_steps = never_freed(std::vector<ManifestMigrationStep>{
      make_step("typed_manifest_and_downgrade_fence", migrate_v1_to_v2, validate_manifest_v2, 1, 2),
      make_step("durable_shard_catalog", migrate_v2_to_v3, validate_manifest_v3, 2, 3),
      make_step("logical_database_and_table_catalog", migrate_v3_to_v4, validate_manifest_v4, 3, 4),
      make_step("validated_physical_shard_layout", migrate_v4_to_v5, validate_manifest_v5, 4, 5),
      make_step("application_schema_migration_journal", migrate_v5_to_v6, validate_manifest_v6, 5, 6),
      make_step("checksummed_integrity_state", migrate_v6_to_v7, validate_manifest_v7, 6, 7),
      make_step("authoritative_table_catalog", migrate_v7_to_v8, validate_manifest_v8, 7, 8),
      make_step("generated_id_policies_and_allocation_owners", migrate_v8_to_v9, validate_manifest_v9, 8, 9),
      make_step("native_id_activation_and_table_provisioning", migrate_v9_to_v10, validate_manifest_v10, 9, 10),
      make_step("durable_hilo_v1_block_leases", migrate_v10_to_v11, validate_manifest_v11, 10, 11),
      make_step("durable_generated_table_ddl_bridge", migrate_v11_to_v12, validate_manifest_v12, 11, 12),
});

// The descriptors are built and kept the same way, after the steps they copy.
const ManifestVersionDescriptor& g_current_manifest_descriptor = never_freed(ManifestVersionDescriptor{
    g_manifest_migration_steps, create_manifest_v12, reset_legacy_manifest, kCurrentManifestVersion});
// Shares the step list with the current descriptor, but creates and resets only as far as version
// 6 and targets 6.
const ManifestVersionDescriptor& g_v6_manifest_descriptor =
    never_freed(ManifestVersionDescriptor{g_manifest_migration_steps, create_manifest_v6, reset_legacy_manifest_v6, 6});

}  // namespace

const std::vector<ManifestMigrationStep>& manifest_migration_steps() { return g_manifest_migration_steps; }

const ManifestVersionDescriptor& current_manifest_descriptor() { return g_current_manifest_descriptor; }

const ManifestVersionDescriptor& v6_manifest_descriptor() { return g_v6_manifest_descriptor; }

namespace {

Result<ValidatedManifest> apply_in_transaction(platform::Transaction& transaction, std::uint16_t shard_count,
                                               const ManifestMigrationStep& step) {
  // The step runs on the connection that owns the caller's transaction, so every write below lands
  // in that one transaction.
  platform::Connection& connection = transaction.connection();
  VK_TRY(step.apply(connection, shard_count));
  VK_TRY(exec_manifest(connection, strformat("PRAGMA application_id = {}", kManifestApplicationId)));
  VK_TRY(exec_manifest(connection, strformat("PRAGMA user_version = {}", step.to)));
  auto header = VK_TRY(read_manifest_header(connection));
  if (header != ManifestHeader{kManifestApplicationId, static_cast<std::int64_t>(step.to)}) {
    return fail(ErrorKind::Internal, "SQLite did not persist the requested manifest identity");
  }
  // velkoro_integrity exists only from version 7 on, so the digest is refreshed only for steps
  // that reach 7 or later.
  if (step.to >= 7) VK_TRY(refresh_manifest_digest(connection));
  // Inspects the whole file with the current descriptor; the result must be ManifestVersioned at
  // exactly step.to, otherwise the step did not build its declared schema.
  auto inspection = VK_TRY(inspect_manifest(connection, shard_count, current_manifest_descriptor()));
  auto* versioned = std::get_if<ManifestVersioned>(&inspection);
  if (versioned == nullptr || versioned->version != step.to) {
    return fail(ErrorKind::Internal,
                strformat("manifest migration {} -> {} did not produce its declared schema", step.from, step.to));
  }
  // The commit happens only after the header, digest and inspection checks have passed, so a step
  // that fails any of them never becomes durable.
  VK_TRY(commit_manifest(transaction));
  return std::move(versioned->manifest);
}

}  // namespace

Result<ValidatedManifest> apply_manifest_migration(platform::Transaction& transaction, std::uint16_t shard_count,
                                                   const ManifestMigrationStep& step) {
  // Every early return inside apply_in_transaction leaves the transaction open; rolling back here
  // discards the partial step, so a failed migration leaves the file as it was.
  auto result = apply_in_transaction(transaction, shard_count, step);
  if (!result) transaction.rollback();
  return result;
}

}  // namespace velkoro::storage
