// The storage side of Session.migrate: one SQL text changes the application schema of every
// physical shard. The manifest's journal decides the road: SQL it has never seen is tried on
// every shard, journaled and applied; the journal's active migration (an earlier call stopped
// half way) is resumed where it stopped; a migration it holds as committed is only verified.
#pragma once

#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/types.h"
#include "core/control.h"
#include "storage/coordination/storage_root.h"
#include "storage/migration/schema_gate.h"

namespace velkoro::storage {

// Runs `sql` as an application schema migration of the database behind `root` and returns the
// physical shard numbers 0 to n - 1. The caller has closed the schema gate into `hold`; this
// takes the root-mutation lease into the hold first (Busy at once when another process has the
// directory open), and once the migration may be journaled sets the hold's fallback to
// ResumeRequired. A DataCorruption failure records the storage degradation before it is
// returned. The caller ends or releases the hold afterwards.
Result<std::vector<ShardId>> migrate_application_schema(const StorageRoot& root, std::string_view sql,
                                                        SchemaMigrationHold& hold, const core::SharedControl& control);

}  // namespace velkoro::storage
