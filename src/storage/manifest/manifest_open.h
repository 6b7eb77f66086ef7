// Opening the manifest: creation of a new one, re-initialisation of an interrupted legacy
// initialisation, the upgrade to the current schema version one step per transaction, the
// recovery checks that run before it, and the loading of the current manifest that every later
// transition starts from.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "core/catalog_snapshot.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_bridge.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_memo.h"
#include "storage/manifest/manifest_provisioning.h"
#include "storage/manifest/manifest_validated.h"

namespace velkoro::storage {

// What an open hands to the engine: the planner's catalog snapshot (its two generated-ID table
// lists empty; the lists travel beside it), the layout, the integrity state, and the work the
// open path still has to finish.
struct OpenedManifest {
  core::CatalogSnapshot catalog;
  std::vector<std::uint64_t> native_range_table_ids;
  std::vector<std::uint64_t> hilo_table_ids;
  ShardLayout shard_layout;
  IntegrityMetadata integrity;
  std::optional<GeneratedTableDdlBridge> ddl_bridge;
  std::optional<SchemaMigrationRow> active_schema_migration;
  std::optional<TableProvisioning> table_provisioning;
};

// A version-6 manifest with a migration in flight, read so that the engine can finish the
// migration with the version-6 catalog before the upgrade begins.
struct V6Recovery {
  SchemaMigrationRow active_schema_migration;
  core::CatalogSnapshot catalog;  // routing and logical catalog; no owner map, empty id lists
  ShardLayout shard_layout;
};

// Creates (when `creation_allowed` and the file is empty or an interrupted legacy
// initialisation), or upgrades the manifest to version 12 one schema version per BEGIN
// IMMEDIATE transaction, then returns its contents. The requested shard count must equal the
// manifest's own; a mismatch fails before any change. Steps committed before a failure stay
// committed and the next open continues from there. On return no transaction is open. With a
// memo, the inspection of each turn goes through it (and stays in it for the open's later steps).
Result<OpenedManifest> open_manifest(platform::Connection& connection, std::uint16_t requested, bool creation_allowed,
                                     ManifestMemo* memo = nullptr);

// False only for a version-12 manifest with a Ready layout, a Ready or Degraded database, no
// active migration, no provisioning journal and no unfinished DDL bridge. Only reads.
Result<bool> manifest_needs_recovery(platform::Connection& connection, std::uint16_t requested);

// For a version-6 manifest with an active schema migration, its recovery view; otherwise
// nothing. Only reads.
Result<std::optional<V6Recovery>> recover_v6_manifest(platform::Connection& connection, std::uint16_t requested);

// The validated current manifest (version 12, or version 6 while its migration is finished).
// Takes no transaction of its own and never writes; the first step and the re-read of every
// manifest transition. With a memo, inside a transaction, the inspection goes through it.
Result<ValidatedManifest> load_current_manifest(platform::Connection& connection, std::uint16_t requested,
                                                ManifestMemo* memo = nullptr);

// A snapshot of the routing catalog, logical catalog and owner map, with empty id lists.
Result<core::CatalogSnapshot> assemble_catalog(std::optional<core::RoutingCatalog> routing,
                                               std::optional<core::LogicalCatalog> catalog,
                                               std::optional<core::AllocationOwnerMap> owners);

// assemble_catalog of a validated manifest, with its native_range_v1 and hilo_v1 id lists.
Result<core::CatalogSnapshot> into_catalog_snapshot(ValidatedManifest manifest);

}  // namespace velkoro::storage
