// Shard-set validation: before the system trusts a physical shard it checks that the shard is
// the file it expects (identity), that its application schema is the one the manifest trusts
// (fingerprint), that it keeps within the catalog, and that its native-range allocators agree
// with the allocation owners. Every operation runs on the caller's blocking thread, opens its own
// connections and writes nothing to a shard.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "common/types.h"
#include "platform/sqlite.h"
#include "storage/fingerprint.h"
#include "storage/manifest_digest.h"
#include "storage/shard_identity.h"
#include "storage/storage_root.h"

namespace velkoro::storage {

// Opens shard `shard` for the system's own work: ready-shard identity checks (busy timeout 5 s),
// fingerprint equal to the trusted one, native-range allocators sound; the connection carries
// authorize_verified_access. A shard number at or above the shard count is Internal before any
// file is touched. When the failure is DataCorruption the storage degradation is recorded before
// the error is returned.
Result<platform::Connection> verify_shard_fingerprint(const StorageRoot& root, ShardId shard);

// The first half of verify_shard_fingerprint for callers that check under a request control of
// their own: the file check and the set-up open, nothing else (no identity, fingerprint or
// allocator check, no authorizer).
Result<platform::Connection> open_shard_by_number(const StorageRoot& root, ShardId shard);

// The second half: ready-shard identity, trusted fingerprint and native-range allocators on a
// connection from open_shard_by_number. Installs no authorizer and records no degradation.
Result<void> verify_opened_shard(const StorageRoot& root, platform::Connection& connection, ShardId shard);

// The check of every shard at open: refuses a Migrating integrity state before opening anything;
// then fingerprints every shard in order, each against the committed digest when there is one
// ("a shard application schema does not match the trusted checksum") and against shard 0 ("shard
// application schemas do not have one consistent fingerprint"); only then the catalog rules and
// the native-range allocators of every shard. Returns the common fingerprint. Records no
// degradation itself (the open job does). The connections an earlier step of the open left in
// `kept` are taken where reverify_shard allows it.
Result<ApplicationSchemaFingerprint> validate_shard_set(const StorageRoot& root, const IntegrityMetadata& integrity,
                                                        KeptShards* kept = nullptr);

}  // namespace velkoro::storage
