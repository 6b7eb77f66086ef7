// The driver of a journaled application schema migration. Once the manifest holds the Active
// journal row, the driver applies the SQL to the shards one at a time in shard order, holding
// the manifest's write lock across each shard's stamping and advancing next_shard after the
// shard committed; then it checks every shard at the target, finalizes the journal and publishes
// the new generation and trusted fingerprint. Everything it decides it reads from the manifest
// and the shard files, and every step may be repeated, so a run that stopped anywhere (error,
// cancellation, crash) is finished by running it again from the journal.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "core/control.h"
#include "platform/sqlite/sqlite.h"
#include "storage/coordination/root_coordination.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_layout.h"

namespace velkoro::storage {

// What one run works with.
struct SchemaMigrationRun {
  std::filesystem::path data_directory;  // the shards lie in its "shards" directory
  platform::Connection* manifest = nullptr;  // the caller's open manifest connection
  std::uint16_t shard_count = 0;
  std::uint64_t catalog_generation = 0;  // the schema generation of the catalog the caller loaded
  ShardLayout layout;
  SharedRootCoordination coordination;
  SchemaMigrationRow migration;  // the Active journal row the run starts from
};

// Runs the migration for a Session.migrate request: every SQLite step runs under `control`, so a
// cancellation, the engine's shutdown or the deadline interrupts it (the journal keeps what was
// done). A failed apply step of shard n is "schema migration apply failed on shard {n}" with the
// step's kind.
Result<void> apply_schema_migration(SchemaMigrationRun run, const core::SharedControl& control);

// Runs the migration found active while a database opens: no request control, every step
// plainly under the 5-second busy timeout.
Result<void> resume_schema_migration(SchemaMigrationRun run);

// Finishes a run whose migration is no longer active in the journal: it must be there as
// Committed (else FailedPrecondition "schema migration changed while it was being applied");
// every shard must stand at its target, and the committed fingerprint and generation are
// published.
Result<void> complete_committed_migration(platform::Connection& manifest, std::uint16_t shard_count,
                                          RootCoordination& coordination, const ShardLayout& layout,
                                          const std::filesystem::path& shards_directory, std::string_view sql,
                                          const core::SharedControl& control);

// The run's row and a fresh one must agree on generations, migration id, SQL bytes and shard
// count; FailedPrecondition "schema migration identity changed while it was being applied".
Result<void> check_migration_identity(const SchemaMigrationRow& run, const SchemaMigrationRow& fresh);

}  // namespace velkoro::storage
