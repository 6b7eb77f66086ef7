/*
 * Implements the journal checks with one shared walk. The public checks differ only in the
 * per-shard callback they pass: the migration-state inspection alone, or that inspection followed
 * by a fingerprint comparison. Before opening any shard, the walk validates the layout parameters,
 * the generations, next_shard and the directory listing. It then opens the shards in order and
 * runs the callback, as a migration step when a control is given. It applies the position rule to
 * the at_target value each callback returns. check_migration_integrity_state first checks the
 * manifest state and both digests, then runs the fingerprint walk without a control.
 */
#include "storage/migration/migration_journal_checks.h"

#include <functional>

#include "common/format.h"
#include "storage/migration/migration_stamp.h"
#include "storage/migration/migration_step.h"
#include "storage/shard/shard_connection.h"
#include "storage/shard/shard_directory.h"
#include "storage/shard/shard_identity.h"

namespace velkoro::storage {

using platform::Connection;

namespace {

// The work done on one open shard: returns at_target.
using ShardCheck = std::function<Result<bool>(Connection&, const std::filesystem::path&, ShardId)>;

// Shards below next must report at_target true and shards above it false; shard next itself passes
// either way. With count 4 and next 2, shards 0 and 1 must be at the target, shard 3 at the
// source, and shard 2 may be at either.
Result<void> walk_journaled_shards(const std::filesystem::path& directory, std::uint16_t count, std::uint16_t next,
                                   std::uint64_t source, std::uint64_t target, const ShardLayout& layout,
                                   const core::SharedControl& control, const ShardCheck& check) {
  // The first check, run before any file is touched; its failure is returned unchanged.
  if (auto parameters = check_migration_layout_parameters(count, source, layout.shard_application_id,
                                                          layout.shard_metadata_version);
      !parameters) {
    return parameters;
  }
  if (auto generations = check_migration_generations(source, target, layout); !generations) {
    return fail(std::move(generations.error()));
  }
  // next equal to count is allowed: it means every shard was recorded, so every shard must be at
  // the target.
  if (next > count) {
    return fail(ErrorKind::DataCorruption,
                strformat("schema migration next shard {} exceeds shard count {}", next, count));
  }
  // With allow_missing false, every one of the count shard files must be present before the
  // per-shard loop starts.
  if (auto listed = validate_shard_directory(directory, count, /*allow_missing=*/false); !listed) {
    return fail(std::move(listed.error()));
  }
  for (ShardId shard = 0; shard < count; ++shard) {
    const std::filesystem::path path = directory / shard_file_name(shard);
    // The file is required before it is opened, so a missing shard in the middle fails here and
    // the walk stops at that shard.
    if (auto file = require_shard_file(path); !file) return file;
    auto opened = VK_TRY(open_shard_connection(path));
    Result<bool> at_target = [&]() -> Result<bool> {
      // The connection is moved into the lambda so it is closed when this iteration ends; at most
      // one shard connection is open at any time.
      Connection connection = std::move(opened);  // closed when this shard's step ends
      auto run = [&](Connection& c) { return check(c, path, shard); };
      // Without a control there is no migration step, so the busy timeout is set on the connection
      // directly before the check runs.
      if (control == nullptr) {
        VK_TRY(set_shard_busy_timeout(connection));
        return run(connection);
      }
      return run_migration_step(connection, control, run);
    }();
    if (!at_target) return fail(std::move(at_target.error()));
    const bool below = shard < next;
    const bool above = shard > next;
    // The first shard in order that is on the wrong side fails the walk, and the shards after it
    // are never opened.
    if ((below && !*at_target) || (above && *at_target)) {
      return fail(ErrorKind::DataCorruption, strformat("schema migration shard {} is not at its journaled {} generation",
                                                       shard, below ? "target" : "source"));
    }
  }
  return {};
}

}  // namespace

Result<void> check_journaled_shard_states(const std::filesystem::path& shards_directory, std::uint16_t shard_count,
                                          std::uint16_t next_shard, std::uint64_t source, std::uint64_t target,
                                          const ShardLayout& layout, const core::SharedControl& control) {
  return walk_journaled_shards(
      shards_directory, shard_count, next_shard, source, target, layout, control,
      [&](Connection& connection, const std::filesystem::path& path, ShardId shard) {
        return inspect_shard_migration_state(connection, path, shard, source, target, layout);
      });
}

Result<void> verify_journaled_shard_fingerprints(const std::filesystem::path& shards_directory,
                                                 std::uint16_t shard_count, std::uint16_t next_shard,
                                                 std::uint64_t source, std::uint64_t target, const ShardLayout& layout,
                                                 const ApplicationSchemaFingerprint& source_checksum,
                                                 const ApplicationSchemaFingerprint& target_checksum,
                                                 const core::SharedControl& control) {
  return walk_journaled_shards(
      shards_directory, shard_count, next_shard, source, target, layout, control,
      [&](Connection& connection, const std::filesystem::path& path, ShardId shard) -> Result<bool> {
        // A failing inspection is returned before any fingerprint is read.
        auto at_target = inspect_shard_migration_state(connection, path, shard, source, target, layout);
        if (!at_target) return at_target;
        // Before the position rule: a shard on the wrong side whose schema is not the expected one
        // reports the mismatch.
        if (auto trusted = require_shard_fingerprint(connection, *at_target ? target : source,
                                                     *at_target ? target_checksum : source_checksum);
            !trusted) {
          return fail(std::move(trusted.error()));
        }
        return at_target;
      });
}

Result<void> check_migration_integrity_state(const std::filesystem::path& shards_directory, std::uint16_t shard_count,
                                             const ShardLayout& layout, const SchemaMigrationRow& row,
                                             const IntegrityMetadata& integrity) {
  // These manifest checks run before the walk, so they fail even when shard files are missing.
  if (integrity.database_state != DatabaseState::Migrating) {
    return fail(ErrorKind::DataCorruption, "active schema migration has an inconsistent database integrity state");
  }
  if (!integrity.committed_schema_digest) {
    return fail(ErrorKind::DataCorruption, "active schema migration is missing its source checksum");
  }
  if (!integrity.target_schema_digest) {
    return fail(ErrorKind::DataCorruption, "active schema migration is missing its target checksum");
  }
  // The walk runs with a nullptr control, so each shard is inspected directly with a busy timeout
  // rather than as a migration step.
  return verify_journaled_shard_fingerprints(shards_directory, shard_count, row.next_shard, row.source_generation,
                                             row.target_generation, layout,
                                             ApplicationSchemaFingerprint(*integrity.committed_schema_digest),
                                             ApplicationSchemaFingerprint(*integrity.target_schema_digest), nullptr);
}

}  // namespace velkoro::storage
