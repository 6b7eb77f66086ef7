// The manifest digest: a BLAKE3 hash over the manifest header and, table by table and row by
// row, every durable fact of the manifest, stored in the integrity row and recomputed on every
// validation and every write. Also the reading of the integrity row and its consistency rules.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/types.h"
#include "platform/os/blake3.h"
#include "platform/sqlite/sqlite.h"
#include "storage/manifest/manifest_journal.h"

namespace velkoro::storage {

using ManifestDigest = std::array<std::uint8_t, 32>;

// The newest digest layout this build knows.
inline constexpr std::uint32_t kMaxManifestDigestVersion = 5;

// The decoded integrity row.
struct IntegrityMetadata {
  std::uint32_t manifest_digest_version = 0;
  ManifestDigest manifest_digest{};
  std::uint32_t schema_digest_version = 1;
  DatabaseState database_state = DatabaseState::Unverified;
  std::optional<std::array<std::uint8_t, 32>> committed_schema_digest;
  std::optional<std::array<std::uint8_t, 32>> target_schema_digest;
  bool operator==(const IntegrityMetadata&) const = default;
};

// The digest version that manifest schema version `schema_version` requires (7, 8 -> 1; 9 -> 2;
// 10 -> 3; 11 -> 4; 12 -> 5); nullopt for versions without a digest.
std::optional<std::uint32_t> digest_version_for_schema(std::uint32_t schema_version) noexcept;

// The digest of the manifest under `digest_version` (1 to 5). Only reads, inside whatever
// transaction the caller holds; outside one it reads a single snapshot.
Result<ManifestDigest> compute_manifest_digest(platform::Connection& connection, std::uint32_t digest_version);

// The byte stream that compute_manifest_digest hashes, whole (for diagnosis and tests).
Result<Bytes> manifest_digest_stream(platform::Connection& connection, std::uint32_t digest_version);

// Appends one column value of the current row in the digest's value encoding. Fails only for a
// REAL value.
Result<void> feed_checksum_value(platform::Blake3Hasher& hasher, const platform::Statement& statement, int index);

// Recomputes the digest with the version stored in the integrity row and writes it there. Runs
// inside the caller's write transaction.
Result<void> refresh_manifest_digest(platform::Connection& connection);

// refresh_manifest_digest when the manifest is a versioned manifest of version 7 to 12;
// otherwise nothing.
Result<void> refresh_manifest_digest_if_versioned(platform::Connection& connection);

// The stored digest must be exactly 32 bytes: "{label} is not exactly 32 bytes".
Result<std::array<std::uint8_t, 32>> read_checksum_blob(std::span<const std::uint8_t> stored,
                                                        std::string_view label);

// The digest authority check: the integrity row's digest version must be `required_version`
// and its stored digest must equal the recomputed one. Outside a transaction it reads one
// snapshot.
Result<void> check_manifest_digest_authority(platform::Connection& connection, std::uint32_t required_version);

// Reads, verifies and decodes the integrity row. `layout_state_code` is the stored shard layout
// state (3 = Ready); `active_migration` the active journal row, if any. Outside a transaction it
// reads one snapshot.
Result<IntegrityMetadata> read_integrity_metadata(platform::Connection& connection, std::int64_t layout_state_code,
                                                  const std::optional<SchemaMigrationRow>& active_migration,
                                                  std::uint32_t required_version);

// As read_integrity_metadata for a caller that ran check_manifest_digest_authority inside the
// same read transaction: the stored digest is not recomputed a second time.
Result<IntegrityMetadata> read_integrity_metadata_after_authority_check(
    platform::Connection& connection, std::int64_t layout_state_code, const std::optional<SchemaMigrationRow>& active_migration,
    std::uint32_t required_version);

// 1 Unverified, 2 Ready, 3 Migrating, 4 Degraded.
Result<DatabaseState> decode_database_state(std::int64_t stored);

}  // namespace velkoro::storage
