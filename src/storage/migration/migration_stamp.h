// What an application schema migration does to one shard. A migration moves every shard from a
// source generation g to the target g + 1; a shard stores its generation in SQLite's
// user_version. The checks here tell whether an opened shard file is the shard it claims to be
// and whether it stands at the source or at the target; the stamping transaction runs the
// migration SQL and sets user_version to the target in one commit, so a shard is always wholly
// at one generation or the other. A shard already at the target counts as applied, which makes
// the apply step safe to repeat after a crash at any point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/types.h"
#include "core/control.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/shard/fingerprint.h"

namespace velkoro::storage {

// Runs one statement of the system's own inside a shard transaction (a ROLLBACK whose failure
// matters, the user_version pragma); a failure is an internal SQLite error, not the application's.
Result<void> exec_shard_transaction_sql(platform::Connection& connection, std::string_view sql);

// A migration's generations once they are known to fit user_version (signed 32-bit).
struct MigrationGenerations {
  std::int32_t source = 0;
  std::int32_t target = 0;
  bool operator==(const MigrationGenerations&) const = default;
};

// The input of apply_shard_migration for one shard, built by the migration driver.
struct ShardMigrationStep {
  std::filesystem::path shard_path;  // the shard's file in the shards directory
  ShardLayout layout;
  std::string sql;  // the migration SQL
  std::uint64_t source_generation = 0;
  std::uint64_t target_generation = 0;
  core::SharedControl control;  // the request's control; null when no request runs the migration
  ShardId shard = 0;
};

// The generation rules, in this order: a source that cannot be incremented and a target that
// is not source + 1 are FailedPrecondition; a layout that is not Ready, VLKH, metadata version 1
// is DataCorruption; a generation of 2^31 or more is FailedPrecondition "catalog schema
// generation does not fit SQLite user_version".
Result<MigrationGenerations> check_migration_generations(std::uint64_t source, std::uint64_t target,
                                                         const ShardLayout& layout);

// Reads the shard's header fields and checks its application id, that user_version is the
// source or the target, WAL and the metadata row (this layout, this shard). Returns at_target:
// true when user_version is the target, false when it is the source. Expects generations that
// passed check_migration_generations.
Result<bool> check_migration_shard_identity(platform::Connection& connection, const std::filesystem::path& path,
                                            ShardId shard, std::uint64_t source, std::uint64_t target,
                                            const ShardLayout& layout);

// The connection checks around the identity check: cell-size checks, the shard range, the
// generation rules, writability, the identity, then the durability pragmas (so it must run
// outside a transaction). Returns at_target.
Result<bool> inspect_shard_migration_state(platform::Connection& connection, const std::filesystem::path& path,
                                           ShardId shard, std::uint64_t source, std::uint64_t target,
                                           const ShardLayout& layout);

// The connection's application-schema fingerprint at `generation` must equal `expected`;
// DataCorruption "shard application schema does not match its trusted fingerprint" otherwise.
Result<void> require_shard_fingerprint(platform::Connection& connection, std::uint64_t generation,
                                       const ApplicationSchemaFingerprint& expected);

// Moves the shard from the source to the target generation: in one BEGIN IMMEDIATE transaction
// the migration SQL runs under the migration authorizer and the reserved-namespace guard, and
// user_version becomes the target. A shard already at the target is left alone (with `expected`,
// only its fingerprint is checked). Any failure before COMMIT rolls back, leaving the shard at the
// source with its source schema. With `expected` the target fingerprint is required inside the
// transaction and again after the commit.
Result<void> stamp_shard_migration(platform::Connection& connection, const std::filesystem::path& path,
                                   ShardId shard, std::uint64_t source, std::uint64_t target,
                                   const ShardLayout& layout, std::string_view sql,
                                   const std::optional<ApplicationSchemaFingerprint>& expected);

// Opens the shard file (it must exist; never created), stamps it and closes it. Without a control
// the stamping runs under the 5-second busy timeout; with one it runs as a migration step, so a
// cancellation or deadline interrupts it and is reported in place of its failure (DataCorruption
// aside). A shard already at the target succeeds.
Result<void> apply_shard_migration(const ShardMigrationStep& step,
                                   const std::optional<ApplicationSchemaFingerprint>& expected);

}  // namespace velkoro::storage
