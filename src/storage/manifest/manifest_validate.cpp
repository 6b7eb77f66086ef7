/*
 * Decides whether a manifest that claims schema version 2 to 12 holds exactly that version's
 * objects, table shapes and contents, and fills a ValidatedManifest from it. Versions 2 and 3 are
 * checked directly, 4 to 6 go through validate_catalog with the shard layout added from 5 and the
 * migration journal from 6, and 7 to 12 share validate_integrity, which runs the digest authority
 * check, catalog, layout, journal and integrity row in one snapshot. Versions 9 to 12 then read
 * generated-ID state, and 12 also reads the generated-table DDL bridge. Any failure ends
 * validation and the partly filled manifest is discarded.
 */
#include "storage/manifest/manifest_validate.h"

#include "common/format.h"
#include "core/catalog.h"
#include "storage/manifest/manifest_bridge.h"
#include "storage/manifest/manifest_catalog.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_provisioning.h"
#include "storage/manifest/manifest_read.h"
#include "storage/manifest/manifest_routing.h"
#include "storage/manifest/manifest_structure.h"

namespace velkoro::storage {

namespace {

// The error every validator returns when the object listing differs from its expected set; for
// version 7 the message reads "manifest schema version 7 has unexpected database objects".
EngineError unexpected_objects_error(std::uint32_t version) {
  return manifest_corruption(strformat("manifest schema version {} has unexpected database objects", version));
}

// Columns, then the stored CREATE text of one strict manifest table.
Result<void> check_table_shape(platform::Connection& connection, std::string_view table,
                               std::span<const ColumnSpec> columns, std::string_view sql) {
  // Stops at the first mismatch, so a wrong column list is reported before the stored CREATE text
  // is compared.
  if (auto ok = check_table_columns(connection, table, columns, true); !ok) return ok;
  return check_table_sql(connection, table, sql);
}

// What versions 9 to 12 add around validate_integrity, in this order: the allocation owners
// (9 on); the native_range_v1 activation list (10 on); the hilo_v1 activation list and the
// hi/lo leases, which are only checked (11 on); the table-provisioning journal (10 on).
Result<void> read_generated_id_state(platform::Connection& connection, ValidatedManifest& manifest, std::uint32_t version) {
  // Assumes validate_integrity already set shard_count; owners are read for every version that
  // reaches here, before the version gate.
  auto owners = VK_TRY(read_allocation_owners(connection, *manifest.shard_count));
  manifest.allocation_owners = std::move(owners);
  // A version-9 manifest stops here with owners only; its activation lists, leases and
  // provisioning stay unset.
  if (version < 10) return {};
  auto native = VK_TRY(read_generated_id_activation(connection, 1));
  manifest.native_range_table_ids = std::move(native);
  // A missing logical catalog becomes nullptr for the lease and provisioning reads rather than
  // dereferencing an empty optional.
  const core::LogicalCatalog* catalog = manifest.logical_catalog ? &*manifest.logical_catalog : nullptr;
  if (version >= 11) {
    auto hilo = VK_TRY(read_generated_id_activation(connection, 2));
    manifest.hilo_table_ids = std::move(hilo);
    // The leases are checked against the hi/lo list just stored; nothing from them is kept.
    if (auto ok = read_hilo_leases(connection, catalog, manifest.hilo_table_ids); !ok) return ok;
  }
  // Read last because it takes the active migration and integrity metadata that validate_integrity
  // attached.
  auto provisioning = VK_TRY(read_table_provisioning(connection, version, *manifest.shard_count, catalog,
                                                     manifest.active_schema_migration, manifest.integrity));
  manifest.table_provisioning = std::move(provisioning);
  return {};
}

// validate_integrity with the expectations of a version from 9 on, then what that version adds.
Result<ValidatedManifest> validate_generated_id_manifest(platform::Connection& connection, std::uint16_t requested,
                                                         const std::vector<ManifestObject>& objects,
                                                         const IntegrityExpectations& expectations) {
  // A failed common validation is returned as-is, without any generated-ID reads.
  auto manifest = validate_integrity(connection, requested, objects, expectations);
  if (!manifest) return manifest;
  // Failure here drops the manifest; success has filled it in place.
  VK_TRY(read_generated_id_state(connection, *manifest, expectations.version));
  return manifest;
}

// The shard layout table's shape and its singleton row, kept in `manifest`.
Result<void> attach_shard_layout(platform::Connection& connection, ValidatedManifest& manifest) {
  // The shape is checked first so the singleton row is read from columns known to match.
  if (auto ok = check_table_shape(connection, kShardLayoutTable, shard_layout_columns(), kCreateShardLayoutTable);
      !ok) {
    return ok;
  }
  auto layout = VK_TRY(read_shard_layout(connection));
  manifest.shard_layout = layout;
  return {};
}

// The logical catalog must be there; the journal walk against its generation gives the active
// row, kept in `manifest`.
Result<void> attach_active_migration(platform::Connection& connection, ValidatedManifest& manifest) {
  // Reported as Internal rather than corruption, since validate_catalog is expected to have filled
  // the catalog and its absence does not come from the stored data.
  if (!manifest.logical_catalog) {
    return fail(ErrorKind::Internal, "current manifest validation omitted its logical catalog");
  }
  // The walk uses the catalog's current generation; the active row it returns may be empty and is
  // stored as such.
  auto active = VK_TRY(validate_schema_migration_journal(connection, *manifest.shard_count,
                                                         core::current_schema_generation(*manifest.logical_catalog)));
  manifest.active_schema_migration = std::move(active);
  return {};
}

// The whole validation, on the snapshot validate_integrity holds.
Result<ValidatedManifest> validate_integrity_in_snapshot(platform::Connection& connection, std::uint16_t requested,
                                                         const std::vector<ManifestObject>& objects,
                                                         const IntegrityExpectations& expectations) {
  // Runs before any contents are read, so everything read afterwards in this snapshot is covered
  // by the checked digest.
  VK_TRY(check_manifest_digest_authority(connection, expectations.digest_version));
  // Every checksummed version uses the current catalog table text and lets the generation advance,
  // unlike versions 4 and 5.
  CatalogDescriptor descriptor{expectations.version,         expectations.expected_objects,
                               expectations.metadata_sql,    kCreateSchemaCatalogTable,
                               /*generation_may_advance=*/true, expectations.has_generated_ids};
  auto manifest = validate_catalog(connection, requested, objects, descriptor);
  if (!manifest) return manifest;

  // Must precede the integrity read, which dereferences shard_layout for its layout state.
  VK_TRY(attach_shard_layout(connection, *manifest));
  if (auto ok = check_table_shape(connection, kSchemaMigrationsTable, schema_migrations_columns(),
                                  kCreateSchemaMigrationsTable);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  VK_TRY(check_table_shape(connection, kIntegrityTable, integrity_columns(), kCreateIntegrityTable));
  VK_TRY(attach_active_migration(connection, *manifest));

  // The digest authority check above already recomputed the digest on this snapshot.
  auto integrity = VK_TRY(read_integrity_metadata_after_authority_check(
      connection, static_cast<std::int64_t>(manifest->shard_layout->layout_state), manifest->active_schema_migration,
      expectations.digest_version));
  manifest->integrity = std::move(integrity);
  return manifest;
}

}  // namespace

Result<ValidatedManifest> validate_integrity(platform::Connection& connection, std::uint16_t requested,
                                             const std::vector<ManifestObject>& objects,
                                             const IntegrityExpectations& expectations) {
  // The object set comes first, so that a stray object is reported before any digest is taken.
  if (objects != expectations.expected_objects) return std::unexpected(unexpected_objects_error(expectations.version));
  // One snapshot for the whole validation, so the digest checked first still covers what the
  // integrity row is read against at the end.
  return with_manifest_snapshot(connection, [&]() -> Result<ValidatedManifest> {
    return validate_integrity_in_snapshot(connection, requested, objects, expectations);
  });
}

Result<ValidatedManifest> validate_checksummed_manifest(platform::Connection& connection, std::uint16_t requested,
                                                        const std::vector<ManifestObject>& objects,
                                                        std::uint32_t version, std::string_view metadata_sql) {
  // Versions 7 and 8 share the version-7 object set, digest version 1 and no generated IDs; only
  // the fence text differs.
  IntegrityExpectations expectations{std::string(metadata_sql), expected_objects_v7(), version, 1, false};
  return validate_integrity(connection, requested, objects, expectations);
}

Result<ValidatedManifest> validate_manifest_v2(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects) {
  // Version 2 has no shard or logical catalog, so the result carries only the shard count.
  if (objects != expected_objects_v2()) return std::unexpected(unexpected_objects_error(2));
  VK_TRY(check_table_shape(connection, kManifestTable, manifest_columns(), kCreateManifestTable));
  if (auto ok = check_table_shape(connection, kMetadataTable, metadata_fence_columns(), downgrade_fence_sql(2));
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The shard count comes from the manifest table and is checked against `requested`.
  auto shard_count = VK_TRY(read_manifest_config(connection, requested));
  // The fence's contents are discarded; only whether it reads as a valid version-2 fence matters.
  VK_TRY(read_downgrade_fence(connection, 2));
  ValidatedManifest manifest;
  manifest.shard_count = shard_count;
  return manifest;
}

Result<ValidatedManifest> validate_manifest_v3(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects) {
  if (objects != expected_objects_v3()) return std::unexpected(unexpected_objects_error(3));
  // Version 3 validates the shard catalog against its own fence text, then the foreign keys
  // between manifest tables.
  auto catalog = VK_TRY(validate_shard_catalog(connection, requested, 3, downgrade_fence_sql(3)));
  VK_TRY(check_manifest_foreign_keys(connection));
  ValidatedManifest manifest;
  manifest.shard_count = catalog.shard_count;
  manifest.routing_catalog = to_routing_catalog(std::move(catalog));
  return manifest;
}

Result<ValidatedManifest> validate_manifest_v4(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects) {
  // Versions 4 and 5 use the version-4 catalog table text, and their catalog generation may not
  // advance.
  CatalogDescriptor descriptor{4, expected_objects_v4(), downgrade_fence_sql(4), kCreateSchemaCatalogTableV4,
                               false, false};
  return validate_catalog(connection, requested, objects, descriptor);
}

Result<ValidatedManifest> validate_manifest_v5(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects) {
  CatalogDescriptor descriptor{5, expected_objects_v5(), downgrade_fence_sql(5), kCreateSchemaCatalogTableV4,
                               false, false};
  auto manifest = validate_catalog(connection, requested, objects, descriptor);
  if (!manifest) return manifest;
  // Version 5 is version 4 plus the shard layout table and its row.
  VK_TRY(attach_shard_layout(connection, *manifest));
  return manifest;
}

Result<ValidatedManifest> validate_manifest_v6(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects) {
  // Version 6 switches to the current catalog table text and allows the generation to advance, but
  // still has no digest or integrity table.
  CatalogDescriptor descriptor{6, expected_objects_v6(), downgrade_fence_sql(6), kCreateSchemaCatalogTable,
                               true, false};
  auto manifest = validate_catalog(connection, requested, objects, descriptor);
  if (!manifest) return manifest;
  VK_TRY(attach_shard_layout(connection, *manifest));
  if (auto ok = check_table_shape(connection, kSchemaMigrationsTable, schema_migrations_columns(),
                                  kCreateSchemaMigrationsTable);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  VK_TRY(attach_active_migration(connection, *manifest));

  // Before integrity metadata existed, the journal itself was the only witness that shard files
  // had been migrated; migrations against a layout that was never verified are not trusted.
  auto exists = exists_schema_migrations(connection);
  if (!exists) {
    return std::unexpected(
        map_manifest_error_kind(std::move(exists.error()), "failed to inspect schema migration journal"));
  }
  // For example, journal rows while the layout is Creating make the manifest corrupt; with no rows
  // any layout state passes.
  if (*exists && manifest->shard_layout->layout_state != ShardLayoutState::Ready) {
    return std::unexpected(manifest_corruption("schema migration history requires a ready physical shard layout"));
  }
  return manifest;
}

Result<ValidatedManifest> validate_manifest_v7(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects) {
  return validate_checksummed_manifest(connection, requested, objects, 7, downgrade_fence_sql(7));
}

Result<ValidatedManifest> validate_manifest_v8(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects) {
  return validate_checksummed_manifest(connection, requested, objects, 8, downgrade_fence_sql(8));
}

Result<ValidatedManifest> validate_manifest_v9(platform::Connection& connection, std::uint16_t requested,
                                               const std::vector<ManifestObject>& objects) {
  // Digest versions rise by one per schema version: 2 for version 9 up to 5 for version 12.
  return validate_generated_id_manifest(connection, requested, objects,
                                        {downgrade_fence_sql(9), expected_objects_v9(), 9, 2, true});
}

// Version 10 knows only native_range_v1 activation; its hi/lo list stays empty.
Result<ValidatedManifest> validate_manifest_v10(platform::Connection& connection, std::uint16_t requested,
                                                const std::vector<ManifestObject>& objects) {
  // The hi/lo activation list is read only from version 11, so it is never filled here.
  return validate_generated_id_manifest(connection, requested, objects,
                                        {downgrade_fence_sql(10), expected_objects_v10(), 10, 3, true});
}

Result<ValidatedManifest> validate_manifest_v11(platform::Connection& connection, std::uint16_t requested,
                                                const std::vector<ManifestObject>& objects) {
  return validate_generated_id_manifest(connection, requested, objects,
                                        {downgrade_fence_sql(11), expected_objects_v11(), 11, 4, true});
}

Result<ValidatedManifest> validate_manifest_v12(platform::Connection& connection, std::uint16_t requested,
                                                const std::vector<ManifestObject>& objects) {
  auto manifest = validate_generated_id_manifest(connection, requested, objects,
                                                 {downgrade_fence_sql(12), expected_objects_v12(), 12, 5, true});
  if (!manifest) return manifest;
  // The generated-table DDL table is checked only after the common validation and generated-ID
  // reads have succeeded.
  if (auto ok = check_table_shape(connection, kGeneratedTableDdlTable, generated_table_ddl_columns(),
                                  kCreateGeneratedTableDdlTable);
      !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The bridge is read against the already filled manifest, so it sees the catalog and
  // generated-ID state attached above.
  auto bridge = VK_TRY(read_generated_table_ddl(connection, *manifest));
  manifest->ddl_bridge = std::move(bridge);
  return manifest;
}

}  // namespace velkoro::storage
