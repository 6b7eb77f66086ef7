// The checks that hold every shard file against the schema-migration journal. While a migration
// is journaled, next_shard is the first shard not yet recorded as applied: every shard below it
// must stand at the target generation, every shard above it still at the source, and shard
// next_shard itself may stand at either (it may have been stamped just before the manifest
// recorded it). One walk visits the shards in order, one connection at a time; the per-shard
// step is either the migration inspection alone or the inspection and the fingerprint check.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"
#include "core/control.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_journal.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/shard/fingerprint.h"

namespace velkoro::storage {

// Walks shards 0 to shard_count - 1 of `shards_directory` and requires each to stand on its side
// of `next_shard` ("schema migration shard {} is not at its journaled target|source
// generation", DataCorruption). The layout parameters and the generation rules are checked
// first, then next_shard against the count, then the directory, before any shard is opened.
// With a control each shard's inspection runs as a migration step.
Result<void> check_journaled_shard_states(const std::filesystem::path& shards_directory, std::uint16_t shard_count,
                                          std::uint16_t next_shard, std::uint64_t source, std::uint64_t target,
                                          const ShardLayout& layout, const core::SharedControl& control);

// check_journaled_shard_states that also requires each shard's fingerprint, at the generation it
// stands at, to be `target_checksum` (at the target) or `source_checksum` (at the source); the
// fingerprint is compared before the shard's position.
Result<void> verify_journaled_shard_fingerprints(const std::filesystem::path& shards_directory,
                                                 std::uint16_t shard_count, std::uint16_t next_shard,
                                                 std::uint64_t source, std::uint64_t target, const ShardLayout& layout,
                                                 const ApplicationSchemaFingerprint& source_checksum,
                                                 const ApplicationSchemaFingerprint& target_checksum,
                                                 const core::SharedControl& control);

// The open-time check of an active migration: the manifest must be Migrating with both schema
// digests present, and the shards must agree with the journal row and those digests.
Result<void> check_migration_integrity_state(const std::filesystem::path& shards_directory, std::uint16_t shard_count,
                                             const ShardLayout& layout, const SchemaMigrationRow& row,
                                             const IntegrityMetadata& integrity);

}  // namespace velkoro::storage
