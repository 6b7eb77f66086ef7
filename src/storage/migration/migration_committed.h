// The verification of a migration that the journal already holds as committed: Session.migrate
// called again with the SQL of an applied migration. No shard is written; the shards must be
// what the trusted fingerprint says, and where the loaded catalog is the migration's own, the
// target generation is published to the live catalogs.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "core/control.h"
#include "storage/coordination/storage_root.h"

namespace velkoro::storage {

// With L the loaded catalog generation and n the loaded shard count:
//  - L above `target` (the database moved past this migration): every shard is verified against
//    the trusted fingerprint in shard order; a DataCorruption records the degradation. Nothing is
//    published.
//  - L equal to `source` or `target`: every shard must stand at the target with the trusted
//    fingerprint, then the live catalogs move from source to target.
//  - otherwise DataCorruption "completed schema migration does not match the loaded catalog
//    generation", without opening a shard.
// With a control each shard's verification is a migration step, and an interruption recorded
// before a shard ends the call with the interruption error.
Result<void> verify_committed_migration(const StorageRoot& root, std::uint64_t source, std::uint64_t target,
                                        const core::SharedControl& control);

}  // namespace velkoro::storage
