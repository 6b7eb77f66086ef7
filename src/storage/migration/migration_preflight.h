// The preflight of a new application schema migration: before anything durable happens, every
// shard runs the migration SQL inside a transaction that is always rolled back, guarded like the
// real application, held against the catalog and its foreign keys, and fingerprinted at the
// target generation. All shards must agree on that fingerprint; only then is the migration
// journaled. No shard changes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.h"
#include "common/types.h"
#include "core/catalog_snapshot.h"
#include "core/control.h"
#include "platform/sqlite/sqlite.h"
#include "storage/coordination/storage_root.h"
#include "storage/shard/fingerprint.h"

namespace velkoro::storage {

// What the preflight established.
struct MigrationPreflight {
  ApplicationSchemaFingerprint source_digest{};  // the trusted fingerprint every shard matched
  std::uint64_t source_generation = 0;           // the catalog's schema generation
  ApplicationSchemaFingerprint target_digest{};  // what every shard showed after the trial
};

// The trial's answer for one shard.
struct TrialOutcome {
  bool at_target = false;  // the shard already stood at the target generation
  ApplicationSchemaFingerprint target_fingerprint{};
};

// Tries `sql` on every shard in order, one connection at a time: the shard's migration state,
// its fingerprint at the source generation against the trusted one, then the trial. A failure
// on shard n is "schema migration preflight failed on shard {n}" with the failure's kind (its
// message and source dropped); a shard found at the target, or shards disagreeing on the target
// fingerprint, are DataCorruption. With a control each shard is a migration step and an
// interruption recorded between shards ends the call with the interruption error.
Result<MigrationPreflight> preflight_shard_migration(const StorageRoot& root, std::string_view sql,
                                                     const core::SharedControl& control);

// The trial on one shard connection. A shard found at the target (before or under the write
// lock) is validated against the catalog and fingerprinted, and the SQL does not run. Otherwise,
// inside BEGIN IMMEDIATE: the namespace snapshot, the SQL under the migration authorizer, the
// namespace check, the catalog rules, the foreign-key check and the target fingerprint; then the
// transaction is rolled back (also on every failure) and the shard must be at the source again.
Result<TrialOutcome> trial_run_migration_ddl(platform::Connection& connection, const std::filesystem::path& path,
                                             ShardId shard, std::uint64_t source, std::uint64_t target,
                                             const StorageRoot& root, std::string_view sql,
                                             const core::CatalogSnapshot& catalog);

// PRAGMA main.foreign_key_check must return no row; a row is ForeignKeyViolation "schema
// migration preflight found a foreign-key violation". Catches violations that deferred
// constraints would only report at a COMMIT the trial never runs.
Result<void> check_migration_foreign_keys(platform::Connection& connection);

}  // namespace velkoro::storage
