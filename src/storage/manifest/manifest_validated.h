// ValidatedManifest: everything a version validator has read and checked, handed over whole to
// its caller. Each part is empty or absent until the schema version that introduces it.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/catalog.h"
#include "core/generated_id.h"
#include "core/routing.h"
#include "storage/manifest/manifest_bridge.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_provisioning.h"

namespace velkoro::storage {

struct ValidatedManifest {
  std::optional<std::uint16_t> shard_count;                     // version 2
  std::optional<core::RoutingCatalog> routing_catalog;          // version 3
  std::optional<core::LogicalCatalog> logical_catalog;          // version 4
  std::optional<ShardLayout> shard_layout;                      // version 5
  std::optional<SchemaMigrationRow> active_schema_migration;    // version 6
  std::optional<IntegrityMetadata> integrity;                   // version 7
  std::optional<core::AllocationOwnerMap> allocation_owners;    // version 9
  std::vector<std::uint64_t> native_range_table_ids;            // version 10
  std::optional<TableProvisioning> table_provisioning;          // version 10
  std::vector<std::uint64_t> hilo_table_ids;                    // version 11
  std::optional<GeneratedTableDdlBridge> ddl_bridge;            // version 12
};

}  // namespace velkoro::storage
