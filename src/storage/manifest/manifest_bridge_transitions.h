// Generated-table DDL bridge transitions: a retained bridge moves to Provisioning (its physical
// migration committed, its provisioning identity and schema digest fixed) and then, in the same
// transaction that finishes its table-provisioning journal, to Completed. Each transition runs
// in its own BEGIN IMMEDIATE transaction and repeats after success without writing.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/error.h"
#include "core/catalog.h"
#include "core/catalog_snapshot.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_bridge.h"
#include "storage/manifest/manifest_provisioning.h"

namespace velkoro::storage {

// The request must be the one the bridge retained: same logical identity, dialect, source and
// physical SQL bytes and declaration; otherwise FailedPrecondition.
Result<void> check_ddl_bridge_request(const GeneratedTableDdlBridge& bridge, DdlSourceDialect dialect,
                                      std::string_view source_sql, std::string_view physical_sql,
                                      const core::TableDeclaration& declaration);

// Retained -> Provisioning once the physical migration is committed; a bridge already further
// along is returned unchanged. `request` gives the dialect, SQL texts and declaration asked for.
Result<GeneratedTableDdlBridge> begin_ddl_bridge_provisioning(platform::Connection& connection, std::uint16_t requested,
                                                              const GeneratedTableDdlBridge& request);

// What finalize_ddl_bridge returns: the catalog snapshot after the table entered the catalog,
// and the Completed bridge.
struct DdlBridgeCompletion {
  core::CatalogSnapshot catalog;
  GeneratedTableDdlBridge bridge;
};

// Provisioning -> Completed: finishes `journal` (driven to its last shard by the caller) and
// records the new table's id, in one transaction. A Completed bridge returns the current
// snapshot and itself without writing.
Result<DdlBridgeCompletion> finalize_ddl_bridge(platform::Connection& connection, std::uint16_t requested,
                                                const GeneratedTableDdlBridge& request,
                                                const TableProvisioning& journal);

}  // namespace velkoro::storage
