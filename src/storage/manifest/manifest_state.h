// The durable database state in the manifest's integrity row: reading it from the current
// manifest, publishing a verified application schema (Unverified -> Ready) and recording a
// degradation (any state -> Degraded, which nothing leaves). Each write runs in its own BEGIN
// IMMEDIATE transaction on the caller's manifest connection, changes the state by
// compare-and-set, refreshes the digest, re-validates the manifest and commits.
#pragma once

#include <array>
#include <cstdint>

#include "common/error.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_digest.h"
#include "storage/manifest/manifest_layout.h"
#include "storage/manifest/manifest_memo.h"

namespace velkoro::storage {

// The integrity metadata of the current manifest (validated whole). A version-6 manifest has
// none: FailedPrecondition. Only reads; opens no transaction. With a memo, inside a transaction,
// the inspection goes through it.
Result<IntegrityMetadata> load_manifest_for_integrity(platform::Connection& connection, std::uint16_t requested,
                                                      ManifestMemo* memo = nullptr);

// Moves an Unverified database to Ready with `verified_digest` as its committed schema digest,
// or confirms a Ready one whose committed digest equals it (no write). Refuses an active
// migration and a layout that is not Ready (FailedPrecondition), a mismatching digest or a
// Degraded database (DataCorruption). Returns the metadata as re-read after the transition; a
// write that did not take effect is Internal, never success. With a memo, both reads of the
// manifest go through it: a read that meets the content it last validated, unchanged, takes that
// validation instead of repeating it.
Result<IntegrityMetadata> publish_verified_schema(platform::Connection& connection, std::uint16_t requested,
                                                  const std::array<std::uint8_t, 32>& verified_digest,
                                                  ManifestMemo* memo = nullptr);

// Moves the database to Degraded, provided the manifest's shard layout still equals `expected`
// in every field. Already Degraded: commits without writing.
Result<void> record_degradation(platform::Connection& connection, std::uint16_t requested, const ShardLayout& expected);

}  // namespace velkoro::storage
