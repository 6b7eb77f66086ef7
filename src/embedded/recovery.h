// Recovery at open: the journaled work a data directory can be left with (an application-schema
// migration, a table-provisioning journal, a generated-table DDL bridge) is finished on the
// open's blocking thread, with the startup lock held and the schema gate closed, before the
// database is admitted. The durable records and the shard-side work belong to the manifest store
// and shard storage; these steps fix the order of the calls and the checks between them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/error.h"
#include "core/catalog_snapshot.h"
#include "platform/sqlite/sqlite.h"
#include "storage/coordination/storage_root.h"
#include "storage/manifest/manifest_bridge.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_provisioning.h"

namespace velkoro::embedded {

// Drives an active schema migration over every shard and finalises it, after checking that it
// carries its source and target checksums consistently with the integrity state.
Result<void> resume_migration_at_open(const storage::SchemaMigrationRow& migration,
                                      const std::filesystem::path& data_dir, std::uint16_t shards,
                                      const storage::ShardLayout& layout, const storage::IntegrityMetadata& integrity,
                                      platform::Connection& connection,
                                      const storage::SharedCatalogSnapshot& catalog,
                                      const std::shared_ptr<storage::RootCoordination>& root);

// Drives a journaled migration over the shards from its next shard on and finalises it (shard
// storage's migration driver, with no request control). Used for the active migration of a
// current manifest and for the one a version-6 manifest carries before its upgrade.
Result<void> resume_journaled_migration(const std::filesystem::path& data_dir, platform::Connection& connection,
                                        std::uint16_t shards, const storage::SharedCatalogSnapshot& catalog,
                                        const storage::ShardLayout& layout,
                                        const std::shared_ptr<storage::RootCoordination>& root,
                                        const storage::SchemaMigrationRow& migration);

// Finishes a table-provisioning journal: the shard-side work from its next shard on (the journal
// advancing after each shard), then the finalisation into the catalog, which needs the only live
// handle of the directory; the root's catalog handle is replaced once the new catalog is
// committed.
Result<void> finish_table_provisioning_at_open(storage::StorageRoot& root, storage::TableProvisioning journal,
                                               platform::Connection& connection, std::uint16_t shards);

// Completes a generated-table DDL bridge: Retained moves to Provisioning, Provisioning drives its
// journal (the one given, or a new one-table journal) and becomes Completed together with the
// journal's finalisation; Completed needs nothing, unless a journal is left (DataCorruption
// "complete generated-table DDL retains active table provisioning").
Result<void> recover_generated_table_ddl(storage::GeneratedTableDdlBridge bridge, platform::Connection& connection,
                                         std::uint16_t shards, std::optional<storage::TableProvisioning> journal,
                                         storage::StorageRoot& root);

}  // namespace velkoro::embedded
