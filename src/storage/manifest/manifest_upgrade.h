// The manifest upgrade chain: the eleven schema-version steps, the fresh-create and legacy-reset
// operations built from them, and apply_manifest_migration, which runs one step in the caller's
// BEGIN IMMEDIATE transaction, stamps the header, refreshes the digest, re-validates the result
// and commits. Every statement of a step runs in that one transaction.
#pragma once

#include <cstdint>
#include <vector>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "platform/sqlite/sqlite_transaction.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_structure.h"
#include "storage/manifest/manifest_validated.h"

namespace velkoro::storage {

// Shared parts of the steps.
// velkoro_manifest and the version-2 fence, with the shard count and fence rows.
Result<void> create_typed_manifest(platform::Connection& connection, std::uint16_t shard_count);
// The version-5 fence and the layout singleton with a random 16-byte id and `state`.
Result<void> create_shard_layout(platform::Connection& connection, ShardLayoutState state);

// The steps, each moving the manifest from one schema version to the next.
Result<void> migrate_v1_to_v2(platform::Connection& connection, std::uint16_t shard_count);
Result<void> migrate_v2_to_v3(platform::Connection& connection, std::uint16_t shard_count);
Result<void> migrate_v3_to_v4(platform::Connection& connection, std::uint16_t shard_count);
Result<void> migrate_v4_to_v5(platform::Connection& connection, std::uint16_t shard_count);
Result<void> migrate_v5_to_v6(platform::Connection& connection, std::uint16_t shard_count);
Result<void> migrate_v6_to_v7(platform::Connection& connection, std::uint16_t shard_count);
// Refuses (FailedPrecondition, nothing changed) while velkoro_tables holds rows: the step
// empties the table catalog, and registered tables must never vanish silently.
Result<void> migrate_v7_to_v8(platform::Connection& connection, std::uint16_t shard_count);
// The refusal of migrate_v7_to_v8 for a table catalog of `table_count` rows; also checked
// before the first step of an upgrade from versions 4 to 7, so that a chain that cannot finish
// commits nothing.
Result<void> check_upgrade_keeps_tables(std::uint64_t table_count);
Result<void> migrate_v8_to_v9(platform::Connection& connection, std::uint16_t shard_count);
Result<void> migrate_v9_to_v10(platform::Connection& connection, std::uint16_t shard_count);
Result<void> migrate_v10_to_v11(platform::Connection& connection, std::uint16_t shard_count);
Result<void> migrate_v11_to_v12(platform::Connection& connection, std::uint16_t shard_count);

// A new manifest at version 6 (layout Creating) and at version 12.
Result<void> create_manifest_v6(platform::Connection& connection, std::uint16_t shard_count);
Result<void> create_manifest_v12(platform::Connection& connection, std::uint16_t shard_count);
// Drop the empty legacy key/value table, then create a new manifest.
Result<void> reset_legacy_manifest_v6(platform::Connection& connection, std::uint16_t shard_count);
Result<void> reset_legacy_manifest(platform::Connection& connection, std::uint16_t shard_count);

// The eleven steps in order, each with its validator (typed_manifest_and_downgrade_fence 1 -> 2
// ... durable_generated_table_ddl_bridge 11 -> 12).
const std::vector<ManifestMigrationStep>& manifest_migration_steps();

// The descriptor of this build: current version 12, fresh create create_manifest_v12, legacy
// reset reset_legacy_manifest. Used by everything that opens, upgrades or reads the manifest.
const ManifestVersionDescriptor& current_manifest_descriptor();
// The same steps with current version 6 (create_manifest_v6, reset_legacy_manifest_v6), so that
// a version-6 manifest is validated as such before it is upgraded.
const ManifestVersionDescriptor& v6_manifest_descriptor();

// Runs `step` inside the write transaction the caller opened: apply, header (VLKM, step.to),
// header read back, digest refresh from version 7 on, re-inspection as version step.to, and the
// commit of `transaction`. Returns the validated manifest of version step.to. Any failure rolls
// the transaction back, leaving the manifest at its previous version.
Result<ValidatedManifest> apply_manifest_migration(platform::Transaction& transaction, std::uint16_t shard_count,
                                                   const ManifestMigrationStep& step);

}  // namespace velkoro::storage
